/*
 * Turns the text of a GPS receiver log into one map feature and writes it in a map format. The
 * text is cut into lines and each line into the pieces that follow a dollar sign; a piece that
 * passes the checksum and field checks becomes a position. Neighbouring records of the same moment
 * and place are merged. Times are filled in last, over the whole list, because only some records
 * carry a date and the others take theirs from their neighbours. A bad record is dropped, while a
 * broken limit or a log without any position ends the read with an error.
 */
#include "KilnhouseCore/Geo/NMEAReader.h"

#include <charconv>
#include <cmath>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/CivilDates.h"
#include "Platform/HexDigits.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore {

namespace {

// Past maxLines, eachLine hands over the remaining text as one line, so a long remainder fails the
// maxLineBytes check in readText. maxSentences counts dollar signs, valid record or not; maxFixes
// counts positions after merging.
constexpr std::size_t maxLines = 250'000;
constexpr std::size_t maxLineBytes = 8'192;
constexpr std::size_t maxSentences = 250'000;
constexpr std::size_t maxFixes = 200'000;

// Non-empty lines; after `limit` lines the rest of the text, breaks included, is one last line.
template <class Visit> void eachLine(std::string_view text, std::size_t limit, Visit&& visit) {
    std::size_t count = 0, start = 0, at = 0;
    while (at < text.size()) {
        // Here start equals at, because the line just counted moved both past its break. With a
        // limit of 2 and the lines a, b, c, d, the visits are a, then b, then c and d together.
        if (count == limit) {
            // Skip the breaks that end the last honoured line.
            while (start < text.size() && Platform::lineBreakCharacterLength(text, start))
                start += Platform::lineBreakCharacterLength(text, start);
            if (start < text.size())
                visit(text.substr(start));
            return;
        }
        const std::size_t width = Platform::lineBreakCharacterLength(text, at);
        if (!width) {
            ++at;
            continue;
        }
        // Blank lines are neither visited nor counted towards the limit.
        if (at > start) {
            visit(text.substr(start, at - start));
            ++count;
        }
        at += width;
        start = at;
    }
    // Text that doesn't end in a line break still yields its last line.
    if (start < text.size() && count <= limit)
        visit(text.substr(start));
}

// Seconds since midnight of an hhmmss time with optional decimals. 123519.5 splits into 12 hours,
// 35 minutes and 19.5 seconds and gives 45319.5. A value such as 126000 is refused, since 60
// minutes can't occur.
std::optional<double> clock(std::string_view text) {
    if (text.size() < 6)
        return std::nullopt;
    const auto v = NumberText::finiteValue(text);
    if (!v || *v < 0)
        return std::nullopt;
    // Compared as doubles before any conversion, so no huge value meets an integer.
    const double hours = std::floor(*v / 10000);
    const double minutes = std::fmod(std::floor(*v / 100), 100);
    const double seconds = std::fmod(*v, 100);
    if (hours >= 24 || minutes >= 60 || seconds >= 60)
        return std::nullopt;
    return hours * 3600 + minutes * 60 + seconds;
}

// Signed degrees from a value that packs degrees and minutes as dddmm.mmm. 4807.038 with N is 48
// degrees and 7.038 minutes, so 48.1173. The sign comes only from the hemisphere letter, which is
// why a negative value is refused.
std::optional<double> coordinate(std::string_view value, std::string_view hemisphere, bool latitude) {
    const auto v = NumberText::finiteValue(value);
    if (!v || *v < 0)
        return std::nullopt;
    const double degrees = std::floor(*v / 100);
    const double minutes = *v - 100 * degrees;
    if (minutes >= 60)
        return std::nullopt;
    const double result = degrees + minutes / 60;
    if (result > (latitude ? 90 : 180))
        return std::nullopt;
    // The letter must fit the axis: a latitude marked E, or a missing letter, falls through to the
    // empty result.
    if (latitude ? hemisphere == "S" : hemisphere == "W")
        return -result;
    if (latitude ? hemisphere == "N" : hemisphere == "E")
        return result;
    return std::nullopt;
}

// Days since 1970 of a ddmmyy date.
std::optional<std::int64_t> date(std::string_view text) {
    if (text.size() != 6)
        return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    auto two = [&](std::size_t at) { return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0')); };
    const unsigned day = two(0), month = two(2), shortYear = two(4);
    // Two-digit years from 80 to 99 belong to the 1900s and the rest to the 2000s, so 94 is 1994
    // and 24 is 2024.
    const std::int64_t year = shortYear + (shortYear < 80 ? 2000 : 1900);
    if (month < 1 || month > 12 || day < 1)
        return std::nullopt;
    // Converting there and back catches days the month doesn't have: 31 February comes back as a
    // date in March and no longer matches.
    const std::int64_t days = Platform::daysFromCivil(year, month, day);
    const Platform::CivilDate back = Platform::civilFromDays(days);
    if (back.year != year || back.month != month || back.day != day)
        return std::nullopt;
    return days;
}

// One merged position. The time of day stays apart from the day because a GGA record has no date;
// giveTimes joins the two into point.time.
struct Fix {
    Geo::Point point;
    double seconds = 0;
    std::optional<std::int64_t> day;
};

// One accepted record before merging. Only GGA sets the elevation and only RMC sets the day.
struct Decoded {
    double latitude = 0, longitude = 0, seconds = 0;
    std::optional<double> elevation;
    std::optional<std::int64_t> day;
};

// Decodes the text after a dollar sign, without the sign itself. An empty result means the record
// is ignored, whether it is damaged, of another kind or reports no valid position.
std::optional<Decoded> decode(std::string_view sentence) {
    while (!sentence.empty() && (sentence.front() == ' ' || sentence.front() == '\t'))
        sentence.remove_prefix(1);
    while (!sentence.empty() && (sentence.back() == ' ' || sentence.back() == '\t'))
        sentence.remove_suffix(1);
    if (sentence.size() < 9 || sentence.size() > 1024)
        return std::nullopt;
    const std::size_t star = sentence.find('*');
    // Exactly two characters must follow the star, so anything left after the checksum refuses the
    // record.
    if (star == std::string_view::npos || sentence.size() - star != 3)
        return std::nullopt;
    const int high = Platform::hexDigitValue(sentence[star + 1]),
              low = Platform::hexDigitValue(sentence[star + 2]);
    if (high < 0 || low < 0)
        return std::nullopt;
    unsigned sum = 0;
    // The checksum is the XOR of the bytes before the star. The digits 4 and 7 stand for 4 * 16 +
    // 7 = 71.
    for (std::size_t i = 0; i < star; ++i)
        sum ^= static_cast<unsigned char>(sentence[i]);
    if (sum != static_cast<unsigned>(high * 16 + low))
        return std::nullopt;

    std::vector<std::string_view> fields;
    std::string_view body = sentence.substr(0, star);
    for (;;) {
        // Empty fields are kept, so the field numbers used below stay in place when a receiver
        // leaves a value out. Without a comma, the whole body is the only field.
        const std::size_t comma = body.find(',');
        fields.push_back(body.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        body.remove_prefix(comma + 1);
    }
    const std::string_view tag = fields[0];
    if (tag.size() != 5 || !(tag.starts_with("GP") || tag.starts_with("GN")))
        return std::nullopt;
    // The field counts guarantee that the highest index read below exists: 10 for GGA and 9 for
    // RMC.
    const bool gga = tag.ends_with("GGA") && fields.size() >= 11;
    const bool rmc = tag.ends_with("RMC") && fields.size() >= 10;
    if (!gga && !rmc)
        return std::nullopt;
    Decoded fix;
    const auto seconds = clock(fields[1]);
    if (!seconds)
        return std::nullopt;
    fix.seconds = *seconds;
    std::optional<double> latitude, longitude;
    if (gga) {
        // Quality 0 means the receiver had no fix.
        const auto quality = fields[6];
        if (quality.size() != 1 || quality[0] < '1' || quality[0] > '8')
            return std::nullopt;
        latitude = coordinate(fields[2], fields[3], true);
        longitude = coordinate(fields[4], fields[5], false);
    } else {
        if (fields[2] != "A")
            return std::nullopt;
        latitude = coordinate(fields[3], fields[4], true);
        longitude = coordinate(fields[5], fields[6], false);
    }
    if (!latitude || !longitude)
        return std::nullopt;
    fix.latitude = *latitude;
    fix.longitude = *longitude;
    if (rmc) {
        fix.day = date(fields[9]);
        // An RMC record without a usable date is dropped whole, whereas an unusable GGA altitude
        // only leaves the elevation empty.
        if (!fix.day)
            return std::nullopt;
    } else if (fields[10] == "M") {
        if (const auto altitude = NumberText::finiteValue(fields[9]); altitude && std::fabs(*altitude) <= 100'000)
            fix.elevation = altitude;
    }
    return fix;
}

// Receivers commonly report one moment in both a GGA and an RMC record. The second updates the
// last position with its elevation or day instead of adding a duplicate point. Only the last
// position is compared, so equal records further apart stay separate.
void store(std::vector<Fix>& fixes, const Decoded& decoded) {
    if (!fixes.empty()) {
        Fix& last = fixes.back();
        if (std::fabs(last.seconds - decoded.seconds) < 0.001 &&
            std::fabs(last.point.latitude - decoded.latitude) < 0.00001 &&
            std::fabs(last.point.longitude - decoded.longitude) < 0.00001) {
            if (decoded.elevation)
                last.point.elevation = decoded.elevation;
            if (decoded.day)
                last.day = decoded.day;
            return;
        }
    }
    if (fixes.size() >= maxFixes)
        throw BakeError::document("The GPS log contains too many positions.");
    Fix fix;
    fix.point.latitude = decoded.latitude;
    fix.point.longitude = decoded.longitude;
    fix.point.elevation = decoded.elevation;
    fix.seconds = decoded.seconds;
    fix.day = decoded.day;
    fixes.push_back(std::move(fix));
}

// Dates the fixes from the first RMC date, stepping a day whenever the time of day jumps back (or,
// going backwards, forward) by more than half a day.
void giveTimes(std::vector<Fix>& fixes) {
    std::size_t first = 0;
    while (first < fixes.size() && !fixes[first].day)
        ++first;
    // With no dated record at all, the track gets no times.
    if (first == fixes.size())
        return;
    auto stamp = [](Fix& fix, std::int64_t day) {
        const double seconds = static_cast<double>(day) * 86400 + fix.seconds;
        fix.point.time = Geo::isoTime(seconds, fix.seconds != std::floor(fix.seconds));
    };
    std::int64_t day = *fixes[first].day;
    // Walks back from the first dated position. If 86390 seconds is followed by 5, midnight lies
    // between them and the earlier position belongs to the previous day.
    for (std::size_t i = first; i-- > 0;) {
        if (fixes[i].seconds > fixes[i + 1].seconds + 43'200)
            --day;
        stamp(fixes[i], day);
    }
    day = *fixes[first].day;
    for (std::size_t i = first; i < fixes.size(); ++i) {
        // A date from the log replaces the running day, so a gap of several days is followed
        // correctly; the midnight test serves only undated positions.
        if (fixes[i].day)
            day = *fixes[i].day;
        else if (i > 0 && fixes[i].seconds < fixes[i - 1].seconds - 43'200)
            ++day;
        stamp(fixes[i], day);
    }
}

} // namespace

std::string TextMapInput::load(const fs::path& path) {
    return Geo::loadFile(path, maxBytes, "Text maps larger than 32 MB aren't supported.");
}

const NMEAReader NMEAReader::shared;

// Judges by the start of the file only. The cheap search runs on the raw bytes first, so ordinary
// text is turned away before any decoding.
bool NMEAReader::claims(std::string_view ext, std::span<const std::uint8_t> head, const fs::path&) const {
    if (ext != "nmea" && ext != "txt" && ext != "log")
        return false;
    // Most text and log files hold no sentence at all, which needs no lines counted.
    const std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    if (bytes.find("$G") == std::string_view::npos)
        return false;
    const std::string text = Platform::lossyUTF8(bytes);
    std::size_t lines = 0, sentences = 0;
    eachLine(text, SIZE_MAX, [&](std::string_view line) {
        ++lines;
        if (line.starts_with("$GP") || line.starts_with("$GN"))
            ++sentences;
    });
    // More than half of the non-empty lines must begin with a sentence: 3 of 5 is enough, 2 of 4
    // isn't.
    return lines > 0 && 2 * sentences > lines;
}

void NMEAReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.family = FileFamily::geo;
    info.detail = "NMEA GPS log";
    info.isText = true;
}

Geo::Features NMEAReader::readText(std::string_view text, std::string_view name, const BakeJob* job) {
    if (!Platform::isValidUTF8(text))
        throw BakeError::document("The GPS log isn't UTF-8 text.");
    std::vector<Fix> fixes;
    std::size_t sentences = 0;
    eachLine(text, maxLines, [&](std::string_view line) {
        checkCancelled(job);
        if (line.size() > maxLineBytes)
            throw BakeError::document("A GPS log line is too long.");
        std::size_t dollar = line.find('$');
        // A line may hold text before its first sentence, or several sentences in a row. Each
        // piece ends just before the next dollar sign, and the last runs to the end of the line.
        while (dollar != std::string_view::npos) {
            const std::size_t next = line.find('$', dollar + 1);
            const std::string_view sentence =
                line.substr(dollar + 1, next == std::string_view::npos ? std::string_view::npos : next - dollar - 1);
            if (++sentences > maxSentences)
                throw BakeError::document("The GPS log contains too many records.");
            if (const auto decoded = decode(sentence))
                store(fixes, *decoded);
            dollar = next;
        }
    });
    if (fixes.empty())
        throw BakeError::document(std::string(name) + " has no checksummed valid GPS fixes.");
    giveTimes(fixes);
    Geo::Feature feature;
    // Without a dot, rfind gives npos and the minimum keeps the whole name. A name such as .nmea
    // has an empty stem, so the full name is used.
    const std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
    feature.name = std::string(stem.empty() ? name : stem);
    feature.isPath = fixes.size() >= 2;
    feature.points.reserve(fixes.size());
    // The points are moved out, so this has to come after giveTimes, which writes the times into
    // them.
    for (Fix& fix : fixes)
        feature.points.push_back(std::move(fix.point));
    return {std::move(feature)};
}

Geo::Features NMEAReader::read(const fs::path& path, const BakeJob* job) {
    checkCancelled(job);
    return readText(TextMapInput::load(path), path.filename().string(), job);
}

bool NMEAReader::convert(const SourceInfo& source, std::span<const PlannedOutput>, std::span<const fs::path> urls,
                         const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    if (!Geo::isMapOutput(format))
        return false;
    // readText either throws or returns exactly one feature with at least one point, which the
    // front() calls below rely on.
    Geo::Features features = read(source.url, context.job.get());
    // A single fix is still a track in GPX.
    if (format == OutputFormat::gpx && features.front().points.size() == 1)
        features.front().isPath = true;
    for (const fs::path& url : urls) {
        checkCancelled(context.job.get());
        Geo::write(features, format, url);
    }
    return true;
}

} // namespace KilnhouseCore
