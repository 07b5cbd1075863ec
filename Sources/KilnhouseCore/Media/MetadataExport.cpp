/*
 * Gathers what can be learnt about one source file into a JSON object and writes it as a new file.
 * convert starts with the name, kind and file-system facts, then lets the family choose the
 * reader: ffprobe for sound and video, Poppler for PDF, libvips for pictures. Missing file-system
 * facts are simply left out, but details that can't be read throw, and since writing comes last,
 * no report is left behind then. serialise sorts the keys, so the order in which facts are added
 * doesn't show in the result.
 */
#include "KilnhouseCore/Media/MetadataExport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include <poppler-document.h>
#include <poppler-global.h>
#include <vips/vips.h>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Images/ImageHeaders.h"
#include "KilnhouseCore/Media/MediaProbe.h"
#include "Platform/CivilDates.h"
#include "Platform/HexDigits.h"
#include "Platform/NewFile.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::MetadataExport {
namespace fs = std::filesystem;
namespace {

constexpr double probeTimeLimit = 60;
constexpr std::size_t probeOutputCap = 536870912;

// Lists keep their order, which carries meaning, as with ffprobe's streams; only the objects
// inside them are sorted.
void sortKeys(DataValue& value) {
    if (value.isArray()) {
        for (DataValue& item : value.items())
            sortKeys(item);
    } else if (value.isObject()) {
        DataValue::Object& members = value.members();
        for (DataValue::Member& member : members)
            sortKeys(member.second);
        // Stable, so members that share a name stay in the order they were added and the same
        // input gives the same text.
        std::stable_sort(members.begin(), members.end(),
                         [](const DataValue::Member& a, const DataValue::Member& b) {
                             return a.first.view() < b.first.view();
                         });
    }
}

// Size and dates in one request; "created" only where the file system keeps a birth time.
void addFileFacts(const fs::path& path, DataValue::Object& report) {
    struct statx facts {};
    // With no flags a symbolic link is followed, so the facts are those of the file it leads to. A
    // failure costs the report these entries, not the whole conversion.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &facts) != 0)
        return;
    // The mask tells which fields were really filled in. The others stay zero and would otherwise
    // pass for an empty file or a date in 1970.
    if (facts.stx_mask & STATX_SIZE)
        report.emplace_back("bytes", DataValue::number(std::to_string(facts.stx_size)));
    if (facts.stx_mask & STATX_BTIME)
        report.emplace_back("created", DataValue::string(Platform::strftimeUTCText(facts.stx_btime.tv_sec)));
    if (facts.stx_mask & STATX_MTIME)
        report.emplace_back("modified", DataValue::string(Platform::strftimeUTCText(facts.stx_mtime.tv_sec)));
}

// Unlike MediaProbe, which condenses ffprobe's report to a few fields, this returns the whole
// object for the "media" entry.
DataValue mediaDetails(const fs::path& path, const ConversionContext& context) {
    const auto ffprobe = ProcessRunner::tool("ffprobe");
    if (!ffprobe)
        throw BakeError::media("The media helper is missing from Calyxa.");
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.timeout = probeTimeLimit;
    options.outputLimit = probeOutputCap;
    // The fence keeps a playlist posing as media from opening other files or the network.
    const ProcessRunner::RunResult result =
        ProcessRunner::run(*ffprobe,
                           {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                            "-show_chapters", "-format_whitelist", MediaProbe::mediaDemuxers(),
                            "-protocol_whitelist", "file", "file:" + path.string()},
                           options);
    // A failed run, text that isn't JSON and JSON that isn't an object all end at the single throw
    // below.
    if (result.status == 0) {
        const std::string text(result.output.begin(), result.output.end());
        try {
            DataValue parsed = JSONText(text).parse();
            if (parsed.isObject())
                return parsed;
        } catch (const JSONText::Failure&) {
        }
    }
    throw BakeError::media("The media details couldn't be read.");
}

// Text that isn't valid UTF-8 is repaired (U+FFFD) so the report is always JSON.
DataValue text(std::string_view bytes) {
    // Quoting does the repair, and parsing the quoted text turns it back into a string value.
    return JSONText(JSONText::quote(bytes)).parse();
}

} // namespace

