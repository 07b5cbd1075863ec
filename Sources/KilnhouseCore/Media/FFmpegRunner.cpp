/*
 * Completes FFmpeg argument vectors, runs them and checks what they leave behind. A source becomes
 * input options in sourceInput, fencedInputs adds restrictions to them, and ffmpegCommandLine puts
 * the fixed options and the output around the result. runFFmpeg starts the process with a line
 * handler that turns progress records into reports on the job, and accepts the run only with a
 * zero exit status and a non-empty file.
 */
#include "KilnhouseCore/Media/FFmpegRunner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/MediaProbe.h"

namespace KilnhouseCore::MediaConverter {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view progressKey = "out_time_us=";

} // namespace

fs::path requireFFmpeg() {
    const auto ffmpeg = ProcessRunner::tool("ffmpeg");
    if (!ffmpeg)
        throw BakeError::media("The media helper is missing from Calyxa.");
    return *ffmpeg;
}

void appendArguments(std::vector<std::string>& to, std::initializer_list<std::string> entries) {
    to.insert(to.end(), entries.begin(), entries.end());
}

std::vector<std::string> sourceInput(const SourceInfo& source) {
    std::vector<std::string> input;
    // The reader inspection found, so a file changed or crafted since can't pick another.
    if (source.demuxer)
        input.insert(input.end(), {"-f", *source.demuxer});
    // Comes after "-f", since FFmpeg applies input options to the "-i" that follows them.
    input.insert(input.end(), {"-i", "file:" + source.url.string()});
    return input;
}

// Copies the entries and puts the restrictions directly before "-i", where they apply to that
// input: "-i file:a.mov" gains a format whitelist and "-protocol_whitelist file" ahead of it. The
// flag is cleared after an input, so readers named for one don't carry over to the next.
std::vector<std::string> fencedInputs(const std::vector<std::string>& input) {
    std::vector<std::string> line;
    bool ownReaders = false;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const std::string& entry = input[i];
        if (entry == "-format_whitelist")
            ownReaders = true;
        // A trailing "-i" without a path is copied as it is, which keeps input[++i] below within
        // bounds.
        if (entry != "-i" || i + 1 == input.size()) {
            line.push_back(entry);
            continue;
        }
        // Playlists and concat lists open the files they name; a chosen file may use neither.
        if (!ownReaders)
            line.insert(line.end(), {"-format_whitelist", MediaProbe::mediaDemuxers()});
        line.insert(line.end(), {"-protocol_whitelist", "file", "-i", input[++i]});
        ownReaders = false;
    }
    return line;
}

std::vector<std::string> ffmpegCommandLine(const std::vector<std::string>& input,
                                           const std::vector<std::string>& arguments,
                                           const fs::path& output) {
    std::vector<std::string> line = {"-hide_banner", "-nostdin",  "-n",     "-loglevel",
                                     "error",        "-progress", "pipe:1", "-nostats"};
    const std::vector<std::string> fenced = fencedInputs(input);
    line.insert(line.end(), fenced.begin(), fenced.end());
    line.insert(line.end(), arguments.begin(), arguments.end());
    line.insert(line.end(), {"-threads", "0"});
    // "file:" keeps a ":" in the name from choosing a protocol.
    line.push_back("file:" + output.string());
    return line;
}

// A folder "/tmp/50%" with "%05d.png" gives "/tmp/50%%/%05d.png"; the pattern itself is added
// unescaped so its number field still works.
std::string numberedPattern(const fs::path& folder, std::string_view pattern) {
    std::string out;
    for (const char c : folder.string()) {
        out += c;
        if (c == '%')
            out += '%';
    }
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += pattern;
    return out;
}

// A record "out_time_us=5000000" with a duration of 20 gives 0.25.
std::optional<double> progressFraction(std::string_view line, double duration) {
    if (!(duration > 0) || !line.starts_with(progressKey))
        return std::nullopt;
    const std::string_view rest = line.substr(progressKey.size());
    double value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The number must take up the whole rest of the line, which rules out "N/A"; from_chars
    // accepts "nan", so that needs its own test.
    if (error != std::errc() || end != rest.data() + rest.size() || std::isnan(value))
        return std::nullopt;
    const double f = value / 1000000 / duration;
    // Negative times become 0 and times past the expected duration become 1.
    return f > 0 ? std::min(f, 1.0) : 0.0;
}

// The handler holds its own share of the job, so the job lives at least as long as the handler;
// without a job it ignores the lines.
std::function<void(const std::string&)> progressHandler(double duration, std::shared_ptr<BakeJob> job) {
    return [duration, job = std::move(job)](const std::string& line) {
        if (!job)
            return;
        if (const std::optional<double> f = progressFraction(line, duration))
            job->report(*f);
    };
}

void runFFmpeg(const fs::path& ffmpeg, const std::vector<std::string>& input,
               const std::vector<std::string>& arguments, const fs::path& output, double duration,
               const ConversionContext& context) {
    std::error_code ec;
    // "-n" refuses a file that is already there; it isn't ours to delete afterwards.
    const bool existed = fs::exists(fs::symlink_status(output, ec));
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.outputLimit = ffmpegOutputCap;
    options.onLine = progressHandler(duration, context.job);
    // After a cancel FFmpeg would first flush its encoder's look-ahead into a file that is deleted.
    options.terminateGrace = std::chrono::milliseconds(500);
    ProcessRunner::RunResult result;
    try {
        result = ProcessRunner::run(ffmpeg, ffmpegCommandLine(input, arguments, output), options);
    } catch (...) {
        // A cancelled or failed run leaves no half-written file behind.
        if (!existed)
            fs::remove(output, ec);
        throw;
    }
    // A zero exit with a missing or empty file falls through to the failure below.
    if (result.status == 0) {
        const auto size = fs::file_size(output, ec);
        if (!ec && size > 0)
            return;
    }
    if (!existed)
        fs::remove(output, ec);
    throw MediaProbe::failure(result, output.filename().string());
}

} // namespace KilnhouseCore::MediaConverter
