/*
 * Checks how PlainText::read turns a file's bytes into UTF-8 text and what it reports when it
 * can't. The reader takes a path, so the cases go through real files in a temporary folder, and
 * refusals pass through failureOf, which reduces a BakeError to its sentence. The last test
 * compares the Windows-1252 fallback with iconv and is skipped where that program is missing.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "KilnhouseCore/Data/PlainText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace PlainTextTestsFile {

using namespace KilnhouseCore;
using TestSupport::TemporaryFolder;
using TestSupport::writeFile;

namespace {

// A read that succeeds gives a text no refusal uses, so a missing failure shows up as an ordinary
// mismatch.
std::string failureOf(const std::filesystem::path& file) {
    try {
        PlainText::read(file);
    } catch (const BakeError& error) {
        EXPECT_EQ(error.kind(), BakeError::Kind::document);
        return error.errorDescription();
    }
    return "(no error)";
}

} // namespace

TEST(PlainText, DecodesByMarkThenUTF8ThenWindows1252) {
    struct Case {
        const char* name;
        // The UTF-16 and UTF-32 cases hold zero bytes, so they are built with an explicit length;
        // a bare literal would end at its first zero.
        std::string bytes;
        std::string text;
    };
    // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to
    // win; otherwise that file would read as h between two zero characters.
    const Case cases[] = {
        {"empty file", "", ""},
        {"ASCII kept exactly, line endings and control characters too", "a\r\nb\n\n\x01\t", "a\r\nb\n\n\x01\t"},
        {"UTF-8 without a mark", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"UTF-8 mark removed", "\xEF\xBB\xBFhi", "hi"},
        {"UTF-16LE with a surrogate pair", std::string("\xFF\xFEh\0\x3D\xD8\x00\xDE", 8), "h\xF0\x9F\x98\x80"},
        {"UTF-16BE", std::string("\xFE\xFF\0h\0\xE9", 6), "h\xC3\xA9"},
        {"UTF-32LE", std::string("\xFF\xFE\0\0h\0\0\0", 8), "h"},
        {"UTF-32BE", std::string("\0\0\xFE\xFF\0\0\0h", 8), "h"},
        {"Latin letters in single bytes are Windows-1252", "caf\xE9 \x80 \x93q\x94", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"overlong UTF-8 isn't UTF-8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"UTF-8 mark before invalid bytes: the whole file as Windows-1252", "\xEF\xBB\xBF\xE9",
         "\xC3\xAF\xC2\xBB\xC2\xBF\xC3\xA9"},
        {"UTF-16 mark with an odd length: the whole file as Windows-1252", "\xFF\xFEh",
         "\xC3\xBF\xC3\xBEh"},
        {"UTF-16 mark before an unpaired surrogate", std::string("\xFF\xFE\x00\xDC", 4),
         std::string("\xC3\xBF\xC3\xBE\0\xC3\x9C", 7)},
    };
    TemporaryFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlainText::read(writeFile(folder.path() / "t.txt", c.bytes)), c.text);
    }
}

TEST(PlainText, FailsWithTheFileNameWhenNothingDecodesOrOpens) {
    TemporaryFolder folder;
    // 0x81 is unassigned in Windows-1252 and invalid UTF-8.
    EXPECT_EQ(failureOf(writeFile(folder.path() / "odd bytes.log", "ab\x81")), "odd bytes.log isn't readable text.");
    EXPECT_EQ(failureOf(folder.path() / "missing.txt"), "missing.txt isn't readable text.");
    EXPECT_EQ(failureOf(folder.path()), folder.path().filename().string() + " isn't readable text.");
    // A named pipe with no writer would block a read for good.
    const auto pipe = folder.path() / "pipe.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(failureOf(pipe), "pipe.txt isn't readable text.");
    // Past the limit the file is refused by its size, never read: read, its text would decode.
    const auto big = writeFile(folder.path() / "big.txt", "text");
    std::filesystem::resize_file(big, PlainText::maxBytes + 1);
    EXPECT_EQ(failureOf(big), "big.txt isn't readable text.");
}

TEST(PlainText, AgreesWithIconvOnWindows1252) {
    if (!TestSupport::hasProgram("iconv"))
        GTEST_SKIP() << "iconv is missing";
    TemporaryFolder folder;
    std::string bytes;
    // Leaves out the five bytes Windows-1252 doesn't assign, since one of them would make the read
    // fail. The run is invalid UTF-8, because 0x80 follows an ASCII byte, so the fallback is what
    // gets compared.
    for (int b = 0x20; b < 0x100; ++b)
        if (b != 0x7F && b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D)
            bytes += static_cast<char>(b);
    const auto file = writeFile(folder.path() / "western.txt", bytes);
    const auto result = TestSupport::capture({"iconv", "-f", "WINDOWS-1252", "-t", "UTF-8", file.string()});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(PlainText::read(file), result.out);
}

} // namespace PlainTextTestsFile
