/*
 * Runs ffprobe on one file, parses its JSON report and condenses it into a Probe, or into none
 * where the report can't be used. The report passes from parseObject through readReport, which
 * picks the fields, to condense, which turns away readers outside the list and videos with neither
 * a duration nor sound. For Flash, condense calls back for a second ffprobe run that counts
 * packets. probeFromReport enters the same path with ready-made JSON and no callback, so it starts
 * no process. failure stands apart: it turns the error text of a failed run into a sentence for
 * the user.
 */
#include "KilnhouseCore/Media/MediaProbe.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::MediaProbe {
namespace {

constexpr double reportTimeLimit = 20;
// Counting packets reads the file to its end, so this run gets more time than the report.
constexpr double packetCountTimeLimit = 30;

// ffprobe writes no key twice; were one repeated, its last value would count.
const DataValue* member(const DataValue& object, std::string_view key) {
    // Anything but an object is answered like a missing key, so callers needn't check the type
    // first. The pointer returned leads into `object` and must not outlive it.
    if (!object.isObject())
        return nullptr;
    const DataValue* found = nullptr;
    for (const auto& [name, value] : object.members())
        if (name == key)
            found = &value;
    return found;
}

// A missing key and a value of another type both give none, and nothing is converted: a duration
// of "12.5" is taken, a bare 12.5 isn't.
std::optional<std::string> text(const DataValue& object, std::string_view key) {
    const DataValue* value = member(object, key);
    if (!value || !value->isString())
        return std::nullopt;
    return std::string(value->text());
}

// A JSON integer within 64 bits; 1920.0, 1e3 and larger numbers are none.
std::optional<std::int64_t> integer(const DataValue& object, std::string_view key) {
    const DataValue* value = member(object, key);
    if (!value || !value->isNumber() || !NumberText::isJSON(value->text()))
        return std::nullopt;
    return NumberText::int64Value(value->text());
}

// A list of objects; a list holding anything else counts as no list at all.
std::vector<const DataValue*> objects(const DataValue* value) {
    // Null counts as an empty list, so the result of member can be passed straight in. The
    // pointers borrow from `value`.
    std::vector<const DataValue*> out;
    if (!value || !value->isArray())
        return out;
    for (const DataValue& entry : value->items()) {
        // One stray entry also discards the objects already collected.
        if (!entry.isObject())
            return {};
        out.push_back(&entry);
    }
    return out;
}

// "30000/1001" as its numbers; pieces that aren't numbers are dropped.
std::vector<double> ratioParts(std::string_view ratio) {
    // "30000/1001" gives 30000, then 1001. "30/" gives one number only, which is why callers
    // insist on exactly two parts before dividing.
    std::vector<double> parts;
    while (!ratio.empty()) {
        const std::size_t slash = ratio.find('/');
        const std::string_view piece = ratio.substr(0, slash);
        if (auto number = NumberText::finiteValueAllowingPlus(piece))
            parts.push_back(*number);
        // The last piece has no slash. Without this exit, npos + 1 would wrap to 0, nothing would
        // be removed and the loop would never end.
        if (slash == std::string_view::npos)
            break;
        ratio.remove_prefix(slash + 1);
    }
    return parts;
}

// The runner's output cap bounds the text. ffprobe writes bytes that aren't UTF-8 as U+FFFD, so
// text still holding some didn't come from it.
std::optional<DataValue> parseObject(std::string_view report) {
    if (!Platform::isValidUTF8(report))
        return std::nullopt;
    try {
        DataValue value = JSONText(report).parse();
        if (!value.isObject())
            return std::nullopt;
        // Only a report whose top level is an object gets here. Exceptions other than a parse
        // failure go on to the callers, which catch them all.
        return value;
    } catch (const JSONText::Failure&) {
        return std::nullopt;
    }
}

std::optional<DataValue> parseObject(const std::vector<std::uint8_t>& bytes) {
    return parseObject(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void takeVideo(Probe& probe, const DataValue& stream) {
    probe.hasVideo = true;
    // Missing sizes become 0 rather than rejecting the stream.
    probe.width = integer(stream, "width").value_or(0);
    probe.height = integer(stream, "height").value_or(0);
    probe.videoCodec = text(stream, "codec_name");
    // A missing rate reads as "0/1" and gives 0. "0/0" fails the test on the divisor and leaves
    // frameRate as it was, while "30000/1001" gives about 29.97.
    const auto rate = ratioParts(text(stream, "avg_frame_rate").value_or("0/1"));
    if (rate.size() == 2 && rate[1] > 0)
        probe.frameRate = rate[0] / rate[1];
    // Phone videos are stored sideways with a display matrix that turns them upright.
    for (const DataValue* entry : objects(member(stream, "side_data_list"))) {
        // The remainder treats quarter turns in either direction alike: -90 and 270 both come to
        // 90 and turn 1920x1080 into 1080x1920, while 180 comes to 0 and keeps the sides.
        const auto rotation = integer(*entry, "rotation");
        if (!rotation)
            continue;
        if (std::abs(*rotation % 180) == 90)
            std::swap(probe.width, probe.height);
        // The first entry with a whole-number rotation decides; a second quarter turn would swap
        // the sides back.
        break;
    }
}

// Fields the report lacks keep their defaults, and a duration that isn't a number becomes 0, which
// condense takes as no duration. Of several video or audio streams, the first of each kind is
// described.
Probe readReport(const DataValue& report) {
    Probe probe;
    if (const DataValue* format = member(report, "format")) {
        if (auto duration = text(*format, "duration"))
            probe.duration = NumberText::finiteValueAllowingPlus(*duration).value_or(0);
        // "mov,mp4,m4a,3gp,3g2,mj2": "-f" takes any one of the names.
        if (auto name = text(*format, "format_name"); name && !name->empty())
            probe.demuxer = name->substr(0, name->find(','));
    }
    for (const DataValue* stream : objects(member(report, "streams"))) {
        const auto type = text(*stream, "codec_type");
        if (!type)
            continue;
        if (*type == "video") {
            // Music files carry their cover art as a one-picture video stream.
            const DataValue* disposition = member(*stream, "disposition");
            // Covers are passed over before hasVideo is set, so a song with cover art stays a
            // sound file and isn't held to the duration rule for videos.
            const auto coverPicture = disposition ? integer(*disposition, "attached_pic") : std::nullopt;
            if (coverPicture && *coverPicture != 0)
                continue;
            if (!probe.hasVideo)
                takeVideo(probe, *stream);
        } else if (*type == "subtitle") {
            probe.hasSubtitles = true;
        } else if (*type == "audio" && !probe.hasAudio) {
            probe.hasAudio = true;
            probe.audioCodec = text(*stream, "codec_name");
        }
    }
    return probe;
}

// A video without a duration is unplayable unless Flash's packet count supplies one or it has
// sound to go by.
std::optional<Probe> condense(const DataValue& report, const std::function<void(Probe&)>& countPackets) {
    Probe probe = readReport(report);
    // Only the first of the names in the report is checked here; a report that names no format
    // passes.
    if (probe.demuxer && !isMediaDemuxer(*probe.demuxer))
        return std::nullopt;
    // Files without a picture leave here even with a duration of 0, since the duration rule
    // concerns videos alone.
    if (!probe.hasVideo || probe.duration != 0)
        return probe;
    const DataValue* format = member(report, "format");
    // The callback is empty when only a report is being read. It changes `probe` in place and
    // leaves the duration at 0 when counting fails, so the test below covers that case too.
    if (format && text(*format, "format_name") == "swf" && countPackets)
        countPackets(probe);
    if (probe.duration != 0 || probe.hasAudio)
        return probe;
    return std::nullopt;
}

// Both ffprobe runs of this namespace start here, so both carry the same whitelists. The exit
// status isn't looked at; that is left to the caller.
ProcessRunner::RunResult runProbe(const fs::path& tool, std::vector<std::string> arguments,
                                  const std::string& input, double timeLimit) {
    // Only plain files, and only readers that read nothing but the file itself: a crafted playlist
    // must not reach other files, other protocols or the network.
    arguments.insert(arguments.end(),
                     {"-format_whitelist", mediaDemuxers(), "-protocol_whitelist", "file", input});
    ProcessRunner::RunOptions options;
    options.timeout = timeLimit;
    return ProcessRunner::run(tool, arguments, options);
}

// Flash files report no duration; counting the video packets gives one.
void countPackets(const fs::path& tool, const std::string& input, Probe& probe) {
    // Counting is an extra: any failure, thrown or not, leaves `probe` untouched, because both
    // fields are written only after the last check.
    try {
        const ProcessRunner::RunResult result =
            runProbe(tool,
                     {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                      "stream=nb_read_packets,r_frame_rate", "-of", "json"},
                     input, packetCountTimeLimit);
        if (result.status != 0)
            return;
        const auto report = parseObject(result.output);
        if (!report)
            return;
        const auto streams = objects(member(*report, "streams"));
        // "v:0" selects the first video stream alone, so the front entry is the one that was
        // counted.
        if (streams.empty())
            return;
        const auto packetText = text(*streams.front(), "nb_read_packets");
        const auto packets = packetText ? NumberText::finiteValueAllowingPlus(*packetText) : std::nullopt;
        if (!packets)
            return;
        const auto rate = ratioParts(text(*streams.front(), "r_frame_rate").value_or("0/1"));
        // Both numbers end up as divisors, one for the duration and one for the frame rate, so
        // neither may be 0.
        if (rate.size() != 2 || rate[0] <= 0 || rate[1] <= 0)
            return;
        // Each packet is taken as one frame: 300 packets at "24/1" give 300 * 1 / 24 = 12.5
        // seconds.
        probe.duration = *packets * rate[1] / rate[0];
        probe.frameRate = rate[0] / rate[1];
    } catch (...) {
    }
}

} // namespace

// The general sentence depends on whether FFmpeg reported anything at all; a known clue in the
// error text then replaces it with something more exact.
BakeError failure(const ProcessRunner::RunResult& result, std::string_view what) {
    // FFmpeg's own lines are for developers; the user reads what they mean, in our words.
    struct Meaning {
        std::string_view clue;
        std::string_view sentence;
    };
    // The order is a ranking: the first clue found wins, wherever it stands in the error text.
    // Output with both "No space left" and "Error while decoding" is reported as a full disk.
    static constexpr Meaning meanings[] = {
        {"not on whitelist", "It refers to other files, which Calyxa doesn't open."},
        {"No space left", "The disk is full."},
        {"Permission denied", "Calyxa isn't allowed to read or write the file there."},
        {"Decoder (", "Its sound or picture is in a form that can't be decoded."},
        {"not found for input stream", "Its sound or picture is in a form that can't be decoded."},
        {"Invalid data found", "It is damaged or isn't a media file that can be decoded."},
        {"Error while decoding", "It is damaged or isn't a media file that can be decoded."},
        {"could not find codec parameters", "It is damaged or isn't a media file that can be decoded."},
        {"does not contain any stream", "It holds nothing this format can take."},
        {"Too few samples", "It is too short to draw."},
        {"matches no streams", "It holds nothing this format can take."},
        {"opening encoder", "The output format can't take its sound or picture as they are."},
        {"initializing output stream", "The output format can't take its sound or picture as they are."},
    };
    bool said = false;
    const std::string_view errors = result.errors;
    for (std::size_t start = 0; start < errors.size();) {
        // The last line may lack a line feed; min then turns npos into the end of the text, and
        // start moves past it to stop the loop.
        const std::size_t end = std::min(errors.find('\n', start), errors.size());
        const std::string_view line = Platform::trimmed(errors.substr(start, end - start));
        // Bracketed lines are FFmpeg's component chatter unless they report an error.
        if ((!line.empty() && line.front() != '[') || line.find("rror") != std::string::npos)
            said = true;
        start = end + 1;
    }
    // Silence, or nothing but bracketed chatter, counts as the helper having stopped without a
    // reason.
    std::string_view detail =
        said ? "The media helper couldn't read or write it." : "The media helper stopped unexpectedly.";
    // A filter's complaint comes in a bracketed line, so every line counts here.
    for (const Meaning& meaning : meanings) {
        if (errors.find(meaning.clue) != std::string_view::npos) {
            detail = meaning.sentence;
            break;
        }
    }
    return BakeError::media("Couldn't convert " + std::string(what) + ". " + std::string(detail));
}

const std::string& mediaDemuxers() {
    // One string serves both as ffprobe's argument and as the list isMediaDemuxer searches, so the
    // two can't drift apart. Names are compared exactly, so no spaces may stand around the commas.
    static const std::string list =
        "aac,ac3,aiff,amr,amrnb,amrwb,ape,apng,asf,au,avi,bink,binka,caf,dsf,dts,dtshd,dv,eac3,flac,flv,"
        "gif,h264,hevc,ivf,live_flv,loas,m4v,matroska,mlp,mmf,mov,mp3,mpc,mpc8,mpeg,mpegts,mpegvideo,mxf,"
        "nut,obu,ogg,oma,qcp,rm,shn,smk,spdif,swf,tak,truehd,tta,vc1,voc,w64,wav,wtv,wv,xwma,yuv4mpegpipe";
    return list;
}

// One listed name is enough: "mov,mp4,m4a" passes through "mov" although "mp4" isn't listed. Whole
// names are compared, so "mp" doesn't match "mp3".
bool isMediaDemuxer(std::string_view name) {
    const std::string_view list = mediaDemuxers();
    const auto contains = [&](std::string_view one) {
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(',', start), list.size());
            if (list.substr(start, end - start) == one)
                return true;
            start = end + 1;
        }
        return false;
    };
    for (std::size_t start = 0; start < name.size();) {
        const std::size_t end = std::min(name.find(',', start), name.size());
        // Empty pieces, as in "mov,,mp4", are skipped; an empty name matches nothing.
        if (end > start && contains(name.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

std::optional<Probe> probe(const fs::path& path) {
    try {
        const auto tool = ProcessRunner::ffprobe();
        if (!tool)
            return std::nullopt;
        // The "file:" prefix also keeps names starting with "-" or holding ":" from being misread.
        const std::string input = "file:" + fs::absolute(path).string();
        const ProcessRunner::RunResult result =
            runProbe(*tool, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"}, input,
                     reportTimeLimit);
        // A failed run is dropped even if it printed JSON, as the report may be incomplete.
        if (result.status != 0)
            return std::nullopt;
        const auto report = parseObject(result.output);
        if (!report)
            return std::nullopt;
        // The callback borrows the tool and the input for the second run; condense calls it before
        // returning, while both still exist.
        return condense(*report, [&](Probe& record) { countPackets(*tool, input, record); });
    } catch (...) {
        return std::nullopt;
    }
}

// With no callback to count packets, a Flash video without duration or sound gives none here,
// though probe might find its duration.
std::optional<Probe> probeFromReport(std::string_view json) {
    try {
        const auto report = parseObject(json);
        if (!report)
            return std::nullopt;
        return condense(*report, {});
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace KilnhouseCore::MediaProbe
