#include "KilnhouseCore/Engine/SourceKinds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <vips/vips.h>

#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/FileSystem.h"
#include "Platform/GObjectRef.h"
#include "Platform/MimeTypes.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::SourceInspector {
namespace {

namespace fs = std::filesystem;
using ByteSignatures::startsWith;

constexpr std::uint8_t zipEntry[] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::uint8_t compoundDocument[] = {0xD0, 0xCF, 0x11, 0xE0};
constexpr std::string_view richText = "{\\rtf";
constexpr std::string_view binaryPropertyList = "bplist";

bool startsWith(Head head, std::span<const std::uint8_t> signature) {
    return head.size() >= signature.size() && std::equal(signature.begin(), signature.end(), head.begin());
}

bool isUTF8(Head bytes) {
    return Platform::isValidUTF8(ByteSignatures::asText(bytes));
}

std::string fileName(const SourceInfo& info) {
    return info.url.filename().string();
}

std::string lowerExtension(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext.empty() ? ext : Platform::lowercased(std::string_view(ext).substr(1));
}

std::string upper(std::string_view ext) {
    return Platform::uppercased(ext);
}

// Searches the first 1024 bytes as they are: the markers are ASCII, so the invalid bytes that
// decoding would replace can neither make nor break a match.
bool headContains(Head head, std::string_view marker) {
    return ByteSignatures::asText(head.first(std::min<std::size_t>(head.size(), 1024))).find(marker) !=
           std::string_view::npos;
}

// PDF

void ignorePopplerMessage(const std::string&, void*) {}

// Both trailer keywords must sit in the last 2048 bytes; nothing read counts as missing. A file
// that doesn't open skips the test and is left to the parser.
bool hasTrailer(const fs::path& path) {
    constexpr std::uint64_t tailBytes = 2048;
    Platform::OpenedFile file;
    try {
        file = Platform::openRegularFile(path);
    } catch (const fs::filesystem_error&) {
        return true;
    }
    const std::uint64_t start = file.size <= tailBytes ? 0 : file.size - tailBytes;
    if (::lseek(file.descriptor.get(), static_cast<off_t>(start), SEEK_SET) < 0)
        return false;
    std::string tail;
    try {
        tail = Platform::readToEnd(file, path, tailBytes);
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return tail.find("startxref") != std::string::npos && tail.find("%%EOF") != std::string::npos;
}

// Images

struct ImageProperties {
    std::string typeIdentifier;
    std::string extension;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t images = 1;
    int orientation = 1;
};

struct LoaderType {
    std::string_view loader, typeIdentifier, extension;
};
// The image library's loaders for formats the platform treats as images, with their type and
// preferred extension. Vector and page formats (SVG, PDF) are not images here.
constexpr LoaderType loaderTypes[] = {
    {"jpegload", "public.jpeg", "JPEG"},
    {"pngload", "public.png", "PNG"},
    {"gifload", "com.compuserve.gif", "GIF"},
    {"tiffload", "public.tiff", "TIFF"},
    {"webpload", "org.webmproject.webp", "WEBP"},
    {"heifload", "public.heic", "HEIC"},
    {"jp2kload", "public.jpeg-2000", "JP2"},
    {"jxlload", "public.jxl", "JXL"},
    {"openexrload", "com.ilm.openexr-image", "EXR"},
    {"ppmload", "public.pbm", "PBM"},
};
constexpr LoaderType avif{"heifload", "public.avif", "AVIF"};
constexpr LoaderType heifSequence{"heifload", "public.heics", "HEICS"};

bool startImageLibrary() {
    try {
        Platform::ensureVips();
        return true;
    } catch (...) {
        return false;
    }
}


// HEIF files say in their brand whether they hold AV1 pictures or an image sequence.
const LoaderType& heifType(VipsImage* image, const fs::path& path, const LoaderType& heic) {
    const char* compression = nullptr;
    if (vips_image_get_typeof(image, "heif-compression") &&
        vips_image_get_string(image, "heif-compression", &compression) == 0 && compression &&
        std::string_view(compression) == "av1")
        return avif;
    const std::vector<std::uint8_t> head = header(path, 12);
    if (head.size() == 12 && ByteSignatures::hasAt(head, 4, "ftyp")) {
        const std::string_view brand = ByteSignatures::asText(Head(head).subspan(8, 4));
        if (brand == "avif" || brand == "avis")
            return avif;
        if (brand == "hevs" || brand == "msf1")
            return heifSequence;
    }
    return heic;
}

// A loader's class, looked up once: the lookup walks every type the library knows. The classes stay
// referenced for the life of the process, as the library's own do.
VipsForeignLoadClass* loaderClass(const std::string& nickname) {
    const GType type = vips_type_find("VipsForeignLoad", nickname.c_str());
    return type ? static_cast<VipsForeignLoadClass*>(g_type_class_ref(type)) : nullptr;
}

struct LoaderClasses {
    VipsForeignLoadClass* buffer; // sniffs the leading bytes; none when not built in
    VipsForeignLoadClass* file;   // sniffs the file itself
};

// Looked up after the library has started, in the order of loaderTypes.
const std::vector<LoaderClasses>& loaderClasses() {
    static const std::vector<LoaderClasses> classes = [] {
        std::vector<LoaderClasses> found;
        for (const LoaderType& row : loaderTypes) {
            const std::string loader(row.loader);
            found.push_back({loaderClass(loader + "_buffer"), loaderClass(loader)});
        }
        return found;
    }();
    return classes;
}

// Every TIFF the library opens starts with its byte order ("II" or "MM", or "EP" for the MDI variant);
// without one the file sniffer, which opens the file again, can only say no.
bool mayBeTIFF(Head head) {
    return startsWith(head, "II") || startsWith(head, "MM") || startsWith(head, "EP");
}

// The leading bytes without which the loader's own sniffer says no. The sniffers build objects of the
// library for every look, so a file none of them can claim (any text file) skips them all, and the
// library isn't even started for it.
bool mayClaim(std::string_view loader, Head head) {
    if (head.empty())
        return false;
    const std::uint8_t first = head.front();
    if (loader == "jpegload")
        return first == 0xFF;
    if (loader == "pngload")
        return first == 0x89;
    if (loader == "gifload")
        return startsWith(head, "GIF");
    if (loader == "tiffload")
        return mayBeTIFF(head);
    if (loader == "webpload")
        return startsWith(head, "RIFF");
    if (loader == "heifload")
        return ByteSignatures::hasAt(head, 4, "ftyp");
    if (loader == "jp2kload" || loader == "jxlload") // a codestream, or a box of signature length 12
        return first == 0xFF || first == 0x00;
    if (loader == "openexrload")
        return first == 0x76;
    if (loader == "ppmload")
        return first == 'P';
    return true;
}

// Only our own loaders sniff the file: the library's general search would also run the sniffers
// of blocked loaders, some of which parse the file with libraries not hardened against it. Each
// loader's buffer twin sniffs the leading bytes read once, rather than opening the file per loader.
const LoaderType* sniffLoader(const fs::path& path, Head head) {
    if (head.empty())
        return nullptr;
    auto claims = [&](VipsForeignLoadClass* loadClass, bool fromBuffer) {
        if (!loadClass)
            return std::optional<bool>(); // not built into this copy of the library
        const bool blocked = VIPS_OPERATION_CLASS(loadClass)->flags & VIPS_OPERATION_BLOCKED;
        bool claimed = false;
        if (!blocked && fromBuffer && loadClass->is_a_buffer)
            claimed = loadClass->is_a_buffer(head.data(), head.size());
        else if (!blocked && !fromBuffer && loadClass->is_a)
            claimed = loadClass->is_a(path.c_str());
        vips_error_clear();
        return std::optional<bool>(claimed);
    };
    const std::vector<LoaderClasses>& classes = loaderClasses();
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const LoaderType& row = loaderTypes[i];
        if (!mayClaim(row.loader, head))
            continue;
        // TIFF's sniffer follows the first directory offset, which may lie past the leading bytes.
        const bool tiff = row.loader == "tiffload";
        std::optional<bool> claimed = tiff ? std::nullopt : claims(classes[i].buffer, true);
        if (!claimed)
            claimed = claims(classes[i].file, false);
        if (claimed.value_or(false))
            return &row;
    }
    return nullptr;
}

// The header of the first image as the image library reads it; pixels stay undecoded.
std::optional<ImageProperties> libraryProperties(const fs::path& path, Head head) {
    if (std::none_of(std::begin(loaderTypes), std::end(loaderTypes),
                     [head](const LoaderType& row) { return mayClaim(row.loader, head); }) ||
        !startImageLibrary())
        return std::nullopt;
    const LoaderType* row = sniffLoader(path, head);
    Platform::GObjectRef<VipsOperation> load(row ? vips_operation_new(std::string(row->loader).c_str())
                                                   : nullptr);
    if (!load) {
        vips_error_clear();
        return std::nullopt;
    }
    // Built directly rather than through the operation cache, which would keep the file open and
    // could answer a later look at a changed file from the stale header.
    vips_object_set(VIPS_OBJECT(load.get()), "filename", path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL,
                    nullptr);
    VipsImage* out = nullptr;
    if (vips_object_build(VIPS_OBJECT(load.get())) == 0)
        g_object_get(load.get(), "out", &out, nullptr);
    vips_object_unref_outputs(VIPS_OBJECT(load.get()));
    vips_error_clear();
    Platform::GObjectRef<VipsImage> image(out);
    if (!image)
        return std::nullopt;
    const LoaderType& type = row->loader == "heifload" ? heifType(image.get(), path, *row) : *row;
    ImageProperties properties{std::string(type.typeIdentifier), std::string(type.extension),
                               vips_image_get_width(image.get()), vips_image_get_height(image.get()),
                               std::max(1, vips_image_get_n_pages(image.get()))};
    if (vips_image_get_typeof(image.get(), "orientation"))
        vips_image_get_int(image.get(), "orientation", &properties.orientation);
    return properties;
}

std::optional<ImageProperties> imageProperties(const fs::path& path, Head head) {
    if (auto properties = libraryProperties(path, head)) {
        // The image library reads only the still picture of an animated PNG.
        if (properties->typeIdentifier == "public.png")
            if (const auto frames = Services::image().pngAnimationFrames(path))
                properties->images = *frames;
        return properties;
    }
    const std::string ext = lowerExtension(path);
    if (const auto header = Services::image().pictureHeader(path, head, ext))
        return ImageProperties{header->typeIdentifier, header->extension, header->width, header->height,
                               header->images};
    return std::nullopt;
}

bool isAnimationType(std::string_view type) {
    return type == "com.compuserve.gif" || type == "public.png" || type == "org.webmproject.webp" ||
           type == "public.heics";
}

} // namespace

