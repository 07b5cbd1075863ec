/*
 * Turns VEVENT blocks into table rows and table rows back into VEVENT blocks. On reading, each
 * unfolded line is split at its first colon and collected in a map until the block ends, when
 * row() turns the map into one object with fixed columns and date() makes the times readable. On
 * writing, stamp() checks and normalises each date cell, and its flag decides between the DATE and
 * DATE-TIME forms. The two date functions differ in strictness: date() only rearranges characters,
 * while stamp() refuses what is no real day or time.
 */
#include "KilnhouseCore/Records/CalendarFile.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "KilnhouseCore/Data/PlainText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/CardLines.h"
#include "Platform/CivilDates.h"
#include "Platform/NewFile.h"
#include "Platform/UUID.h"

namespace KilnhouseCore::CalendarFile {
namespace {

// Per property name: the name part in upper case and the raw value.
using Properties = std::map<std::string, std::pair<std::string, std::string>>;

// The text's characters (UTF-8 sequences) as views, so that dates are cut by character.
std::vector<std::string_view> characters(std::string_view text) {
    // A byte of the form 10xxxxxx continues the character before it, so it joins that view. The
    // views point into the caller's text and are valid only as long as it is.
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

DataValue row(const Properties& properties) {
    auto value = [&](const char* name) {
        const auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second.second;
    };
    const auto start = properties.find("DTSTART");
    bool allDay = false;
    if (start != properties.end()) {
        const std::string& namePart = start->second.first;
        // VALUE=DATE is also the beginning of VALUE=DATE-TIME, so the second search rules that
        // out. Without the parameter, a value of eight characters such as 20240301 still counts as
        // a whole day.
        allDay = (namePart.find("VALUE=DATE") != std::string::npos && namePart.find("DATE-TIME") == std::string::npos) ||
                 characters(start->second.second).size() == 8;
    }
    DataValue::Object members;
    auto add = [&members](const char* column, std::string_view text) {
        members.emplace_back(DataValue::Key(column), DataValue::string(CardLines::unescaped(text)));
    };
    add("Title", value("SUMMARY"));
    add("Start", start == properties.end() ? std::string() : date(start->second.second));
    add("End", properties.contains("DTEND") ? date(value("DTEND")) : std::string());
    add("All Day", allDay ? "yes" : "no");
    add("Location", value("LOCATION"));
    add("Description", value("DESCRIPTION"));
    add("URL", value("URL"));
    return DataValue::object(std::move(members));
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and checks neither that nor overflow. Callers test with allDigits first and
// pass at most four digits, so the result stays within 9999.
int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

bool realDay(int year, int month, int day) {
    // The month is checked first because it indexes the table below.
    if (month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int lengths[]{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2000 and 2024 have a 29 February, 1900 and 2023 do not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= lengths[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string without(std::string_view text, std::string_view drop) {
    std::string out;
    for (const char c : text)
        if (drop.find(c) == std::string_view::npos)
            out += c;
    return out;
}

// Eight digits naming a real day.
bool isDay(std::string_view text) {
    return text.size() == 8 && allDigits(text) &&
           realDay(number(text.substr(0, 4)), number(text.substr(4, 2)), number(text.substr(6, 2)));
}

std::string utcText(std::int64_t seconds) {
    const Platform::UTCTime time = Platform::utcFromSeconds(seconds);
    // Outside these years the fixed four-digit form can't hold the date; the empty text tells
    // stamp() to give up.
    if (time.date.year < 0 || time.date.year > 9999)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02u%02uT%02u%02u%02uZ", static_cast<long long>(time.date.year),
                  time.date.month, time.date.day, time.hour, time.minute, time.second);
    return text;
}

} // namespace

std::string date(std::string_view text) {
    const auto c = characters(text);
    if (c.size() < 8)
        return std::string(text);
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i)
            out += c[i];
        return out;
    };
    std::string out = join(0, 4) + "-" + join(4, 6) + "-" + join(6, 8);
    // Fifteen characters are the date, the T and six clock digits: 20240301T093000Z becomes
    // 2024-03-01T09:30:00Z. With a shorter or different tail only the date part is kept.
    if (c.size() >= 15 && c[8] == "T") {
        out += "T" + join(9, 11) + ":" + join(11, 13) + ":" + join(13, 15);
        if (text.ends_with('Z'))
            out += "Z";
    }
    return out;
}

std::optional<std::pair<std::string, bool>> stamp(std::string_view text) {
    const std::size_t t = text.find('T');
    if (t == std::string_view::npos) {
        // Without a T the whole text must be a day: 2024-03-01 becomes 20240301 with the flag
        // true.
        const std::string day = without(text, "-:");
        if (isDay(day))
            return std::pair(day, true);
        return std::nullopt;
    }
    const std::string day = without(text.substr(0, t), "-:");
    if (!isDay(day))
        return std::nullopt;
    std::string_view time = text.substr(t + 1);
    // The zone: Z, or an offset such as +02:00, -0500 or +01.
    bool utc = false;
    int offsetMinutes = 0;
    if (time.ends_with('Z')) {
        utc = true;
        time.remove_suffix(1);
    } else if (const std::size_t sign = time.find_first_of("+-"); sign != std::string_view::npos) {
        // The sign is looked for after the T only, so the dashes of the date can't be taken for
        // one. With the colon gone, +02:00 reads as 0200.
        const std::string offset = without(time.substr(sign + 1), ":");
        if (!allDigits(offset) || (offset.size() != 2 && offset.size() != 4))
            return std::nullopt;
        const int hours = number(std::string_view(offset).substr(0, 2));
        const int minutes = offset.size() == 4 ? number(std::string_view(offset).substr(2)) : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // An offset of -0500 gives -300. Even an offset of zero marks the time as UTC, so +00:00
        // ends in Z.
        offsetMinutes = (hours * 60 + minutes) * (time[sign] == '-' ? -1 : 1);
        utc = true;
        time = time.substr(0, sign);
    }
    // A fraction of a second is dropped.
    if (const std::size_t dot = time.find_first_of(".,"); dot != std::string_view::npos) {
        if (!allDigits(time.substr(dot + 1)))
            return std::nullopt;
        time = time.substr(0, dot);
    }
    std::string clock = without(time, ":");
    if (!allDigits(clock) || (clock.size() != 2 && clock.size() != 4 && clock.size() != 6))
        return std::nullopt;
    // Missing minutes and seconds become zeros: 0930 turns into 093000.
    clock.resize(6, '0');
    const int hour = number(std::string_view(clock).substr(0, 2));
    const int minute = number(std::string_view(clock).substr(2, 2));
    const int second = number(std::string_view(clock).substr(4, 2));
    // Second 60 is let through for leap seconds.
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // With nothing to shift, the digits are used as they stand. A time without a zone gets no Z
    // and so stays a local time.
    if (offsetMinutes == 0)
        return std::pair(day + "T" + clock + (utc ? "Z" : ""), false);
    const std::int64_t days = Platform::daysFromCivil(number(std::string_view(day).substr(0, 4)),
                                                      static_cast<unsigned>(number(std::string_view(day).substr(4, 2))),
                                                      static_cast<unsigned>(number(std::string_view(day).substr(6, 2))));
    // Local time is ahead of UTC by the offset, so the offset is subtracted, and the day may
    // change: 2024-03-01T01:00+02:00 is 3600 - 7200 = -3600 seconds into the day and becomes
    // 20240229T230000Z.
    std::string moved = utcText(days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60);
    if (moved.empty())
        return std::nullopt;
    return std::pair(std::move(moved), false);
}

DataValue readText(std::string_view text, std::string_view name) {
    DataValue::Array rows;
    Properties properties;
    bool inside = false;
    for (const std::string& line : CardLines::unfoldedLines(text)) {
        const std::string upper = Platform::asciiUppercased(line);
        if (upper == "BEGIN:VEVENT") {
            inside = true;
            // Drops what an unfinished block before this one may have left.
            properties.clear();
            continue;
        }
        if (upper == "END:VEVENT") {
            rows.push_back(row(properties));
            inside = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (!inside || colon == std::string::npos)
            continue;
        const std::string_view namePart = std::string_view(line).substr(0, colon);
        // try_emplace keeps the first line of a name and ignores later ones. The name part keeps
        // its parameters, in upper case, for the VALUE=DATE search in row().
        properties.try_emplace(CardLines::propertyName(namePart), Platform::asciiUppercased(namePart),
                               line.substr(colon + 1));
    }
    if (rows.empty())
        throw BakeError::document(std::string(name) + " has no events.");
    return DataValue::array(std::move(rows));
}

DataValue read(const std::filesystem::path& path) {
    return readText(PlainText::read(path), path.filename().string());
}

std::string text(const DataValue& value, std::string_view fileStamp) {
    const Table::Grid grid = Table::grid(value);
    std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Brindlewood//Calyxa//EN"};
    bool any = false;
    for (const auto& cells : grid.rows) {
        auto field = [&](std::initializer_list<std::string_view> aliases) {
            return CardLines::field(grid.header, cells, aliases, false);
        };
        // Aliases are tried in order, so a filled Start column wins over Date.
        const auto start = stamp(field({"Start", "Start Date", "Date", "Begin"}));
        if (!start)
            continue;
        any = true;
        lines.emplace_back("BEGIN:VEVENT");
        // A fresh identifier on each call, so writing the same table twice gives different files.
        lines.push_back("UID:" + Platform::uuidString() + "@calyxa");
        lines.push_back("DTSTAMP:" + std::string(fileStamp));
        lines.push_back((start->second ? "DTSTART;VALUE=DATE:" : "DTSTART:") + start->first);
        // An end that stamp() refuses is left out and the event is still written.
        if (const auto end = stamp(field({"End", "End Date", "Finish"})))
            lines.push_back((end->second ? "DTEND;VALUE=DATE:" : "DTEND:") + end->first);
        lines.push_back("SUMMARY:" + CardLines::escaped(field({"Title", "Summary", "Event", "Name", "Subject"})));
        for (const auto& [alias, property] : {std::pair{"Location", "LOCATION"}, std::pair{"Description", "DESCRIPTION"},
                                              std::pair{"URL", "URL"}}) {
            if (const std::string v = field({alias}); !v.empty())
                lines.push_back(std::string(property) + ":" + CardLines::escaped(v));
        }
        lines.emplace_back("END:VEVENT");
    }
    if (!any)
        throw BakeError::document("No rows have a start date to turn into events.");
    lines.emplace_back("END:VCALENDAR");
    std::string out;
    for (const std::string& line : lines)
        out += line + "\r\n";
    return out;
}

void write(const DataValue& value, const std::filesystem::path& path) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string fileStamp = utcText(now.time_since_epoch().count());
    // text() finishes before writeNewFile is called, so a table without usable rows throws before
    // a file is made.
    Platform::writeNewFile(path, text(value, fileStamp));
}

} // namespace KilnhouseCore::CalendarFile
