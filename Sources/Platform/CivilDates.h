#pragma once

#include <cstdint>
#include <string>

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
// Exact for every day a 64-bit count of milliseconds can reach.
namespace Platform {

struct CivilDate {
    std::int64_t year;
    unsigned month; // 1–12
    unsigned day;   // 1–31
};

constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

constexpr CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted < 10 ? shifted + 3 : shifted - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// A moment in UTC to the second.
struct UTCTime {
    CivilDate date;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

// The UTC date and time of whole seconds since 1970-01-01 00:00 UTC, earlier moments included.
constexpr UTCTime utcFromSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    return {civilFromDays(days), static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
            static_cast<unsigned>(rest % 60)};
}

// ISO 8601 in UTC, "2024-02-29T13:05:09Z"; a year outside 0-9999 takes a minus sign or more digits.
std::string isoUTCText(std::int64_t seconds);

// The same as the C library's gmtime and strftime write it, which some reports have always shown: a
// year before 1000 has fewer digits, and a moment gmtime can't hold gives a zeroed date.
std::string strftimeUTCText(std::int64_t seconds);

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).month == 12 && civilFromDays(-1).day == 31);
static_assert(civilFromDays(daysFromCivil(2000, 2, 29)).day == 29);

} // namespace Platform
