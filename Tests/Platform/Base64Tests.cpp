/*
 * Checks that the lenient Base64 decoder skips characters outside the alphabet, such as line
 * breaks, and gives no value where digits follow the padding or a group is too short.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Base64.h"

namespace Base64TestsFile {

TEST(Base64Tests, LenientDecodingOfShortTexts) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;
    };
    const Case cases[] = {
        {"SGVs\r\nbG8=\r\n", "Hello"},
        {"SGVsbG8==", "Hello"},
        {"SGVsbG8=\r\n-- end", std::nullopt}, // letters after the padding are digits
        {"", ""},
        {"====", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::fromLenientBase64(c.text), c.bytes) << c.text;
}

// Bodies far longer than the decoder's buffer, broken into lines as mail programs write them, and
// faults placed after a long run of whole groups.
TEST(Base64Tests, LenientDecodingOfLongBodies) {
    std::string bytes(40'000, '\0');
    // The second term shifts the pattern as it goes, so a block that was lost or repeated would
    // show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 97);
    // 12,288 is 3 × 4096 and encodes without padding, while its neighbours end in one and two
    // equals signs.
    for (const std::size_t size : {12'287u, 12'288u, 12'289u, 40'000u}) {
        const std::string encoded = Platform::base64(std::string_view(bytes).substr(0, size));
        std::string lines;
        for (std::size_t at = 0; at < encoded.size(); at += 76)
            lines.append(encoded, at, 76).append("\r\n");
        EXPECT_EQ(Platform::fromLenientBase64(lines), bytes.substr(0, size)) << size;
    }
    // 30,000 divides by three, so the run has no padding and the tail starts a new group.
    const std::string run = Platform::base64(bytes.substr(0, 30'000));
    struct Case {
        std::string tail;
        std::optional<std::string> decoded;
    };
    // A lone "Q" carries six bits, too few for a byte, but "QUJ" carries enough for two.
    const Case cases[] = {
        {"QQ==", bytes.substr(0, 30'000) + "A"},
        {"Q*U\tJD", bytes.substr(0, 30'000) + "ABC"},
        {"QQ==QQ==", std::nullopt},
        {"Q", std::nullopt},
        {"QUJ", bytes.substr(0, 30'000) + "AB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::fromLenientBase64(run + c.tail), c.decoded) << c.tail;
}

} // namespace Base64TestsFile
