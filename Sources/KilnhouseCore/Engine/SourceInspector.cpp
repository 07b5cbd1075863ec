#include "KilnhouseCore/Engine/SourceInspector.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <librsvg/rsvg.h>

#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceKinds.h"
#include "Platform/FileDescriptor.h"
#include "Platform/MimeTypes.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::SourceInspector {

namespace {

namespace fs = std::filesystem;
using ByteSignatures::hasAt;
using ByteSignatures::startsWith;

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (std::string_view option : options)
        if (value == option)
            return true;
    return false;
}

std::string plural(std::int64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// The bytes as UTF-8 text with invalid sequences replaced.
std::string textOf(Head bytes) { return Platform::lossyUTF8(ByteSignatures::asText(bytes)); }

bool contains(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

// The host of a web address, or the address itself when it has none.
std::string hostOrAddress(const std::string& address) {
    const auto scheme = address.find("://");
    if (scheme == std::string::npos)
        return address;
    std::string_view rest = std::string_view(address).substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        rest = close == std::string_view::npos ? rest : rest.substr(1, close - 1);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        rest = rest.substr(0, colon);
    }
    return rest.empty() ? address : std::string(rest);
}

// SVG text is parsed whole to learn its size; past this the file is left to later tests.
constexpr std::uintmax_t svgSizeLimit = 64ull * 1024 * 1024;

std::optional<std::pair<double, double>> svgSize(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > svgSizeLimit)
        return std::nullopt;
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), &error);
    if (!handle) {
        if (error)
            g_error_free(error);
        return std::nullopt;
    }
    double width = 0, height = 0;
    gboolean hasSize = rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height);
    if (!hasSize) {
        gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
        RsvgLength w{}, h{};
        RsvgRectangle viewBox{};
        rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
        if (hasViewBox) {
            width = viewBox.width;
            height = viewBox.height;
        }
    }
    g_object_unref(handle);
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return std::nullopt;
    return std::pair{width, height};
}

std::int64_t roundedPoints(double value) {
    // Sizes beyond what an integer holds are clamped rather than wrapped.
    constexpr double limit = 9.0e18;
    return static_cast<std::int64_t>(std::llround(std::min(value, limit)));
}

