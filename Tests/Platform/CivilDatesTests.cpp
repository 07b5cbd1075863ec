#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "Platform/CivilDates.h"

namespace CivilDatesTestsFile {

TEST(CivilDatesTests, ISOTextOfEpochSeconds) {
    struct Case {
        std::int64_t seconds;
        std::string_view iso;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"}, // before 1970 the time of day still counts forward
        {-86400, "1969-12-31T00:00:00Z"},
        {951782400 + 13 * 3600 + 5 * 60 + 9, "2000-02-29T13:05:09Z"},
        {-62135596800, "0001-01-01T00:00:00Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {-62167219201, "-0001-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::isoUTCText(c.seconds), c.iso) << c.seconds;
}

// The C library's form differs only where its year has other than four digits.
TEST(CivilDatesTests, StrftimeTextKeepsTheCLibraryYear) {
    EXPECT_EQ(Platform::strftimeUTCText(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Platform::strftimeUTCText(-62135596800), "1-01-01T00:00:00Z");
    EXPECT_EQ(Platform::strftimeUTCText(253402300800), "10000-01-01T00:00:00Z");
}

} // namespace CivilDatesTestsFile
