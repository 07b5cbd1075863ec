/*
 * Checks Shortcut in both directions. Bytes put into a temporary file must give back the address
 * they hold, and an address with a title must come out as exact file text for each format. The
 * fixture owns the folder and one counter that both helpers share, so a test can make many files
 * without a name clash. The webloc format is checked by a round trip rather than by its bytes, and
 * the last test hands files to outside programs where those are installed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Shortcut.h"
#include "Platform/PropertyList.h"
#include "TestSupport.h"

namespace ShortcutTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;

namespace {

// GoogleTest builds a new fixture object for each test, so the folder and the counter start afresh
// and no test sees another's files.
class ShortcutTests : public ::testing::Test {
  protected:
    std::optional<std::string> linkOf(const std::string& bytes) {
        return Shortcut::link(temporary.write("in-" + std::to_string(++count), bytes));
    }
    // Writes to a path that doesn't exist yet and reads the whole file back. An exception from
    // write passes straight through, which the check of the PDF format relies on.
    std::string written(std::string_view address, std::string_view title, OutputFormat format) {
        const fs::path target = temporary / ("out-" + std::to_string(++count));
        Shortcut::write(address, title, format, target);
        return TestSupport::readFile(target);
    }

    const TestSupport::TemporaryFolder temporary;
    int count = 0;
};

// One dictionary with one key. The address goes in as given, so a test can also build files whose
// address holds control characters.
std::string binaryWebloc(std::string_view url) {
    Platform::PropertyList::BinaryWriter writer;
    writer.beginDictionary();
    writer.key("URL");
    writer.string(url);
    writer.end();
    return writer.finish();
}

} // namespace

TEST_F(ShortcutTests, FindsTheAddressOfEachKind) {
    // An empty optional means that no address was found, while an empty string means that a url=
    // line was there with nothing after it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {binaryWebloc("https://example.com/a"), "https://example.com/a"},
        {"<?xml version=\"1.0\"?><plist "
         "version=\"1.0\"><dict><key>URL</key><string>https://x.org</string></dict>"
         "</plist>",
         "https://x.org"},
        {"{\"url\": \"https://example.com\"}", "https://example.com"},
        {"{\"url\": \"http://example.com\"}", std::nullopt},
        {"[InternetShortcut]\r\nURL=https://a.example/b \r\n", "https://a.example/b"},
        {"[Desktop Entry]\nType=Link\nurl=\n", ""},
        // An indented line isn't a url= line, but the address is still found anywhere in the text.
        {"  URL=https://indented.example\n", "https://indented.example"},
        {"  URL=\"https://quoted.example\"\n", std::nullopt},
        {"<meta http-equiv=\"refresh\" content=\"0; url=https://r.example/p?q=1\">",
         "https://r.example/p?q=1"},
        {"nothing here", std::nullopt},
        {"", std::nullopt},
        // Control characters would add keys to the link files written from the address.
        {binaryWebloc("https://x.example/\nExec=evil"), std::nullopt},
        {"{\"url\": \"https://x.example/\\r\\nExec=evil\"}", std::nullopt},
        {binaryWebloc(std::string("https://x.example/\x7F")), std::nullopt},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(linkOf(bytes), expected) << bytes;
}

TEST_F(ShortcutTests, FilesOfAMegabyteAreNotRead) {
    std::string bytes = "URL=https://example.com\n";
    // The spaces come after the line end, so they change the size of the file but not its address
    // line. One byte below maxLinkBytes is still read, and a file of exactly maxLinkBytes is not.
    bytes.resize(Shortcut::maxLinkBytes - 1, ' ');
    EXPECT_EQ(linkOf(bytes), "https://example.com");
    bytes.push_back(' ');
    EXPECT_EQ(linkOf(bytes), std::nullopt);
    // A file that can't be found gives an empty optional, not an exception.
    EXPECT_EQ(Shortcut::link(temporary / "missing"), std::nullopt);
}

TEST_F(ShortcutTests, WritesEachLinkFile) {
    // The ampersand has to be escaped in all three places where the address appears. In the title
    // the double quotes are escaped and the apostrophes stay as they are.
    EXPECT_EQ(
        written("https://a.example/?x=1&y=2", "Say \"hi\" 'there'", F::html),
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Say &quot;hi&quot; 'there'</title>"
        "<meta http-equiv=\"refresh\" content=\"0; url=https://a.example/?x=1&amp;y=2\"></head><body><a "
        "href=\"https://a.example/?x=1&amp;y=2\">https://a.example/?x=1&amp;y=2</a></body></html>\n");
    EXPECT_EQ(written("https://a.example", "t", F::txt), "https://a.example\n");
    // This format ends its lines with CR LF, while the desktop entry below uses a bare LF.
    EXPECT_EQ(written("https://a.example", "t", F::urlShortcut),
              "[InternetShortcut]\r\nURL=https://a.example\r\n");
    EXPECT_EQ(written("https://a.example", "Notes", F::desktopEntry),
              "[Desktop Entry]\nType=Link\nName=Notes\nURL=https://a.example\n");
    // An empty address isn't refused here: the file holds just its line end.
    EXPECT_EQ(written("", "Notes", F::txt), "\n");
    // The bytes aren't compared. Reading the file back must return the address with its ampersand
    // unescaped.
    const std::string webloc = written("https://a.example/?a&b", "t", F::webloc);
    EXPECT_EQ(Shortcut::link(temporary.write("back.webloc", webloc)), "https://a.example/?a&b");
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { written("x", "t", F::pdf); }),
              "PDF isn't a shortcut format.");
}

TEST_F(ShortcutTests, TitlesCantAddKeys) {
    // The line break turns into a space, so "Exec=evil" stays part of the Name value. The
    // backslash is doubled, because a desktop entry treats a single one as the start of an escape.
    EXPECT_EQ(written("https://a.example", "Line\nExec=evil\\x", F::desktopEntry),
              "[Desktop Entry]\nType=Link\nName=Line Exec=evil\\\\x\nURL=https://a.example\n");
    EXPECT_EQ(written("https://a.example", "a\r\nb", F::html).find("\r"), std::string::npos);
}

TEST_F(ShortcutTests, OutsideReadersAcceptTheFiles) {
    // The validator is optional, so on a machine without it this half checks nothing and the test
    // still passes.
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        const fs::path desktop = temporary / "link.desktop";
        Shortcut::write("https://a.example/path?q=1", "Notes\nExec=x", F::desktopEntry, desktop);
        const auto result = TestSupport::capture({"/usr/bin/desktop-file-validate", desktop.string()});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
    }
    if (fs::exists("/usr/bin/python3")) {
        const fs::path webloc = temporary / "link.webloc";
        // The address mixes a letter outside ASCII with an ampersand, two things that a wrong
        // string encoding or wrong escaping would change. plistlib finds out by itself which kind
        // of property list it was given.
        Shortcut::write("https://a.example/é?a&b", "t", F::webloc, webloc);
        const auto result = TestSupport::capture(
            {"/usr/bin/python3", "-c",
             "import plistlib,sys; sys.stdout.write(plistlib.load(open(sys.argv[1],'rb'))['URL'])",
             webloc.string()});
        EXPECT_EQ(result.out, "https://a.example/é?a&b");
    }
}

} // namespace ShortcutTestsFile