DataValue bytesValue(const void* data, std::size_t size) {
    // 64 bytes still become 128 digits; 65 give "<65 bytes>". The data isn't touched when the size
    // is 0.
    if (size > 64)
        return DataValue::string("<" + std::to_string(size) + " bytes>");
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // Read as unsigned so both halves index the digit table from 0 to 15: 0xAF gives 10 and
        // 15, written "af".
        const auto byte = static_cast<const unsigned char*>(data)[i];
        hex += Platform::lowerHexDigits[byte >> 4];
        hex += Platform::lowerHexDigits[byte & 15];
    }
    return DataValue::string(hex);
}

namespace {

// A number JSON can carry; non-finite values become null.
DataValue numberValue(double value) {
    if (!std::isfinite(value))
        return DataValue::null();
    char text[40];
    // 17 significant digits are enough to read back the very same double, at the price of 0.1
    // appearing as 0.10000000000000001. The longest result, about 24 characters, fits the buffer.
    std::snprintf(text, sizeof text, "%.17g", value);
    return DataValue::number(text);
}

// One header field of the image library, cleaned; none for kinds a report has no use for.
std::optional<DataValue> fieldValue(VipsImage* image, const char* name) {
    GValue value = G_VALUE_INIT;
    // The library gathers its messages in a shared buffer; clearing it keeps this failure from
    // turning up in a later one.
    if (vips_image_get(image, name, &value) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    std::optional<DataValue> result;
    const GType type = G_VALUE_TYPE(&value);
    if (type == G_TYPE_INT)
        result = DataValue::number(std::to_string(g_value_get_int(&value)));
    else if (type == G_TYPE_DOUBLE)
        result = numberValue(g_value_get_double(&value));
    else if (type == G_TYPE_BOOLEAN)
        result = DataValue::boolean(g_value_get_boolean(&value));
    else if (type == G_TYPE_STRING) {
        const char* str = g_value_get_string(&value);
        result = text(str ? str : "");
    } else if (type == VIPS_TYPE_REF_STRING) {
        const char* str = vips_value_get_ref_string(&value, nullptr);
        result = text(str ? str : "");
    } else if (type == VIPS_TYPE_BLOB) {
        // The bytes still belong to `value`, so they are turned into text before it is unset; the
        // strings above are handled the same way.
        std::size_t size = 0;
        const void* data = vips_value_get_blob(&value, &size);
        result = bytesValue(data, size);
    } else if (type == VIPS_TYPE_INTERPRETATION) {
        // The interpretation has a branch of its own ahead of the general enum test; both write
        // the short name rather than the number.
        result = DataValue::string(vips_enum_nick(VIPS_TYPE_INTERPRETATION, g_value_get_enum(&value)));
    } else if (G_TYPE_IS_ENUM(type)) {
        result = DataValue::string(vips_enum_nick(type, g_value_get_enum(&value)));
    }
    // Frees what the value holds, so `result` must own its contents by now.
    g_value_unset(&value);
    return result;
}

void addImageDetails(const SourceInfo& source, DataValue::Object& report) {
    // One sentence serves both ways of failing: the library not starting and the file not opening.
    const std::string failure = "Could not open " + source.url.filename().string() + ".";
    try {
        Platform::ensureVips();
    } catch (...) {
        throw BakeError::image(failure);
    }
    // Only the header is read; no pixels are decoded.
    VipsImage* image = vips_image_new_from_file(source.url.c_str(), nullptr);
    if (!image) {
        vips_error_clear();
        throw BakeError::image(failure);
    }
    DataValue::Object properties;
    DataValue::Object container;
    // The list of names belongs to this function and is freed after the loop; the loop and
    // g_strfreev both accept null.
    gchar** names = vips_image_get_fields(image);
    for (gchar** name = names; name && *name; ++name) {
        const std::string_view key = *name;
        std::optional<DataValue> value = fieldValue(image, *name);
        if (!value)
            continue;
        // Page and loader fields describe the file, the rest the first picture.
        if (key == "n-pages" || key == "vips-loader" || key == "loop" || key == "delay" ||
            key == "gif-loop" || key == "page-height")
            container.emplace_back(std::string(key), std::move(*value));
        else
            properties.emplace_back(std::string(key), std::move(*value));
    }
    g_strfreev(names);
    // A picture without the field counts as one page, and so does one whose field can't be read as
    // a number.
    int pages = 1;
    if (vips_image_get_typeof(image, "n-pages") && vips_image_get_int(image, "n-pages", &pages) != 0)
        vips_error_clear();
    g_object_unref(image);
    std::int64_t frames = pages > 0 ? pages : 1;
    // For an animated PNG, the frame count found in its own header outranks the library's page
    // count.
    if (const auto animation = ImageHeaders::pngAnimationFrames(source.url))
        frames = *animation;
    if (source.imageType)
        report.emplace_back("type", text(*source.imageType));
    report.emplace_back("frames", DataValue::number(std::to_string(frames)));
    report.emplace_back("container", DataValue::object(std::move(container)));
    report.emplace_back("image", DataValue::object(std::move(properties)));
}

void ignorePopplerMessage(const std::string&, void*) {}

void addPDFDetails(const SourceInfo& source, DataValue::Object& report) {
    // Runs once, on the first PDF, and must come before loading, as that is when Poppler may start
    // printing messages. The comma expression only gives the static something to hold.
    static const bool quiet = (poppler::set_debug_error_function(ignorePopplerMessage, nullptr), true);
    (void)quiet;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(source.url.string()));
    if (!document)
        throw BakeError::document("Could not open " + source.url.filename().string() + ".");
    DataValue::Object attributes;
    for (const std::string& key : document->info_keys()) {
        if (key == "CreationDate" || key == "ModDate") {
            // A date Poppler can't read comes back as -1; the entry then falls through to the code
            // below and is reported as the raw text.
            const time_t date = document->info_date_t(key);
            if (date != time_t(-1)) {
                attributes.emplace_back(key, DataValue::string(Platform::strftimeUTCText(date)));
                continue;
            }
        }
        // Kept in a variable because the view below points into it. The array isn't
        // zero-terminated, hence the explicit size.
        const poppler::byte_array utf8 = document->info_key(key).to_utf8();
        attributes.emplace_back(key, text(std::string_view(utf8.data(), utf8.size())));
    }
    int major = 0;
    int minor = 0;
    document->get_pdf_version(&major, &minor);
    report.emplace_back("pages", DataValue::number(std::to_string(document->pages())));
    report.emplace_back("document", DataValue::object(std::move(attributes)));
    // Text rather than a number, since the parts are separate counts: 1 and 7 give "1.7", and 1.10
    // would not be the same as 1.1.
    report.emplace_back("pdfVersion", DataValue::string(std::to_string(major) + "." + std::to_string(minor)));
    report.emplace_back("encrypted", DataValue::boolean(document->is_encrypted()));
}

} // namespace

// Takes its own copy, so sorting leaves the caller's value as it was.
std::string serialise(DataValue report) {
    sortKeys(report);
    return JSONText::write(report) + "\n";
}

void convert(const SourceInfo& source, const fs::path& destination, const ConversionContext& context) {
    DataValue::Object report;
    // The file's name alone goes into the report, not the folder it lies in.
    report.emplace_back("file", text(source.url.filename().string()));
    report.emplace_back("kind", DataValue::string(title(source.family)));
    addFileFacts(source.url, report);
    switch (source.family) {
    case FileFamily::audio:
    case FileFamily::video:
        report.emplace_back("media", mediaDetails(source.url, context));
        break;
    case FileFamily::pdf:
        addPDFDetails(source, report);
        break;
    // Still and moving pictures share one reader; the "frames" entry tells them apart.
    case FileFamily::image:
    case FileFamily::animation:
        addImageDetails(source, report);
        break;
    // Families without a reader fail here instead of giving a report of file facts alone.
    default:
        throw BakeError::document("There's no metadata to read for this kind of file.");
    }
    Platform::writeNewFile(destination, serialise(DataValue::object(std::move(report))));
}

} // namespace KilnhouseCore::MetadataExport
