#include "KilnhouseCore/Media/MetadataExport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/MediaTools.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore::MetadataExport {
namespace fs = std::filesystem;
namespace {

constexpr double probeTimeLimit = 60;
constexpr std::size_t probeOutputCap = 536870912;

std::string isoDate(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

void sortKeys(DataValue& value) {
    if (value.isArray()) {
        for (DataValue& item : value.items())
            sortKeys(item);
    } else if (value.isObject()) {
        DataValue::Object& members = value.members();
        for (DataValue::Member& member : members)
            sortKeys(member.second);
        std::stable_sort(members.begin(), members.end(),
                         [](const DataValue::Member& a, const DataValue::Member& b) { return a.first.view() < b.first.view(); });
    }
}

// Size and dates in one request; "created" only where the file system keeps a birth time.
void addFileFacts(const fs::path& url, DataValue::Object& report) {
    struct statx facts {};
    if (::statx(AT_FDCWD, url.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &facts) != 0)
        return;
    if (facts.stx_mask & STATX_SIZE)
        report.emplace_back("bytes", DataValue::number(std::to_string(facts.stx_size)));
    if (facts.stx_mask & STATX_BTIME)
        report.emplace_back("created", DataValue::string(isoDate(facts.stx_btime.tv_sec)));
    if (facts.stx_mask & STATX_MTIME)
        report.emplace_back("modified", DataValue::string(isoDate(facts.stx_mtime.tv_sec)));
}

DataValue mediaDetails(const fs::path& url, const ConversionContext& context) {
    const auto ffprobe = MediaTools::tool("ffprobe");
    if (!ffprobe)
        throw BakeError::media("The media helper is missing from Calyxa.");
    MediaTools::RunOptions options;
    options.job = context.job;
    options.timeout = probeTimeLimit;
    options.outputLimit = probeOutputCap;
    // The fence keeps a playlist posing as media from opening other files or the network.
    const MediaTools::RunResult result =
        MediaTools::run(*ffprobe,
                        {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
                         "-protocol_whitelist", "file", "file:" + url.string()},
                        options);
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
DataValue text(std::string_view bytes) { return JSONText(JSONText::quote(bytes)).parse(); }

void ignorePopplerMessage(const std::string&, void*) {}

void addPDFDetails(const SourceInfo& source, DataValue::Object& report) {
    static const bool quiet = (poppler::set_debug_error_function(ignorePopplerMessage, nullptr), true);
    (void)quiet;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(source.url.string()));
    if (!document)
        throw BakeError::document("Could not open " + source.url.filename().string() + ".");
    DataValue::Object attributes;
    for (const std::string& key : document->info_keys()) {
        if (key == "CreationDate" || key == "ModDate") {
            const time_t date = document->info_date_t(key);
            if (date != time_t(-1)) {
                attributes.emplace_back(key, DataValue::string(isoDate(date)));
                continue;
            }
        }
        const poppler::byte_array utf8 = document->info_key(key).to_utf8();
        attributes.emplace_back(key, text(std::string_view(utf8.data(), utf8.size())));
    }
    int major = 0;
    int minor = 0;
    document->get_pdf_version(&major, &minor);
    report.emplace_back("pages", DataValue::number(std::to_string(document->pages())));
    report.emplace_back("document", DataValue::object(std::move(attributes)));
    report.emplace_back("pdfVersion", DataValue::string(std::to_string(major) + "." + std::to_string(minor)));
    report.emplace_back("encrypted", DataValue::boolean(document->is_encrypted()));
}

} // namespace

std::string serialise(DataValue report) {
    sortKeys(report);
    return JSONText::write(report) + "\n";
}

void convert(const SourceInfo& source, const fs::path& destination, const ConversionContext& context) {
    DataValue::Object report;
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
    case FileFamily::image:
    case FileFamily::animation:
        // Image reports aren't built yet.
        NotYet::convert(source.url, OutputFormat::metadata);
    default:
        throw BakeError::document("There's no metadata to read for this kind of file.");
    }
    Platform::writeNewFile(destination, serialise(DataValue::object(std::move(report))));
}

} // namespace KilnhouseCore::MetadataExport
