/*
 * Checks CodeEmbed against text written as Base64, hex dumps and data URIs: recognising a dump,
 * decoding to bytes, and naming the payload's file extension. The helpers base64, wrapped and
 * hexDump encode known bytes, and the fixture writes the resulting text to a temporary file that
 * the calls under test read back. Decoding reports bad input by throwing, whereas naming answers
 * with no value, so the two are checked differently on the same kinds of file. The last test uses
 * inputs longer than the naming prefix, where naming may succeed on a file that decoding refuses.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/CodeEmbed.h"
#include "TestSupport.h"

namespace CodeEmbedTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace std::string_literals;

namespace {

// Packs three bytes at a time into a 24-bit group and emits four letters of six bits each, with
// "=" where the input ran out. "Hi" gives the group 0x486900, whose first three indexes are 18, 6
// and 36, so the result is "SGk=".
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte matters where char is signed: 0xFF would otherwise widen to
        // a negative number and set bits above the group.
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 2]);
        // Shifts bind tighter than "&", so this reads as (group >> 18) & 63 and the index stays
        // within the 64 letters.
        text += alphabet[group >> 18 & 63];
        text += alphabet[group >> 12 & 63];
        text += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// Lines of 76 characters, as the usual tools write them.
std::string wrapped(const std::string& text) {
    std::string result;
    // substr shortens the last piece by itself, so a partial line still gets its line feed, and
    // empty text gives no lines at all.
    for (std::size_t i = 0; i < text.size(); i += 76)
        result += text.substr(i, 76) + "\n";
    return result;
}

// 16 bytes a line, in the usual dump layout.
std::string hexDump(std::string_view bytes) {
    std::string dump;
    char piece[32];
    for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
        std::snprintf(piece, sizeof piece, "%08zx: ", offset);
        std::string hex = piece;
        // The smaller bound stops the last line at the end of the input when fewer than 16 bytes
        // are left.
        for (std::size_t i = offset; i < std::min(offset + 16, bytes.size()); ++i) {
            std::snprintf(piece, sizeof piece, "%02x", static_cast<std::uint8_t>(bytes[i]));
            hex += piece;
            // A blank follows every second byte. The test on i works for the whole dump because
            // each line starts at an even offset.
            if (i % 2 == 1)
                hex += ' ';
        }
        // Eight digits, a colon and a blank make 10 characters, and 16 bytes make 32 digits and 8
        // blanks, 50 in total. Padding a short last line to that width keeps the text column in
        // place and leaves a run of blanks between the hex and the dots.
        hex.resize(50, ' ');
        dump += hex + " ................\n";
    }
    return dump;
}

// The length is passed explicitly because the bytes contain zeros, at which a plain literal would
// end.
const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

// Gives each test its own temporary folder, and turns decoding into a plain string so that results
// and failures fit in one table.
class CodeEmbedTests : public ::testing::Test {
  protected:
    // The default name matters: failure sentences quote the file name, and the expected ones in
    // DecodesEachForm say "in.b64".
    fs::path write(const std::string& bytes, const std::string& name = "in.b64") const {
        return temporary.write(name, bytes);
    }

    // The decoded bytes as text, or the sentence of the failure.
    std::string decoded(const std::string& contents) {
        // Only BakeError becomes a sentence, marked with "! " to tell it from decoded text.
        // Another exception, such as a filesystem error, escapes and fails the test.
        try {
            return TestSupport::text(CodeEmbed::decode(write(contents)));
        } catch (const BakeError& error) {
            return "! " + error.errorDescription();
        }
    }

    // Has to stay declared before folder, whose initialiser calls path() on it; members are
    // initialised in declaration order.
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
};

} // namespace

TEST(CodeEmbedHexDump, FirstNonEmptyLineDecides) {
    // The offset must have 6 to 16 hex digits in either case, start its line, and be followed by a
    // colon and a blank. The rows with 5 and 17 digits sit just outside that range. Empty lines at
    // the top are passed over, but a first line with other text settles the answer as false.
    const std::pair<std::string_view, bool> cases[] = {
        {"00000000: 4142  AB", true},
        {"000000: 41", true},
        {"0123456789abcdef: 41", true},
        {"ABCDEF: 41", true},
        {"\n\r\n00000010: 41", true},
        {"00000: 41", false},
        {"0123456789abcdef0: 41", false},
        {"00000000:4142", false},
        {" 00000000: 41", false},
        {"text\n00000000: 41", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CodeEmbed::isHexDump(text), expected) << text;
}

TEST_F(CodeEmbedTests, DecodesEachForm) {
    const std::string bad = "! in.b64 isn't valid Base64, hex or a data URI.";
    // Base64 must come in whole groups of four, with nothing after the padding, while blanks,
    // including the non-breaking C2 A0, are skipped. A file of blanks alone is refused, yet a data
    // URI with an empty payload decodes to nothing. In a dump, two blanks end the hex column: the
    // "ABC" in the text column would otherwise be read as three more hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"SGVsbG8=", "Hello"},
        {" \xC2\xA0SGVs\r\n bG8=\n\n", "Hello"},
        {"SGVsbG8", bad},
        {"SGVsbG8=QQ==", bad},
        {"S===", bad},
        {" \n\t ", bad},
        {"data:text/plain,Hello%20World", "Hello World"},
        {"\ndata:text/plain,Hi", "Hi"},
        {"data:text/plain;base64,", ""},
        {"data:;base64,!!!", ""},
        {"data:;base64,SGk=", "Hi"},
        {"data:;base64,abc", bad},
        {"data:text/plain,100%", bad},
        {"data:text/plain,%zz", bad},
        {"data:text/plain,%FF", bad},
        {"00000000: 4142 43                                  ABC\n", "ABC"},
        {"00000000: 4142  ..\r\n00000002: 4344  ..\r\n", "ABCD"},
        {"00000000:  4142", "AB"},
        {"00000000: 414 43", bad},
        {"00000000: 41\nno colon\n", bad},
        {"00000000: 4g", bad},
        // Five digits make no dump, so the text is Base64 and its ":" and blanks are skipped.
        {"00000: 414", "\xd3\x4d\x34\xd3\x8d\x78"},
    };
    for (const auto& [contents, expected] : cases)
        EXPECT_EQ(decoded(contents), expected) << contents;
}

TEST_F(CodeEmbedTests, RefusesOversizedAndNonUTF8Files) {
    const fs::path big = write("SGVsbG8=", "big.b64");
    // One byte over the limit is the smallest size that must be refused. Growing the file this way
    // avoids building that much text in memory.
    fs::resize_file(big, CodeEmbed::maxDecodeBytes + 1);
    try {
        CodeEmbed::decode(big);
        ADD_FAILURE() << "decoded an oversized file";
    } catch (const BakeError& error) {
        EXPECT_EQ(error.errorDescription(), "big.b64 is too large to decode.");
    }
    // The same file that makes decode throw gives no extension here, so a caller that only wants a
    // name needs no exception handling for it.
    EXPECT_EQ(CodeEmbed::decodedExtension(big), std::nullopt);

    const fs::path binary = write("SGVs\xFF", "binary.b64");
    // 0xFF can't occur in UTF-8, so the failure comes from reading the text and is a
    // filesystem_error, not the BakeError of a failed decoding.
    EXPECT_THROW(CodeEmbed::decode(binary), fs::filesystem_error);
    EXPECT_EQ(CodeEmbed::decodedExtension(binary), std::nullopt);
    EXPECT_EQ(CodeEmbed::decodedExtension(folder / "missing.b64"), std::nullopt);
}

TEST_F(CodeEmbedTests, NamesThePayload) {
    // The s suffix keeps the zero bytes of the size field. With a four-letter kind the header
    // comes to 16 bytes, four more than the bare RIFF row further down that is too short.
    const auto riff = [](std::string_view kind) { return "RIFF\x10\0\0\0"s + std::string(kind) + "fmt "; };
    // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
    // the "f" of "ftyp" would become part of it.
    const auto ftyp = [](std::string_view brand) {
        return "\0\0\0\x18"
               "ftyp"s +
               std::string(brand) + "\0\0\0\0"s;
    };
    // A type declared at the very start of the file wins over the content, in either letter case:
    // JPEG bytes labelled image/png are named "png". With a line feed before "data:" the label
    // isn't used and the bytes decide, giving "jpg". An unknown or absent type also falls back to
    // the bytes.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {base64(png), "png"},
        {hexDump("%PDF-1.7\n%\xE2\xE3"), "pdf"},
        {base64("7z\xBC\xAF\x27\x1C"), "7z"},
        {"data:image/png;base64," + base64(jpeg), "png"},
        {"data:IMAGE/PNG;base64," + base64(jpeg), "png"},
        {"\ndata:image/png;base64," + base64(jpeg), "jpg"},
        {"data:application/x-unheard-of;base64," + base64("GIF89a"), "gif"},
        {"data:;base64," + base64("glTF\2\0\0\0"), "glb"},
        {"data:text/plain,Hello%20World", "txt"},
        {base64(riff("WAVE")), "wav"},
        {base64(riff("WEBP")), "webp"},
        {base64(riff("AVI ")), "avi"},
        {base64(riff("ABCD")), "riff"},
        {base64("RIFF\xFF\0\0\0WAVE"s), "bin"}, // too short for the container tests
        {base64(ftyp("qt  ")), "mov"},
        {base64(ftyp("heic")), "heic"},
        {base64(ftyp("mif1")), "heic"},
        {base64(ftyp("M4A ")), "m4a"},
        {base64(ftyp("isom")), "mp4"},
        {base64("plain words"), "txt"},
        {base64("\xFE\xFF\x00"s), "bin"},
        {"not base64!", std::nullopt},
    };
    for (const auto& [contents, expected] : cases)
        EXPECT_EQ(CodeEmbed::decodedExtension(write(contents)), expected) << contents;
}

TEST_F(CodeEmbedTests, LargeFilesAreNamedFromTheirStart) {
    // 16 + 200000 bytes divide evenly by three, so the Base64 has no padding. Appending "QQ" then
    // leaves two letters over, which makes the full decoding fail.
    const std::string payload = png + std::string(200000, '\x01');
    const std::string pdf = "%PDF-1.7\n" + std::string(20000, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {wrapped(base64(payload)), "png"},
        // A tail that can't decode: only the start is read, so the answer stays the payload's.
        {wrapped(base64(payload)) + "QQ", "png"},
        {"data:image/gif;base64," + base64(payload) + "=A", "gif"},
        {hexDump(pdf), "pdf"},
        {hexDump(pdf) + "00000000: 4\n", "pdf"},
    };
    for (const auto& [contents, expected] : cases) {
        // Guards the premise of the test: a file that fits in the naming prefix would be read
        // whole, and the broken tails would then show.
        ASSERT_GT(contents.size(), CodeEmbed::namingPrefixBytes);
        EXPECT_EQ(CodeEmbed::decodedExtension(write(contents)), expected) << expected;
    }
    // The same text that was named "png" above must still be refused when all of it is decoded.
    EXPECT_THROW(CodeEmbed::decode(write(wrapped(base64(payload)) + "QQ")), BakeError);
    EXPECT_EQ(CodeEmbed::decode(write(wrapped(base64(payload)))).size(), payload.size());
}

} // namespace CodeEmbedTestsFile
