#include "KilnhouseCore/Media/SubtitleConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/MediaProbe.h"
#include "KilnhouseCore/Media/SubtitleFormats.h"
#include "KilnhouseCore/Media/SubtitleText.h"
#include "Platform/CodePages.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::SubtitleConverter {
namespace {

using SubtitleText::trimmed;

// Limits of SRT and WebVTT times: each piece below 100000, the whole below 10000000 seconds.
constexpr double maxTimePiece = 100000;
constexpr double maxParsedSeconds = 10000000;
// A millisecond count must fit a signed 64-bit integer (9.22e18); stay clear of its edge.
constexpr double maxWritableSeconds = 9e15;
// What FFmpeg may write to standard output while it turns a script into SRT.
constexpr std::size_t ffmpegOutputLimit = 536870912;
// The largest subtitle file read whole: as large as the TTML reader parses.
constexpr std::uint64_t maxSubtitleBytes = 536870912;

// "1:02:03,5", "00:01.500": two or three colon-separated pieces.
std::optional<double> seconds(std::string_view text) {
    int pieces = 0;
    const auto value = SubtitleText::colonSeconds(text, pieces, maxTimePiece);
    if (!value || pieces < 2 || *value >= maxParsedSeconds)
        return std::nullopt;
    return value;
}

void appendPadded(std::string& out, std::int64_t value, int width) {
    char digits[24];
    const bool negative = value < 0;
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        out += '-';
    for (int i = count; i < width; ++i)
        out += '0';
    while (count > 0)
        out += digits[--count];
}

// "01:02:03,500"; hours may run past two digits. Only for times isWritable accepts.
void appendStamp(std::string& out, double seconds, char separator) {
    const std::int64_t ms = std::llround(seconds * 1000);
    const std::int64_t hours = ms / 3600000;
    appendPadded(out, hours, 2);
    out += ':';
    appendPadded(out, ms / 60000 - hours * 60, 2);
    out += ':';
    appendPadded(out, ms / 1000 - (ms / 60000) * 60, 2);
    out += separator;
    appendPadded(out, ms % 1000, 3);
}

// The text with every "<...>" tag removed (at least one character between the brackets). The next
// closing bracket is remembered, so a line of unclosed "<" stays linear.
void appendWithoutTags(std::string& out, std::string_view text) {
    std::size_t close = 0;
    bool closeRemains = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('<', at);
        if (open == std::string_view::npos) {
            out += text.substr(at);
            return;
        }
        out += text.substr(at, open - at);
        if (closeRemains && close <= open) {
            close = text.find('>', open + 1);
            closeRemains = close != std::string_view::npos;
        }
        if (!closeRemains) {
            out += text.substr(open);
            return;
        }
        if (close == open + 1) {
            out += '<';
            at = open + 1;
            continue;
        }
        at = close + 1;
    }
}

// A cue line holding "-->" would end the cue for a WebVTT reader; "&gt;" is WebVTT's own escape.
void appendWebVTTText(std::string& out, std::string_view text) {
    std::size_t at = 0;
    for (std::size_t arrow; (arrow = text.find("-->", at)) != std::string_view::npos; at = arrow + 3) {
        out += text.substr(at, arrow - at);
        out += "--&gt;";
    }
    out += text.substr(at);
}

// Failures, a file past the limit among them, throw "Couldn't read the file" as they always have.
std::string readBytes(const fs::path& path) {
    const auto failed = [&path](std::error_code code) {
        return fs::filesystem_error("Couldn't read the file", path, code);
    };
    Platform::OpenedFile file;
    try {
        file = Platform::openRegularFile(path);
    } catch (const fs::filesystem_error& error) {
        throw failed(error.code());
    }
    if (file.size > maxSubtitleBytes)
        throw failed(std::make_error_code(std::errc::file_too_large));
    std::string bytes = Platform::readToEnd(file, path, maxSubtitleBytes);
    if (bytes.size() > maxSubtitleBytes)
        throw failed(std::make_error_code(std::errc::file_too_large));
    return bytes;
}

// Subtitle files come in whatever encoding their author's system used (ISO-8859-9, Windows-1251 ...),
// and nothing in an SRT names it: the bytes' likeliest encoding decodes them.
std::string subtitleText(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw BakeError::document(path.filename().string() + " isn't readable text.");
    return Platform::detectedText(readBytes(path));
}

std::string extensionOf(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    return Platform::lowercased(ext);
}

