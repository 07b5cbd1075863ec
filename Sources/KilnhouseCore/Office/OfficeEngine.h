#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/DocumentKinds.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore {
struct ConversionContext;
}

namespace KilnhouseCore::OfficeEngine {

// The suite's export filter ("ext:FilterName[:options]") for writing the format from the kind.
std::optional<std::string_view> filter(OutputFormat format, Kind kind);

// The formats the suite can export a kind to, in a fixed order; never holds png.
std::vector<OutputFormat> routes(Kind kind);

// The suite's program: KILNHOUSE_LIBREOFFICE's, else the system's, when it runs on this machine.
// Looked up afresh on every call.
std::optional<std::filesystem::path> soffice();

// Whether the suite's program belongs to this processor: the machine named in the ELF header of
// soffice.bin beside it (or of the program itself). Unreadable means runnable.
bool runsHere(const std::filesystem::path& program);

// Always false: there is no other build of the application to download here.
bool needsIntelDownload();

// Whether the suite's program is present here; asked afresh on every call.
bool isAvailable();

// The suite converts `source`, opened as `kind`, into `format` at the new file `destination`, in a
// headless run with its own throw-away profile under the batch's work folder. `importFilter` forces
// the suite's import filter (for PDFs).
void convert(const std::filesystem::path& source, Kind kind, OutputFormat format,
             const std::filesystem::path& destination, const ConversionContext& context,
             const std::optional<std::string>& importFilter = std::nullopt);

// A PDF opened by the suite through its PDF import (writer for docx, doc, rtf, odt; impress for pptx,
// ppt, odp; draw otherwise) and saved as `format`.
void convertPDF(const std::filesystem::path& pdf, OutputFormat format, const std::filesystem::path& destination,
                const ConversionContext& context);

// The file the suite left in `out` for `source`: "<source stem>.<extension>" when there, else the first
// entry whose name doesn't start with a dot. Exports may write pictures beside their page.
std::optional<std::filesystem::path> produced(const std::filesystem::path& out, const std::filesystem::path& source,
                                              std::string_view extension);

// The profile settings every run starts from: macros off, web proxies at `port` on this machine.
std::string profileSettings(int port);

// The number of slides of a PowerPoint (pptx, pptm, ppsx, potx) or OpenDocument (odp, otp)
// presentation, read from its package; none for other extensions or an unreadable package.
std::optional<std::int64_t> slideCount(const std::filesystem::path& path);

} // namespace KilnhouseCore::OfficeEngine
