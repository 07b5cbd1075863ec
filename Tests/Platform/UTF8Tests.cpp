#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Platform/UTF8.h"

namespace UTF8TestsFile {

using namespace std::string_literals;

namespace {

struct Fragment {
    std::string bytes;
    bool valid;
    // What lossyUTF8 makes of it.
    std::string lossy;
};

} // namespace

// Runs of ASCII are checked eight bytes at a time: every fragment is tried at every offset in and
// around such a run, with ASCII on both sides, so a fault at a word's edge can't hide.
TEST(UTF8Tests, EveryOffsetAroundAsciiRuns) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Fragment> fragments = {
        {"a", true, "a"},
        {"\x7F", true, "\x7F"},
        {"\xC3\xA9", true, "\xC3\xA9"},                                   // é
        {"\xE2\x80\xA8", true, "\xE2\x80\xA8"},                           // line separator
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},                   // an emoji
        {"\x80", false, replacement},                                     // a lone continuation byte
        {"\xC3", false, replacement},                                     // a lead byte cut short
        {"\xC0\xAF", false, replacement + replacement},                   // an overlong slash
        {"\xED\xA0\x80", false, replacement + replacement + replacement}, // a surrogate
        {"\xFF", false, replacement},
    };
    for (const Fragment& fragment : fragments) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (const std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'x') + fragment.bytes + std::string(after, 'y');
                const std::string expected =
                    std::string(before, 'x') + fragment.lossy + std::string(after, 'y');
                const bool ascii =
                    fragment.bytes.size() == 1 && static_cast<unsigned char>(fragment.bytes[0]) < 0x80;
                EXPECT_EQ(Platform::isValidUTF8(text), fragment.valid) << before << " " << after;
                EXPECT_EQ(Platform::isASCII(text), ascii) << before << " " << after;
                EXPECT_EQ(Platform::lossyUTF8(text), expected) << before << " " << after;
            }
        }
    }
    EXPECT_TRUE(Platform::isValidUTF8(""));
    EXPECT_TRUE(Platform::isASCII(""));
    EXPECT_TRUE(Platform::isValidUTF8("plain text of exactly 32 bytes.."s));
    EXPECT_FALSE(Platform::isValidUTF8("\0\x80"s));
}

} // namespace UTF8TestsFile
