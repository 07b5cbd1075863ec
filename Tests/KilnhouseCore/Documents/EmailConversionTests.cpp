/*
 * Checks how an email becomes an HTML page, a text file or a zip of its attachments. The page
 * tests build a message in memory and look at pieces of the generated HTML; the first of them
 * keeps changing one message, so its steps build on each other. The fixture test writes .eml files
 * to a temporary folder and runs the whole conversion, with a BakeError returned as its sentence.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "KilnhouseCore/Documents/Email.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/AttributedText.h"
#include "Platform/Regex.h"
#include "TestSupport.h"

namespace EmailConversionTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view opening = "<html><head><meta charset=\"utf-8\"></head><body><p>";

// The header names are in lower case and the subject is still encoded, so the page has to supply
// the labels and decode the value itself: =C3=A9 is the UTF-8 form of é.
Email::Message sample() {
    Email::Message message;
    message.headers = {{"from", "Ann & Bo <a@b>"}, {"to", "\"Cy\" <c@d>"}, {"subject", "=?utf-8?Q?caf=C3=A9?="}};
    message.text = "1 < 2";
    return message;
}

// Returns the text after the first "from" up to the next "to". If "from" is absent the result is
// "(missing)", which makes a comparison fail with a readable value; if "to" is absent the rest of
// the text is returned.
std::string between(const std::string& text, std::string_view from, std::string_view to) {
    const auto start = text.find(from);
    if (start == std::string::npos)
        return "(missing)";
    // Searching starts behind the opening piece, so an earlier occurrence of the closing piece, or
    // one inside the opening, is ignored.
    const auto end = text.find(to, start + from.size());
    return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
}

} // namespace

TEST(EmailPage, RowsBodyAndAttachmentNames) {
    auto message = sample();
    std::string page = Email::page(message);
    EXPECT_TRUE(page.starts_with(opening));
    EXPECT_EQ(between(page, opening, "</p><hr>"),
              "<b>From:</b> Ann &amp; Bo &lt;a@b&gt;<br>\n<b>To:</b> &quot;Cy&quot; &lt;c@d&gt;<br>\n"
              "<b>Subject:</b> café");
    // The plain text is escaped and keeps its line breaks through the preformatted block.
    EXPECT_NE(page.find("<pre style=\"white-space: pre-wrap; font: 12px system-ui, sans-serif\">1 &lt; 2</pre>"),
              std::string::npos);
    EXPECT_EQ(page.find("Attachments:"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</pre></body></html>"));

    // An empty subject keeps its row; an HTML body wins over the text; attachments are listed
    // twenty at most.
    message.headers = {{"subject", ""}, {"date", "Tue, 5 Mar 2024"}};
    message.html = "<p>html body</p>";
    // Five names more than the page lists. The first contains markup characters, to check that
    // file names are escaped too.
    for (int i = 1; i <= 25; ++i)
        message.attachments.push_back(
            {"file" + std::to_string(i) + (i == 1 ? "&<>\".txt" : ".txt"), Email::Bytes("x")});
    page = Email::page(message);
    // The message has the subject first, yet the page shows the date above it: the order of the
    // rows doesn't follow the message.
    EXPECT_EQ(between(page, opening, "</p><hr>"), "<b>Date:</b> Tue, 5 Mar 2024<br>\n<b>Subject:</b> ");
    EXPECT_NE(page.find("<p>html body</p>"), std::string::npos);
    EXPECT_EQ(page.find("1 &lt; 2"), std::string::npos);
    const std::string names = between(page, "<hr><p><b>Attachments:</b> ", "</p>");
    EXPECT_TRUE(names.starts_with("file1&amp;&lt;&gt;&quot;.txt, file2.txt, ")) << names;
    // The twentieth name is followed by an ellipsis that stands for the remaining five.
    EXPECT_TRUE(names.ends_with("file19.txt, file20.txt, \u2026")) << names;

    // Attachments only: an empty preformatted block.
    message.html.reset();
    message.text.reset();
    EXPECT_NE(Email::page(message).find("sans-serif\"></pre><hr><p><b>Attachments:"), std::string::npos);
}

TEST(EmailPage, WrittenPagesCarryNoEventHandlers) {
    Email::Message message;
    // The handlers come unquoted, in upper case with spaces around the equals sign, in single
    // quotes, straight after a slash, and on an element nested in an svg. The title holds
    // "on=fine" as ordinary text, which must survive.
    message.html = "<img src=x onerror=alert(1)><a href=\"#\" ONCLICK = \"steal()\">k</a>"
                   "<p onmouseover='y' title=\"on=fine\">t</p><body/onload=go()><svg><g onfocusin=z>";
    const std::string page = Email::page(message);
    // Attribute values are written in double quotes: what looks like a handler inside one is text.
    const Platform::Regex quoted(R"("[^"]*")");
    // Quoted values are emptied before the search, otherwise the title's "on=fine" could be
    // mistaken for a handler.
    const std::string tags = quoted.replaceAll(page, "\"\"");
    // A handler is a name starting with "on" after a space, slash or quote and followed by an
    // equals sign, in either case of letters.
    const Platform::Regex handler(R"([\s/"']on[a-z-]*\s*=)", Platform::Regex::caseInsensitive);
    EXPECT_FALSE(handler.search(tags)) << page;
    EXPECT_NE(page.find(">k</a>"), std::string::npos);
    EXPECT_NE(page.find("title=\"on=fine\""), std::string::npos) << page;
}

class EmailConvert : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    TestSupport::TemporaryFolder folder;

    ConversionContext context() const {
        ConversionContext context;
        context.work = folder / "work";
        context.job = std::make_shared<BakeJob>();
        fs::create_directories(context.work);
        return context;
    }
    // Nothing is removed beforehand and an existing output is refused, so each call needs an
    // output path of its own.
    std::string convert(const fs::path& source, const fs::path& output, OutputFormat format) {
        return TestSupport::sentenceOf<BakeError>(
            [&] { Email::convert(SourceInfo(source), output, format, context()); });
    }
};

TEST_F(EmailConvert, PagesAndArchives) {
    // In an encoded subject an underscore stands for a space, so this one reads "Quarterly café".
    std::string eml = "Subject: =?utf-8?Q?Quarterly_caf=C3=A9?=\r\nFrom: ann@example.com\r\n"
                      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nThe body text.\r\nSecond line.\r\n";
    // Gives 25 attachments: two named same.txt, then f2.bin to f24.bin. Each holds its own number,
    // so the two with the same name can be told apart.
    for (int i = 0; i < 25; ++i)
        eml += "--b\r\nContent-Disposition: attachment; filename=" + std::string(i < 2 ? "same.txt" : "f" + std::to_string(i) + ".bin") +
               "\r\n\r\ncontent " + std::to_string(i) + "\r\n";
    eml += "--b--\r\n";
    const fs::path source = folder.write("report.eml", eml);

    const fs::path html = folder / "out.html";
    EXPECT_EQ(convert(source, html, OutputFormat::html), "(no error)");
    const std::string page = TestSupport::readFile(html);
    EXPECT_TRUE(page.starts_with(opening));
    EXPECT_NE(page.find("<b>Subject:</b> Quarterly café"), std::string::npos);
    // Never over an existing file: the file system's own error.
    EXPECT_THROW(Email::convert(SourceInfo(source), html, OutputFormat::html, context()), fs::filesystem_error);

    const fs::path text = folder / "out.txt";
    EXPECT_EQ(convert(source, text, OutputFormat::txt), "(no error)");
    const std::string plain = TestSupport::readFile(text);
    EXPECT_NE(plain.find("The body text.\nSecond line.\n"), std::string::npos) << plain; // one break per line end
    EXPECT_NE(plain.find("Quarterly café"), std::string::npos) << plain;

    const fs::path zip = folder / "out.zip";
    EXPECT_EQ(convert(source, zip, OutputFormat::zip), "(no error)");
    if (TestSupport::hasProgram("/usr/bin/unzip")) {
        // This listing has one name per line, so the newlines count the members: all 25 are there,
        // and the page's limit of twenty names doesn't apply to the archive.
        const std::string names = TestSupport::capture({"/usr/bin/unzip", "-Z1", zip.string()}).out;
        EXPECT_NE(names.find("same.txt\n"), std::string::npos) << names;
        EXPECT_NE(names.find("same-2.txt\n"), std::string::npos) << names;
        EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 25);
        // The second same.txt is renamed, not dropped or merged. Its content has no line end,
        // because the line break before a boundary belongs to the boundary.
        EXPECT_EQ(TestSupport::capture({"/usr/bin/unzip", "-p", zip.string(), "same-2.txt"}).out, "content 1");
    }

    const fs::path plainOnly = folder.write("plain.eml", "Subject: none attached\r\n\r\nhello");
    EXPECT_EQ(convert(plainOnly, folder / "none.zip", OutputFormat::zip), "This email has no attachments.");
    // The refusal must not leave an empty archive behind.
    EXPECT_FALSE(fs::exists(folder / "none.zip"));
    // The only part is an image, so there is neither text nor HTML to show, and the sentence names
    // the file.
    EXPECT_EQ(convert(folder.write("empty.eml", "Content-Type: image/png\r\n\r\nx"), folder / "e.txt", OutputFormat::txt),
              "empty.eml has no readable message.");
}

} // namespace EmailConversionTestsFile
