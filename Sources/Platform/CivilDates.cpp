/*
 * Writes second counts as UTC text, either with the header's own calendar arithmetic or through
 * the C library.
 */
#include "Platform/CivilDates.h"

#include <cstdio>
#include <ctime>

namespace Platform {

std::string isoUTCText(std::int64_t seconds) {
    const UTCTime time = utcFromSeconds(seconds);
    const std::int64_t year = time.date.year;
    char text[64];
    // The sign is printed apart from the digits because %04 would count it in the width: year -5
    // gives "-0005", not "-005".
    std::snprintf(text, sizeof text, "%s%04lld-%02u-%02uT%02u:%02u:%02uZ", year < 0 ? "-" : "",
                  static_cast<long long>(year < 0 ? -year : year), time.date.month, time.date.day, time.hour,
                  time.minute, time.second);
    return text;
}

std::string strftimeUTCText(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace Platform