bool isText(Head bytes) {
    if (bytes.empty())
        return true;
    if (startsWith(bytes, {0xFF, 0xFE}) || startsWith(bytes, {0xFE, 0xFF}))
        return true;
    if (std::memchr(bytes.data(), 0, bytes.size()))
        return false;
    if (isUTF8(bytes))
        return true;
    // A head may end inside a character.
    return isUTF8(bytes.first(bytes.size() - std::min<std::size_t>(bytes.size(), 3)));
}

bool hasSubtitleStructure(std::string_view ext, Head head) {
    if (std::find(head.begin(), head.end(), 0) != head.end())
        return false;
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(head.data()), head.size()});
    if (ext == "vtt")
        return text.starts_with("WEBVTT") || text.starts_with("\xEF\xBB\xBFWEBVTT");
    if (ext == "ass" || ext == "ssa")
        return text.find("[Script Info]") != std::string::npos;
    if (ext == "ttml" || ext == "dfxp")
        return text.find("<tt") != std::string::npos;
    static const Platform::Regex srt(R"(\d{1,2}:\d\d:\d\d[,.]\d{1,3}[ \t]*-->[ \t]*\d{1,2}:\d\d:\d\d)");
    static const Platform::Regex lrc(R"(\[\d{1,3}:\d\d(?:[.:]\d{1,3})?\])");
    static const Platform::Regex sbv(R"(\d{1,2}:\d\d:\d\d\.\d{3},\d{1,2}:\d\d:\d\d\.\d{3})");
    if (ext == "srt")
        return srt.search(text);
    if (ext == "lrc")
        return lrc.search(text);
    if (ext == "sbv")
        return sbv.search(text);
    return false;
}

