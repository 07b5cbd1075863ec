#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Bitmap.h"

namespace KilnhouseCore {
class BakeJob;
}

// Documents of design and 3D applications that have no reader here, only a preview picture.
namespace KilnhouseCore::QuickLookPreview {

// Lower-case extension to the name of the application that makes such files.
const std::map<std::string, std::string, std::less<>>& apps();

// The application's name when ext (lower case) is one of apps() and the leading bytes (or, for a
// folder, the package rule) fit that application's files; none otherwise.
std::optional<std::string> app(std::string_view ext, std::span<const std::uint8_t> head, bool isDirectory);

// Writes a PNG preview of the source to the output, `size` pixels at most on its longer side: a
// Blender file's own thumbnail first, else the desktop's thumbnailers for the file's type.
void render(const std::filesystem::path& source, const std::filesystem::path& output, std::int64_t size,
            BakeJob* job);

// The thumbnail stored in a Blender file; BakeError::image "NAME has no saved preview." when none.
Platform::Bitmap blenderThumbnail(const std::filesystem::path& path);

// A freedesktop thumbnailer: what it runs and the MIME types it draws.
struct Thumbnailer {
    std::vector<std::string> exec; // split by the desktop-entry quoting rules, codes still in place
    std::vector<std::string> mimeTypes;
    std::string tryExec;
};
// The thumbnailers of the XDG data folders ($XDG_DATA_HOME, then $XDG_DATA_DIRS), first name wins.
std::vector<Thumbnailer> thumbnailers();
// The Exec value split into arguments; none when its quoting is broken.
std::optional<std::vector<std::string>> splitExec(std::string_view exec);

} // namespace KilnhouseCore::QuickLookPreview