bool isDirectoryAt(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first count bytes of a regular file (empty on any failure), and whether the path names a folder,
// learnt from the same descriptor when it opens so that a batch doesn't look each file up twice.
std::vector<std::uint8_t> readHead(const fs::path& path, std::size_t count, bool* isDirectory) {
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
    const Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    const bool known = fd.valid() && ::fstat(fd.get(), &st) == 0;
    if (isDirectory)
        *isDirectory = known ? S_ISDIR(st.st_mode) : isDirectoryAt(path);
    if (!known || !S_ISREG(st.st_mode))
        return {};
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, count - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

SourceInfo inspect(const fs::path& path) {
    SourceInfo info(path);
    const std::string ext = Platform::lowercasedExtension(path);
    bool isDirectory = false;
    const std::vector<std::uint8_t> headBytes = readHead(path, 1024, &isDirectory);
    const Head head(headBytes);
    const std::string name = path.filename().string();
    // Nearly every extension is ASCII, which needs no Unicode case mapping.
    const bool asciiExtension =
        std::ranges::all_of(ext, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    info.detail = ext.empty()      ? "File"
                  : asciiExtension ? Platform::asciiUppercased(ext)
                                   : Platform::uppercased(ext);

    std::optional<bool> headIsTextCache;
    auto headIsText = [&] {
        if (!headIsTextCache)
            headIsTextCache = isText(head);
        return *headIsTextCache;
    };
    std::optional<std::string> upperCache;
    auto upper512 = [&]() -> const std::string& {
        if (!upperCache)
            upperCache = Platform::uppercased(textOf(head.first(std::min<std::size_t>(head.size(), 512))));
        return *upperCache;
    };
    const bool zipSignature = startsWith(head, {0x50, 0x4B, 0x03, 0x04});

    // 1-5: files whose content or package form says more than their extension.
    if (Services::image().isClip(head, ext)) {
        info.family = FileFamily::layeredArt;
        info.detail = "Clip Studio Paint file · preview picture";
        return info;
    }
    if (startsWith(head, {0xC5, 0xD0, 0xD3, 0xC6})) {
        info.family = FileFamily::layeredArt;
        info.detail = "EPS · preview picture";
        return info;
    }
    // PostScript is a program: typeset as text it becomes pages of code. Without a preview to take it
    // has no route of its own.
    if (startsWith(head, "%!PS") || (isOneOf(ext, {"ps", "eps", "epsf", "epsi"}) && startsWith(head, "%!"))) {
        info.isText = headIsText();
        const std::string_view text = ByteSignatures::asText(head);
        if (isOneOf(ext, {"eps", "epsf", "epsi"}) || contains(text.substr(0, text.find_first_of("\r\n")), "EPSF"))
            info.problem = Services::image().noPreview(name);
        return info;
    }
    if (Services::document().isMHTML(head, ext)) {
        info.family = FileFamily::document;
        info.detail = "Saved web page (MHTML)";
        return info;
    }
    if (auto app = Services::officePDF().previewApp(ext, head, isDirectory)) {
        info.family = FileFamily::layeredArt;
        info.detail = *app + " file · preview picture";
        return info;
    }
    if (auto app = IWorkBridge::app(ext)) {
        const std::string appName(IWorkBridge::rawValue(*app));
        info.family = FileFamily::iwork;
        info.detail = appName + " document";
        if (!Services::officePDF().iWorkInstalled(*app))
            info.problem = appName + " isn't installed, so this document can't be converted here.";
        return info;
    }

    // 6: a PDF under any name.
    if (contains(ByteSignatures::asText(head), "%PDF")) {
        inspectPDF(info);
        return info;
    }

    // 7: the contributed readers own what they claim.
    if (Services::contributed().inspect(info, ext, head))
        return info;

    // 8: SVG pictures.
    if (ext == "svg" || ext == "svgz" || (headIsText() && contains(ByteSignatures::asText(head), "<svg"))) {
        if (auto size = svgSize(path)) {
            info.family = FileFamily::image;
            info.isVector = true;
            info.pixelWidth = roundedPoints(size->first);
            info.pixelHeight = roundedPoints(size->second);
            info.detail = "SVG · " + std::to_string(info.pixelWidth) + " × " + std::to_string(info.pixelHeight) + " pt";
            return info;
        }
    }

    // 9-11: MIDI, fonts and EBU subtitles (before .stl models are read as models).
    if (startsWith(head, "MThd") || (startsWith(head, "RIFF") && ext == "rmi")) {
        info.family = FileFamily::midi;
        info.detail = "MIDI music";
        return info;
    }
    if (auto flavor = fontFamily(head)) {
        info.family = FileFamily::font;
        info.fontFlavor = *flavor;
        info.detail = Platform::asciiUppercased(*flavor) + " font";
        if (*flavor == "ttc")
            info.problem = "Font collections can't be converted yet.";
        return info;
    }
    if (ext == "stl" && head.size() >= 12 && hasAt(head, 3, "STL")) {
        info.family = FileFamily::subtitle;
        info.detail = "EBU broadcast subtitles";
        return info;
    }

    // 12: raster pictures.
    if (!SourceInspector::modelExtensions().contains(ext) && inspectImage(info, head))
        return info;

    // 13-15: archives and the containers that look like them.
    if (isOneOf(ext, {"cbz", "cbr", "cb7", "cbt"}) && isArchive(head)) {
        info.family = FileFamily::comic;
        info.detail = "Comic book";
        return info;
    }
    const bool isWARC = Services::utility().isWARC(head);
    if (Services::utility().isWAD(head, ext) || isWARC) {
        info.family = FileFamily::archive;
        info.detail = isWARC ? "Web archive (WARC)"
                             : (startsWith(head, "IWAD") ? "Doom game data (WAD)" : "Doom add-on (WAD)");
        return info;
    }
    const auto officeKind = OfficeEngine::extensions().find(ext);
    const bool isOfficeExtension = officeKind != OfficeEngine::extensions().end();
    if ((isArchive(head) || (ext == "br" && !headIsText())) &&
        !SourceInspector::documentPackageExtensions().contains(ext) &&
        !SourceInspector::modelExtensions().contains(ext) && !isOneOf(ext, {"kra", "ora", "sketch", "procreate"}) &&
        !isOfficeExtension) {
        info.family = FileFamily::archive;
        info.detail = archiveTitle(head, ext) + " archive";
        return info;
    }

    // 16-21: office documents, workbooks, presentations and books.
    if (isOfficeExtension && inspectOffice(info, officeKind->second, ext, head))
        return info;
    if ((ext == "xlsx" || ext == "xlsm") && zipSignature) {
        info.family = FileFamily::spreadsheet;
        info.sheets = Services::officePDF().sheetNames(path);
        info.pageCount = static_cast<std::int64_t>(info.sheets.size());
        info.detail = "Excel · " + plural(info.pageCount, "sheet");
        if (info.sheets.empty())
            info.problem = name + " has no readable sheets.";
        return info;
    }
    if (ext == "pptx" && zipSignature) {
        info.family = FileFamily::presentation;
        info.detail = "PowerPoint presentation";
        return info;
    }
    if (isOneOf(ext, {"mobi", "azw", "azw3", "prc", "pdb"}) && Services::document().isMOBI(head)) {
        info.family = FileFamily::ebook;
        info.detail = "Kindle book";
        return info;
    }
    if ((ext == "epub" || ext == "kepub") && head.size() >= 59 && hasAt(head, 30, "mimetypeapplication/epub+zip")) {
        info.family = FileFamily::ebook;
        info.detail = "EPUB book";
        return info;
    }
    if (auto description = moreDocument(ext, head)) {
        info.family = FileFamily::document;
        info.detail = *description;
        info.isText = ext != "xps" && ext != "oxps";
        return info;
    }

    // 22-23: models and media by extension or type.
    if (SourceInspector::modelExtensions().contains(ext)) {
        info.family = FileFamily::model3D;
        info.detail = Platform::uppercased(ext) + " model";
        return info;
    }
    if ((SourceInspector::mediaExtensions().contains(ext) || Platform::MimeTypes::conformsToAudiovisual(ext)) &&
        inspectMedia(info))
        return info;

    // 24-27: encoded files, notebooks, translations and settings.
    if (headIsText()) {
        const std::string start = textOf(head.first(std::min<std::size_t>(head.size(), 256)));
        const bool candidate = ext == "b64" || ext == "base64" ||
                               (start.starts_with("data:") && contains(start, ";base64,")) ||
                               (isOneOf(ext, {"hex", "txt", "dump"}) && Services::utility().isHexDump(start));
        if (candidate) {
            if (auto payload = Services::utility().decodedExtension(path)) {
                info.family = FileFamily::encoded;
                info.isText = true;
                info.decodedExtension = *payload;
                info.detail = "Encoded · holds a ." + *payload + " file";
                return info;
            }
        }
    }
    if (ext == "ipynb" && headIsText()) {
        const std::string_view text = ByteSignatures::asText(head);
        if (contains(text, "\"cells\"") || contains(text, "nbformat")) {
            info.family = FileFamily::notebook;
            info.isText = true;
            info.detail = "Jupyter notebook";
            return info;
        }
    }
    if ((headIsText() || ext == "strings") && Services::data().isLocalization(path, textOf(head))) {
        info.family = FileFamily::localization;
        info.isText = true;
        info.detail = "Translations";
        return info;
    }
    const std::string lowerName = Platform::lowercased(name);
    const bool isEnvName = lowerName == ".env" || lowerName.starts_with(".env.");
    if ((isOneOf(ext, {"xml", "toml", "ini", "cfg", "conf", "env"}) || isEnvName) && headIsText()) {
        info.family = FileFamily::data;
        info.isText = true;
        info.detail = lowerName.starts_with(".env") ? ".ENV data" : Platform::uppercased(ext) + " data";
        return info;
    }

    // 28-33: statistics, diagrams, scenes, banks, suitcases and records.
    if (auto description = Services::records().statsDetail(ext, head)) {
        info.family = FileFamily::data;
        info.detail = *description;
        if (*description == "SPSS data (compressed)")
            info.problem = name + " uses SPSS's compressed .zsav layout. Save it from SPSS as a standard .sav file.";
        else if (*description == "NetCDF-4 data")
            info.problem = name + " is NetCDF-4 (HDF5 inside), which Calyxa doesn't read yet. Classic NetCDF files work.";
        return info;
    }
    if (Services::image().isDiagram(path, head)) {
        info.family = FileFamily::image;
        info.isVector = true;
        info.detail = ext == "excalidraw" ? "Excalidraw drawing" : "draw.io diagram";
        try {
            const auto [width, height] = Services::image().diagramSize(path);
            info.pixelWidth = width;
            info.pixelHeight = height;
            info.detail += " · " + std::to_string(width) + " × " + std::to_string(height);
        } catch (...) {
            info.problem = name + " couldn't be drawn.";
        }
        return info;
    }
    if (Services::modelFont().isVRML(head, ext)) {
        info.family = FileFamily::model3D;
        info.detail = ext == "x3d" ? "X3D model" : "VRML model";
        return info;
    }
    if (Services::utility().isSoundFont(head)) {
        info.family = FileFamily::archive;
        info.detail = "SoundFont instrument bank · samples as WAV";
        return info;
    }
    if (Services::utility().isDFont(head, ext)) {
        std::vector<std::vector<std::uint8_t>> faces;
        try {
            faces = Services::utility().dfontFaces(path);
        } catch (...) {
        }
        const auto count = static_cast<std::int64_t>(faces.size());
        info.family = count == 1 ? FileFamily::font : FileFamily::archive;
        info.fontFlavor = !faces.empty() && startsWith(faces.front(), "OTTO") ? "otf" : "ttf";
        info.detail = count == 1 ? "Mac font (dfont)" : "Mac font suitcase · " + std::to_string(count) + " faces";
        if (faces.empty()) {
            info.family = FileFamily::other;
            info.problem = name + " has no TrueType or OpenType faces.";
        }
        return info;
    }
    if (auto description = Services::records().recordDetail(ext, head)) {
        info.family = FileFamily::data;
        info.detail = *description;
        info.isText = headIsText();
        return info;
    }

    // 34-38: data files, disk images and CPIO by extension.
    if (Services::data().isBinaryDataExtension(ext)) {
        info.family = FileFamily::data;
        info.detail = ext == "cbor" ? "CBOR data" : (ext == "bson" ? "BSON data" : "MessagePack data");
        return info;
    }
    if (Services::data().isTextDataExtension(ext)) {
        info.family = FileFamily::data;
        info.isText = true;
        info.detail = ext == "properties" ? "Java properties"
                                          : (ext == "reg" ? "Windows Registry export" : "Browser network log (HAR)");
        return info;
    }
    if (isOneOf(ext, {"json", "plist", "csv", "tsv", "yaml", "yml"})) {
        inspectData(info, ext, head);
        return info;
    }
    if (isOneOf(ext, {"iso", "dmg", "cdr"})) {
        info.family = FileFamily::diskImage;
        info.detail = ext == "dmg" ? "Mac disk image" : "Disc image";
        return info;
    }
    if (ext == "cpio") {
        info.family = FileFamily::archive;
        info.detail = "CPIO archive";
        return info;
    }

    // 39-44: databases, contacts, calendars, artwork packages and maps.
    if (startsWith(head, std::string_view("SQLite format 3\0", 16))) {
        info.family = FileFamily::database;
        info.sheets = Services::records().databaseTables(path);
        info.pageCount = static_cast<std::int64_t>(info.sheets.size());
        info.detail = "SQLite · " + plural(info.pageCount, "table");
        if (info.sheets.empty())
            info.problem = name + " has no tables, or it's encrypted.";
        return info;
    }
    if ((ext == "vcf" || ext == "vcard") && contains(upper512(), "BEGIN:VCARD")) {
        info.family = FileFamily::contacts;
        info.isText = true;
        info.detail = "Contacts";
        return info;
    }
    if (isOneOf(ext, {"ics", "ical", "ifb"}) && contains(upper512(), "BEGIN:VCALENDAR")) {
        info.family = FileFamily::calendar;
        info.isText = true;
        info.detail = "Calendar";
        return info;
    }
    if (isOneOf(ext, {"kra", "ora", "sketch", "procreate"}) && zipSignature) {
        static const std::pair<std::string_view, std::string_view> makers[] = {
            {"kra", "Krita"}, {"ora", "OpenRaster"}, {"sketch", "Sketch"}, {"procreate", "Procreate"}};
        info.family = FileFamily::layeredArt;
        for (const auto& [extension, maker] : makers)
            if (extension == ext)
                info.detail = std::string(maker) + " artwork";
        return info;
    }
    if (ext == "kmz" && zipSignature) {
        info.family = FileFamily::geo;
        info.detail = "KMZ map data";
        return info;
    }
    if (isOneOf(ext, {"gpx", "kml", "geojson", "tcx"}) && headIsText()) {
        info.family = FileFamily::geo;
        info.isText = true;
        info.detail = Platform::uppercased(ext) + " map data";
        return info;
    }

    // 45: e-mail and mailboxes.
    if (isOneOf(ext, {"eml", "emlx", "mbox", "msg"}) ||
        (contains(upper512(), "\nSUBJECT:") && contains(upper512(), "\nFROM:") &&
         contains(upper512(), "MIME-VERSION"))) {
        if (ext == "mbox") {
            std::int64_t count = 0;
            try {
                count = static_cast<std::int64_t>(Services::utility().messageCount(path));
            } catch (...) {
            }
            info.family = FileFamily::mailbox;
            info.pageCount = count;
            info.detail = "Mailbox · " + std::to_string(count) + " messages";
            if (count == 0)
                info.problem = name + " has no messages.";
            return info;
        }
        if (ext == "msg") {
            if (startsWith(head, {0xD0, 0xCF, 0x11, 0xE0})) {
                info.family = FileFamily::email;
                info.detail = "Outlook message";
            }
            return info;
        }
        info.family = FileFamily::email;
        info.isText = true;
        info.detail = "Email";
        return info;
    }

    // 46-49: certificates and torrents.
    const bool derStart = !head.empty() && head[0] == 0x30;
    if (isOneOf(ext, {"pem", "crt", "cer", "der", "cert"}) && !contains(upper512(), "CERTIFICATE REQUEST") &&
        (contains(upper512(), "BEGIN CERTIFICATE") || derStart)) {
        info.family = FileFamily::certificate;
        info.detail = "Certificate";
        return info;
    }
    if (isOneOf(ext, {"p7b", "p7c", "spc"}) && (contains(upper512(), "BEGIN PKCS7") || derStart)) {
        info.family = FileFamily::certificate;
        info.detail = "Certificate chain (PKCS #7)";
        return info;
    }
    if (isOneOf(ext, {"csr", "req", "pem"}) &&
        (contains(upper512(), "BEGIN CERTIFICATE REQUEST") || (ext == "csr" && derStart))) {
        info.family = FileFamily::certificate;
        info.detail = "Certificate request";
        return info;
    }
    if (ext == "torrent" && startsWith(head, "d")) {
        info.family = FileFamily::torrent;
        info.detail = "Torrent file";
        return info;
    }

    // 50-53: JSON Lines, web links, subtitles and documents.
    if ((ext == "jsonl" || ext == "ndjson") && headIsText()) {
        info.family = FileFamily::data;
        info.isText = true;
        info.detail = "JSON Lines data";
        return info;
    }
    if (isOneOf(ext, {"webloc", "url", "desktop", "gdoc", "gsheet", "gslides", "gdraw", "gform", "gmap", "gsite"})) {
        if (auto link = Services::utility().shortcutLink(path)) {
            info.family = FileFamily::shortcut;
            info.detail = "Link to " + hostOrAddress(*link);
            return info;
        }
    }
    if (Services::media().isSubtitleExtension(ext) && (headIsText() || hasSubtitleStructure(ext, head))) {
        info.family = FileFamily::subtitle;
        info.isText = true;
        if (ext == "lrc")
            info.detail = "Timed lyrics";
        else if (ext == "sbv")
            info.detail = "YouTube captions";
        else if (ext == "ttml" || ext == "dfxp")
            info.detail = "TTML subtitles";
        else
            info.detail = Platform::uppercased(ext) + " subtitles";
        return info;
    }
    if (SourceInspector::documentExtensions().contains(ext) || Platform::MimeTypes::conformsToText(ext) ||
        (Services::utility().isCodeExtension(ext) && headIsText()) ||
        (ext.empty() && !head.empty() && isPlainText(head))) {
        inspectDocument(info, ext, head);
        return info;
    }

    // 54: unknown; text at least can still be embedded as text.
    info.isText = !head.empty() && headIsText();
    return info;
}

std::vector<std::uint8_t> header(const std::filesystem::path& path, std::size_t count) {
    return readHead(path, count, nullptr);
}

} // namespace KilnhouseCore::SourceInspector