bool isPlainText(Head bytes) {
    if (isText(bytes))
        return true;
    // Windows-1252, the plain-text reader's last encoding: none of its five unassigned bytes, and no
    // control characters beyond the ones text uses.
    return std::none_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) {
        return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D ||
               (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != 0x1B);
    });
}

std::string timecode(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0)
        return "0:00";
    // Far past any real duration; keeps the conversion defined.
    const auto total = static_cast<long long>(std::round(std::min(seconds, 1e15)));
    char text[64];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

std::optional<std::string> fontFamily(Head head) {
    if (head.size() < 4)
        return std::nullopt;
    if (startsWith(head, {0x00, 0x01, 0x00, 0x00}) || startsWith(head, "true"))
        return "ttf";
    static constexpr std::pair<std::string_view, std::string_view> tags[] = {
        {"OTTO", "otf"}, {"wOFF", "woff"}, {"wOF2", "woff2"}, {"ttcf", "ttc"}};
    for (const auto& [tag, flavor] : tags)
        if (startsWith(head, tag))
            return std::string(flavor);
    return std::nullopt;
}

bool isArchive(Head head) {
    static const std::vector<std::vector<std::uint8_t>> signatures = {
        {0x50, 0x4B, 0x03, 0x04},
        {0x50, 0x4B, 0x05, 0x06},             // ZIP, also empty
        {0x1F, 0x8B},                         // gzip
        {'B', 'Z', 'h'},                      // bzip2
        {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, // xz
        {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, // 7-Zip
        {'R', 'a', 'r', '!'},
        {'x', 'a', 'r', '!'},                // RAR, XAR
        {0x1F, 0x9D},                        // Unix compress
        {'M', 'S', 'C', 'F'},                // cabinet
        {0x60, 0xEA},                        // ARJ
        {'!', '<', 'a', 'r', 'c', 'h', '>'}, // ar
        {0xED, 0xAB, 0xEE, 0xDB},            // RPM
    };
    for (const auto& signature : signatures)
        if (startsWith(head, signature))
            return true;
    if (Services::utility().isAppleArchive(head))
        return true;
    if (head.size() >= 7 && ByteSignatures::hasAt(head, 2, "-lh"))
        return true;
    return head.size() >= 263 && ByteSignatures::hasAt(head, 257, "ustar");
}

std::string archiveTitle(Head head, std::string_view ext) {
    static constexpr std::pair<std::string_view, std::string_view> byExtension[] = {
        {"apk", "Android app (ZIP)"},
        {"aab", "Android app bundle (ZIP)"},
        {"ipa", "iOS app (ZIP)"},
        {"jar", "Java"},
        {"xpi", "Firefox add-on (ZIP)"},
        {"vsix", "VS Code extension (ZIP)"},
        {"deb", "Debian package"},
        {"rpm", "RPM package"},
        {"pkg", "Mac installer package (XAR)"},
        {"cab", "Windows cabinet"},
        {"arj", "ARJ"},
        {"lzh", "LHA"},
        {"lha", "LHA"},
        {"aar", "Apple Archive"},
        {"z", "Unix compress"},
        {"br", "Brotli"},
        {"whl", "Python wheel (ZIP)"},
        {"nupkg", "NuGet (ZIP)"},
        {"unitypackage", "Unity package"},
        {"mcworld", "Minecraft world (ZIP)"},
        {"mcpack", "Minecraft add-on (ZIP)"},
        {"mcaddon", "Minecraft add-on (ZIP)"},
        {"mctemplate", "Minecraft template (ZIP)"},
        {"ova", "Virtual appliance (TAR)"},
    };
    for (const auto& [extension, title] : byExtension)
        if (extension == ext)
            return std::string(title);
    if (Services::utility().isAppleArchive(head))
        return "Apple Archive";
    struct Signature {
        std::vector<std::uint8_t> bytes;
        std::string_view title;
    };
    // First match wins.
    static const std::vector<Signature> signatures = {
        {{0x1F, 0x9D}, "Unix compress"},
        {{'M', 'S', 'C', 'F'}, "Windows cabinet"},
        {{'!', '<', 'a', 'r', 'c', 'h', '>'}, "AR"},
        {{0xED, 0xAB, 0xEE, 0xDB}, "RPM package"},
        {{'P', 'K'}, "ZIP"},
        {{0x37, 0x7A, 0xBC, 0xAF}, "7-Zip"},
        {{'R', 'a', 'r', '!'}, "RAR"},
        {{0x1F, 0x8B}, ""}, // depends on the extension
        {{'B', 'Z', 'h'}, "BZip2"},
        {{0xFD, 0x37}, "XZ"},
        {{'x', 'a', 'r', '!'}, "XAR"},
    };
    for (const Signature& signature : signatures) {
        if (!startsWith(head, signature.bytes))
            continue;
        if (signature.title.empty())
            return ext == "gz" ? "GZip" : "TAR.GZ";
        return std::string(signature.title);
    }
    return "TAR";
}

std::optional<std::string> moreDocument(std::string_view ext, Head head) {
    const bool text = isText(head);
    const auto when = [](bool condition, std::string_view detail) -> std::optional<std::string> {
        if (!condition)
            return std::nullopt;
        return std::string(detail);
    };
    if (ext == "fountain" || ext == "spmd")
        return when(text, "Fountain screenplay");
    if (ext == "fdx")
        return when(headContains(head, "<FinalDraft"), "Final Draft screenplay");
    if (ext == "fb2")
        return when(headContains(head, "<FictionBook"), "FictionBook");
    if (ext == "enex")
        return when(headContains(head, "<en-export"), "Evernote notes");
    if (ext == "textile")
        return when(text, "Textile document");
    if (ext == "xps")
        return when(startsWith(head, zipEntry), "XPS document");
    if (ext == "oxps")
        return when(startsWith(head, zipEntry), "OpenXPS document");
    if (ext == "man" || ext == "mdoc")
        return when(text, "Manual page");
    return when(text && Services::document().isManualPage(ext, head), "Manual page");
}

void inspectPDF(SourceInfo& info) {
    info.family = FileFamily::pdf;
    info.detail = "PDF";
    if (!hasTrailer(info.url)) {
        info.problem = fileName(info) + " is a damaged or unreadable PDF.";
        return;
    }
    static const bool quiet = (poppler::set_debug_error_function(ignorePopplerMessage, nullptr), true);
    (void)quiet;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(info.url.string()));
    if (!document) {
        info.problem = fileName(info) + " is a damaged or unreadable PDF.";
        return;
    }
    if (document->is_locked() && (document->unlock("", ""), document->is_locked())) {
        info.problem = fileName(info) + " is password-protected. Unlock it in your PDF viewer first.";
        return;
    }
    const int pages = document->pages();
    info.pageCount = pages;
    if (pages == 1)
        info.detail = "PDF · 1 page";
    else if (pages > 1)
        info.detail = "PDF · " + std::to_string(pages) + " pages";
    else
        info.problem = fileName(info) + " has no pages.";
}

bool inspectImage(SourceInfo& info) {
    return inspectImage(info, header(info.url, 1024));
}

bool inspectImage(SourceInfo& info, Head head) {
    std::optional<ImageProperties> image = imageProperties(info.url, head);
    if (!image || image->width <= 0 || image->height <= 0 || image->images < 1)
        return false;
    // Orientations 5 to 8 turn the picture a quarter.
    if (image->orientation >= 5 && image->orientation <= 8)
        std::swap(image->width, image->height);
    info.imageType = image->typeIdentifier;
    info.frameCount = image->images;
    info.pixelWidth = image->width;
    info.pixelHeight = image->height;
    info.detail = (image->extension.empty() ? std::string("Image") : image->extension) + " · " +
                  std::to_string(image->width) + " × " + std::to_string(image->height) + " px";
    info.family = FileFamily::image;
    if (image->images == 1)
        return true;
    const std::string count = std::to_string(image->images);
    if (isAnimationType(image->typeIdentifier)) {
        info.family = FileFamily::animation;
        info.detail += " · " + count + " frames";
    } else {
        info.pageCount = image->images;
        info.detail += " · " + count + " pages";
    }
    return true;
}

bool inspectMedia(SourceInfo& info) {
    if (const auto probe = Services::media().probe(info.url)) {
        if (!probe->hasAudio && !probe->hasVideo)
            return false;
        const bool video = probe->hasVideo;
        info.family = video ? FileFamily::video : FileFamily::audio;
        info.hasAudio = probe->hasAudio;
        info.hasVideo = probe->hasVideo;
        info.hasSubtitles = probe->hasSubtitles;
        info.demuxer = probe->demuxer;
        info.duration = probe->duration;
        info.frameRate = probe->frameRate;
        info.pixelWidth = probe->width;
        info.pixelHeight = probe->height;
        std::string detail = timecode(probe->duration);
        if (video && probe->width >= 1)
            detail += " · " + std::to_string(probe->width) + " × " + std::to_string(probe->height);
        if (const auto& codec = video ? probe->videoCodec : probe->audioCodec)
            detail += " · " + upper(*codec);
        if (video && !probe->hasAudio)
            detail += " · No sound";
        info.detail = std::move(detail);
        return true;
    }
    if (ProcessRunner::ffprobe())
        return false;
    using Platform::MimeTypes::Kind;
    const Kind kind = Platform::MimeTypes::kindForExtension(lowerExtension(info.url));
    if (kind == Kind::unknown)
        return false;
    info.family = kind == Kind::video   ? FileFamily::video
                  : kind == Kind::audio ? FileFamily::audio
                                        : FileFamily::other;
    info.problem = "The media helper is missing, so audio and video can't be converted.";
    return info.family != FileFamily::other;
}

bool inspectOffice(SourceInfo& info, OfficeEngine::Kind kind, std::string_view ext, Head head) {
    static const std::unordered_set<std::string_view> packageFormats = {
        "docx", "docm", "dotx", "odt",  "ott",  "xlsx", "xlsm", "xlsb", "xltx", "ods",
        "ots",  "pptx", "pptm", "ppsx", "potx", "odp",  "otp",  "vsdx", "odg",  "otg"};
    static const std::unordered_set<std::string_view> legacyFormats = {"doc", "dot", "xls", "xlt", "ppt",
                                                                       "pps", "pot", "vsd", "pub", "wps"};
    static const std::unordered_set<std::string_view> leftToTextSystem = {"doc", "docx", "odt", "rtf"};
    static const std::unordered_set<std::string_view> leftToWorkbookReader = {"xlsx", "xlsm"};

    if (packageFormats.contains(ext) && !startsWith(head, zipEntry))
        return false;
    // Word saves some ".doc" files as rich text; those pass on to the text system's check.
    if (legacyFormats.contains(ext) && !startsWith(head, compoundDocument) &&
        !(ext == "doc" && startsWith(head, richText)))
        return false;
    info.office = kind;
    const std::string name = upper(ext);
    switch (kind) {
    case OfficeEngine::Kind::text:
        if (leftToTextSystem.contains(ext))
            return false;
        info.family = FileFamily::document;
        info.needsOffice = true;
        info.detail = name + " document";
        break;
    case OfficeEngine::Kind::sheet:
        if (leftToWorkbookReader.contains(ext))
            return false;
        info.family = FileFamily::spreadsheet;
        info.needsOffice = true;
        info.detail = name + " spreadsheet";
        break;
    case OfficeEngine::Kind::slides: {
        info.family = FileFamily::presentation;
        info.needsOffice = ext != "pptx";
        info.pageCount = Services::officePDF().slideCount(info.url).value_or(0);
        const std::string title = ext == "pptx" ? std::string("PowerPoint") : name;
        info.detail = info.pageCount >= 1 ? title + " · " + std::to_string(info.pageCount) + " slides"
                                          : title + " presentation";
        // The system's own reader opens PowerPoint files, so a missing office engine doesn't matter.
        if (ext == "pptx")
            return true;
        break;
    }
    case OfficeEngine::Kind::drawing:
        info.family = FileFamily::drawing;
        info.needsOffice = true;
        info.detail = name + " drawing";
        break;
    }
    if (!Services::officePDF().officeAvailable())
        info.problem = "The office engine is missing, so " + name + " files can't be opened.";
    return true;
}

void inspectData(SourceInfo& info, std::string_view ext, Head head) {
    info.family = FileFamily::data;
    const bool text = isText(head);
    info.isText = ext == "plist" ? text : true;
    info.detail = ext == "yml" ? std::string("YAML data") : upper(ext) + " data";
    // A binary property list is still data.
    if (ext == "plist" || text)
        return;
    info.family = FileFamily::other;
    info.problem = fileName(info) + " isn't readable text.";
}

void inspectDocument(SourceInfo& info, std::string_view ext, Head head) {
    const bool zip = startsWith(head, zipEntry);
    const bool compound = startsWith(head, compoundDocument);
    const bool rtf = startsWith(head, richText);
    // Read once: it scans the whole head.
    std::optional<bool> plainText;
    const auto plain = [&] {
        if (!plainText)
            plainText = isPlainText(head);
        return *plainText;
    };
    bool fits = false;
    if (ext == "docx" || ext == "odt")
        fits = zip;
    else if (ext == "doc")
        fits = compound || rtf;
    else if (ext == "rtf")
        fits = rtf;
    else if (ext == "webarchive")
        fits = startsWith(head, binaryPropertyList);
    else
        fits = plain();
    if (!fits)
        return;
    info.family = FileFamily::document;
    info.isText = ext == "docx" || ext == "odt" || compound ? false : plain();
    info.detail = ext.empty() ? std::string("Text") : upper(ext) + " document";
}

} // namespace KilnhouseCore::SourceInspector