// The text of an SRT, WebVTT, ASS or SSA source; scripts become SRT through FFmpeg. FFmpeg drops
// every line that isn't UTF-8 without failing, so it is handed the decoded text, not the original.
std::string plainSubtitles(const SourceInfo& source, const std::string& ext,
                           const ConversionContext& context) {
    std::string text = subtitleText(source.url);
    if (ext != "ass" && ext != "ssa")
        return text;
    const auto ffmpeg = ProcessRunner::tool("ffmpeg");
    if (!ffmpeg)
        throw BakeError::media("The media helper is missing from Calyxa.");
    const fs::path script = context.scratch("script." + ext);
    Platform::writeNewFile(script, text);
    const fs::path srt = context.scratch("subtitles.srt");
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.outputLimit = ffmpegOutputLimit;
    const auto result =
        ProcessRunner::run(*ffmpeg,
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-format_whitelist", "ass",
                            "-protocol_whitelist", "file", "-i", "file:" + script.string(), srt.string()},
                           options);
    if (result.status != 0)
        throw MediaProbe::failure(result, source.url.filename().string());
    // A script without events gives no file; that is a source without cues, not an unreadable one.
    if (!fs::exists(srt))
        return {};
    return DocumentConverter::plainText(srt);
}

} // namespace

const std::unordered_set<std::string>& textExtensions() {
    static const std::unordered_set<std::string> extensions = {"srt", "vtt", "ass",  "ssa",
                                                               "lrc", "sbv", "ttml", "dfxp"};
    return extensions;
}

std::vector<Cue> parse(std::string_view text) {
    std::vector<Cue> cues;
    SubtitleText::forEachBlock(text, [&](const std::vector<std::string_view>& lines) {
        // The first line with an arrow is the timing line: the WebVTT header, NOTE and STYLE blocks
        // have none, and an SRT number or WebVTT identifier stands before it.
        std::size_t timing = 0;
        while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos)
            ++timing;
        if (timing == lines.size())
            return;
        const std::string_view line = lines[timing];
        const std::size_t arrow = line.find("-->");
        if (line.find("-->", arrow + 3) != std::string_view::npos)
            return;
        const auto start = seconds(line.substr(0, arrow));
        // WebVTT cue settings follow the end time after a space or a tab.
        std::string_view endText = trimmed(line.substr(arrow + 3));
        endText = endText.substr(0, endText.find_first_of(" \t"));
        const auto end = seconds(endText);
        if (!start || !end || timing + 1 == lines.size())
            return;
        cues.push_back({*start, *end, SubtitleText::joinedLines(lines, timing + 1)});
    });
    return cues;
}

bool isWritable(const Cue& cue) {
    return cue.start >= 0 && cue.end >= 0 && cue.start < maxWritableSeconds && cue.end < maxWritableSeconds;
}

std::string serialized(std::span<const Cue> cues, std::string_view name, OutputFormat format) {
    const auto writable = std::ranges::count_if(cues, isWritable);
    if (writable == 0)
        throw BakeError::document(std::string(name) + " has no subtitle cues.");
    if (format != OutputFormat::srt && format != OutputFormat::vtt && format != OutputFormat::txt)
        throw BakeError::document(std::string(format.title()) + " isn't a subtitle format.");

    std::size_t textBytes = 0;
    for (const Cue& cue : cues)
        textBytes += cue.text.size();
    std::string out;
    out.reserve(textBytes + static_cast<std::size_t>(writable) * 48 + 8);
    if (format == OutputFormat::vtt)
        out += "WEBVTT\n\n";
    std::int64_t number = 0;
    for (const Cue& cue : cues) {
        if (!isWritable(cue))
            continue;
        if (number++ > 0 && format != OutputFormat::txt)
            out += '\n';
        if (format == OutputFormat::txt) {
            appendWithoutTags(out, cue.text);
            out += '\n';
            continue;
        }
        const char separator = format == OutputFormat::srt ? ',' : '.';
        if (format == OutputFormat::srt) {
            appendPadded(out, number, 1);
            out += '\n';
        }
        appendStamp(out, cue.start, separator);
        out += " --> ";
        appendStamp(out, cue.end, separator);
        out += '\n';
        if (format == OutputFormat::vtt)
            appendWebVTTText(out, cue.text);
        else
            out += cue.text;
        out += '\n';
    }
    return out;
}

void write(std::span<const Cue> cues, std::string_view name, OutputFormat format,
           const fs::path& destination) {
    Platform::writeNewFile(destination, serialized(cues, name, format));
}

void convert(const SourceInfo& source, const fs::path& destination, OutputFormat format,
             const ConversionContext& context) {
    const std::string ext = extensionOf(source.url);
    const std::string name = source.url.filename().string();
    std::vector<Cue> cues;
    if (ext == "stl")
        cues = SubtitleFormats::ebu(readBytes(source.url), name);
    else if (ext == "lrc")
        cues = SubtitleFormats::lrc(subtitleText(source.url));
    else if (ext == "sbv")
        cues = SubtitleFormats::sbv(subtitleText(source.url));
    else if (ext == "ttml" || ext == "dfxp")
        cues = SubtitleFormats::ttml(readBytes(source.url), name);
    else
        cues = parse(plainSubtitles(source, ext, context));

    // Times a file can't really mean (non-finite, negative, past any clock) can't be ordered or
    // written; such cues go before sorting.
    std::erase_if(cues, [](const Cue& cue) { return !isWritable(cue); });
    std::ranges::stable_sort(cues, {}, &Cue::start);
    write(cues, name, format, destination);
}

} // namespace KilnhouseCore::SubtitleConverter
