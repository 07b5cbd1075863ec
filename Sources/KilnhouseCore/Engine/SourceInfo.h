#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/DocumentKinds.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore {

// The kinds of source; the raw value (the case name) is what settings store.
enum class FileFamily : std::uint8_t {
    image, animation, pdf, audio, video, document, ebook, data, subtitle, model3D, archive,
    font, other, spreadsheet, presentation, encoded, notebook, drawing, diskImage, database, contacts,
    calendar, geo, shortcut, email, midi, localization, iwork, mailbox, certificate, torrent, comic, layeredArt
};
inline constexpr std::size_t fileFamilyCount = 33;

std::string_view rawValue(FileFamily family);
std::optional<FileFamily> fileFamilyFromRawValue(std::string_view raw);
// The noun used inside user messages ("PDF", "e-book", "data file").
std::string_view title(FileFamily family);
const std::array<FileFamily, fileFamilyCount>& allFileFamilies();

// One input file as inspection describes it.
struct SourceInfo {
    explicit SourceInfo(std::filesystem::path path) : url(std::move(path)) {}

    std::filesystem::path url;
    FileFamily family = FileFamily::other;
    std::string detail;
    std::optional<std::string> problem;
    std::int64_t pageCount = 0; // also slides, sheets, tables and messages
    std::int64_t frameCount = 1;
    std::int64_t pixelWidth = 0; // points for SVG pictures
    std::int64_t pixelHeight = 0;
    double duration = 0;
    double frameRate = 0;
    bool hasAudio = false;
    bool hasVideo = false;
    bool hasSubtitles = false;
    std::optional<std::string> demuxer; // FFmpeg's reader that inspection opened the file with
    bool isVector = false;
    std::optional<std::string> imageType;
    std::optional<std::string> fontFlavor;
    std::vector<std::string> sheets;
    std::optional<OfficeEngine::Kind> office;
    bool needsOffice = false;
    bool isText = false;
    std::optional<std::string> decodedExtension;

    // The formats this source may become, in order; never empty.
    std::vector<OutputFormat> routes() const;
    // Two or three formats offered first; they need not be among the routes.
    std::vector<OutputFormat> suggested() const;
    // The steps of routes; the dispatch reads nativeRoutes too.
    std::vector<OutputFormat> familyRoutes() const;
    std::vector<OutputFormat> nativeRoutes() const;

    // The code and encoding formats every source offers, and the only ones of a source with a problem.
    static const std::array<OutputFormat, 13>& embedRoutes();
};

namespace SourceInspector {
// Extension sets read by inspection; all entries lower case.
const std::unordered_set<std::string>& documentPackageExtensions();
const std::unordered_set<std::string>& mediaExtensions();
const std::unordered_set<std::string>& documentExtensions();
const std::unordered_set<std::string>& modelExtensions();
} // namespace SourceInspector

} // namespace KilnhouseCore
