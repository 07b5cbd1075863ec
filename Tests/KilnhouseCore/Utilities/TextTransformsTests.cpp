/*
 * Compares the output of TextTransforms with known answers: Morse and braille text, bytes in other
 * encodings, and the bar pattern and picture of a barcode. Where a table of fixed answers would be
 * too small, outside programs act as the judge, with iconv turning encoded text back and zbarimg
 * reading barcodes. Refusals are checked by their exact sentence, which TestSupport::sentenceOf
 * takes from the BakeError. The two helpers below keep that call and the making of a context
 * short.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/TextTransforms.h"
#include "Platform/Text.h"
#include "TestSupport.h"

namespace TextTransformsTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;

namespace {

// The transformed text is dropped, since the result wanted here is the message of the BakeError.
std::string sentence(std::string_view text, OutputFormat format) {
    return TestSupport::sentenceOf<BakeError>([&] { TextTransforms::transformed(text, format); });
}

// Sets the work folder alone, and the other fields keep their defaults.
ConversionContext contextIn(const fs::path& folder) {
    ConversionContext context;
    context.work = folder;
    return context;
}

} // namespace

TEST(TextTransforms, Morse) {
    // Letters are parted by a space and words by " / ", and one line end is added after the text,
    // so "e\n" gives two. Blank lines are kept, while double and trailing spaces make no empty
    // words. A character without a code leaves its word empty: "a é b" becomes ".-", "" and
    // "-...", joined as ".- /  / -...". CR LF parts two letters like a letter gap.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"SOS Help", "... --- ... / .... . .-.. .--.\n"},
        {"a\n\n\nb", ".-\n\n\n-...\n"},
        {"   \nb", "\n-...\n"},
        {"e\n", ".\n\n"},
        {"a é b", ".- /  / -...\n"},
        {"a  b ", ".- / -...\n"},
        {"a\r\nb", ".- -...\n"},
        {"\"@$", ".-..-. .--.-. ...-..-\n"},
        {"", "\n"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(TextTransforms::morse(text), expected) << text;
}

TEST(TextTransforms, Braille) {
    // A capital gets a sign in front, and each digit gets its own number sign, so "12" takes four
    // cells. Characters without a cell, such as É, the tab and the line end, pass through
    // unchanged. Unlike Morse, nothing is added at the end, so empty text stays empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Hi 2!", "⠠⠓⠊⠀⠼⠃⠖"}, {"12", "⠼⠁⠼⠃"}, {"0", "⠼⠚"}, {"É\tx", "É\t⠭"}, {"(a)\n", "⠐⠣⠁⠐⠜\n"}, {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(TextTransforms::braille(text), expected) << text;
}

TEST(TextTransforms, EncodingsAndLimits) {
    // Little-endian UTF-16 after the mark FF FE. The length is given because a string built from
    // the bare literal would stop at its zero byte.
    EXPECT_EQ(TextTransforms::transformed("A", F::utf16Text), std::string("\xFF\xFE\x41\x00", 4));
    // U+1F600 lies above U+FFFF and needs the pair D83D DE00, stored low byte first as 3D D8 00
    // DE.
    EXPECT_EQ(TextTransforms::transformed("😀", F::utf16Text), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
    for (const OutputFormat format : {F::big5Text, F::gb18030Text, F::shiftJISText})
        EXPECT_EQ(TextTransforms::transformed("Abc123", format), "Abc123") << format.title();
    EXPECT_EQ(TextTransforms::transformed("日本", F::shiftJISText), "\x93\xfa\x96\x7b");
    // One character that the encoding lacks refuses the whole text, although the "a" before it
    // could be written.
    EXPECT_EQ(sentence("a😀", F::shiftJISText), "Some characters in this text don't exist in " +
                                                   std::string(F(F::shiftJISText).title()) +
                                                   "; nothing was changed.");
    EXPECT_EQ(sentence("😀", F::big5Text), "Some characters in this text don't exist in " +
                                              std::string(F(F::big5Text).title()) + "; nothing was changed.");
    // GB18030 covers all of Unicode, so the character that the two encodings above refuse gets
    // four bytes here.
    EXPECT_EQ(TextTransforms::transformed("😀", F::gb18030Text), "\x94\x39\xFC\x36");
    EXPECT_EQ(sentence("a", F::pdf), "PDF isn't a text transform.");
    // One byte over the limit, and with a format that is refused too. Getting the size sentence
    // instead of the format one shows that the size is checked first.
    const std::string big(TextTransforms::maxTextBytes + 1, 'a');
    EXPECT_EQ(sentence(big, F::pdf), "Text transforms are limited to 4 MB.");
}

// The TeX distribution's translated guides: iconv reads what we write back to the text, and refuses
// what we refuse.
TEST(TextTransforms, IconvReadsTheLegacyEncodingsBack) {
    const std::pair<OutputFormat, std::string> encodings[] = {
        {F::shiftJISText, "SHIFT_JIS"}, {F::gb18030Text, "GB18030"}, {F::big5Text, "BIG5-HKSCS"}};
    const std::string folder = "/usr/share/doc/texlive-base/readme-html.dir/";
    const TestSupport::TemporaryFolder temporary;
    // Counts finished round trips. A text that both sides refuse is a valid result but isn't
    // counted.
    int tried = 0;
    for (const std::string language : {"ja", "zh-cn"}) {
        const fs::path path = folder + "readme." + language + ".html";
        if (!fs::exists(path))
            continue;
        const std::string text = TestSupport::readFile(path);
        for (const auto& [format, name] : encodings) {
            // iconv's own attempt at the same conversion decides what is expected of ours, so no
            // list of unsupported characters is needed.
            const bool iconvCan =
                TestSupport::run({"/usr/bin/iconv", "-f", "UTF-8", "-t", name, path.string()});
            std::string bytes;
            try {
                bytes = TextTransforms::transformed(text, format);
            } catch (const BakeError& error) {
                EXPECT_FALSE(iconvCan) << language << " " << name;
                continue;
            }
            EXPECT_TRUE(iconvCan) << language << " " << name;
            const fs::path file = temporary.write(language + name, bytes);
            // Comparing with the source text also catches a character that was encoded without an
            // error but as the wrong one.
            EXPECT_EQ(TestSupport::capture({"/usr/bin/iconv", "-f", name, "-t", "UTF-8", file.string()}).out,
                      text)
                << language << " " << name;
            ++tried;
        }
    }
    // Without this, a machine that lacks the guides would report a pass although nothing was
    // compared.
    if (tried == 0)
        GTEST_SKIP() << "no translated guides here";
}

TEST(Code128, SymbolsAndQuietZones) {
    const std::vector<bool> modules = TextTransforms::code128("A");
    // Quiet zone, start B, "A", check symbol, stop (13 modules), quiet zone.
    EXPECT_EQ(modules.size(), 10u + 11 + 11 + 11 + 13 + 10);
    // Walks in from both ends at once: the ten outermost modules on each side must be light.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(modules[static_cast<std::size_t>(i)]);
        EXPECT_FALSE(modules[modules.size() - 1 - static_cast<std::size_t>(i)]);
    }
    EXPECT_TRUE(modules[10]);
    // Digits pack two to a symbol.
    EXPECT_LT(TextTransforms::code128("12345678").size(), TextTransforms::code128("abcdefgh").size());
}

TEST(Code128, PicturesDecodeAndTheLimitHolds) {
    const TestSupport::TemporaryFolder temporary;
    const ConversionContext context = contextIn(temporary.path());
    const std::string exact(80, 'x');
    // Blank space and line breaks around the text are removed first, so " \n " counts as empty.
    // Eighty characters are accepted and 81 are not. Control characters are ASCII and therefore
    // allowed.
    const std::pair<std::string, bool> cases[] = {
        {"\n  Calyxa-128 test\t\n\n", true},
        {exact, true},
        {exact + "y", false},
        {"", false},
        {" \n ", false},
        {"café", false},
        {"0123456789 A\x01z", true},
    };
    int n = 0;
    for (const auto& [text, accepted] : cases) {
        const fs::path target = temporary / ("bar" + std::to_string(++n) + ".png");
        const std::string outcome = TestSupport::sentenceOf<BakeError>(
            [&] { TextTransforms::barcode(text, F::barcode, target, context); });
        if (!accepted) {
            EXPECT_EQ(outcome, "Barcodes hold up to 80 plain (ASCII) characters on one line.") << text;
            // A refusal must leave no picture behind, not even an empty one.
            EXPECT_FALSE(fs::exists(target));
            continue;
        }
        ASSERT_EQ(outcome, "(no error)") << text;
        const auto size = TestSupport::capture({"/usr/bin/identify", "-format", "%w %h", target.string()});
        // The text is trimmed here as barcode is expected to do it, or the widths would differ.
        // Each module is 4 pixels wide: 80 letters give 10 + 11 + 880 + 11 + 13 + 10 = 935
        // modules, so 3740 pixels.
        const std::size_t modules =
            TextTransforms::code128(std::string(Platform::trimmedWithBreaks(text))).size();
        EXPECT_EQ(size.out, std::to_string(4 * modules) + " 240");
        // The reader is optional, and the text with the control character is left to the size
        // check alone.
        if (!fs::exists("/usr/bin/zbarimg") || text.find('\x01') != std::string::npos)
            continue;
        const auto read = TestSupport::capture({"/usr/bin/zbarimg", "-q", "--raw", target.string()});
        EXPECT_EQ(read.out, std::string(Platform::trimmedWithBreaks(text)) + "\n");
    }
}

} // namespace TextTransformsTestsFile
