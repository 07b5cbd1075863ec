#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

using namespace KilnhouseCore;
using Platform::AttributedText;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

const std::string tinyPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x03\x08\x02\x00"
    "\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xfc\xcf\x80\x00\x4c\x0c\xb8\x38\x00\x26"
    "\x76\x01\x05\xe4\xf3\xb8\xd5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

class DocumentWriter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    TemporaryFolder folder;

    ConversionContext context() const {
        ConversionContext context;
        context.work = folder / "work";
        context.job = std::make_shared<BakeJob>();
        fs::create_directories(context.work);
        return context;
    }

    std::string convert(const std::string& name, std::string_view bytes, OutputFormat format,
                        const std::optional<std::string>& problem = std::nullopt) {
        SourceInfo source(folder.write(name, bytes));
        source.family = FileFamily::document;
        source.problem = problem;
        return TestSupport::sentenceOf<BakeError>(
            [&] { DocumentConverter::convert(source, folder / ("out." + std::string(format.fileExtension())), format, context()); });
    }
};

TEST_F(DocumentWriter, PlainTextKeepsCharactersAndBreaksLines) {
    AttributedText text;
    text.appendText("caf\xC3\xA9\xC2\xA0" "a\xE2\x80\xA8" "b");
    text.appendPicture({.bytes = tinyPNG});
    text.beginParagraph();
    text.appendText("next");
    DocumentConverter::write(text, OutputFormat::txt, folder / "a.txt", "a", nullptr);
    EXPECT_EQ(TestSupport::readFile(folder / "a.txt"), "caf\xC3\xA9\xC2\xA0" "a\nb\xEF\xBF\xBC\nnext");
}

TEST_F(DocumentWriter, ExistingFilesAreLeftAloneAndOtherFormatsRefused) {
    AttributedText text;
    text.appendText("new");
    for (OutputFormat format : {OutputFormat::txt, OutputFormat::html, OutputFormat::rtf, OutputFormat::odt}) {
        SCOPED_TRACE(format.rawValue());
        const auto file = folder.write("taken." + std::string(format.fileExtension()), "old");
        EXPECT_THROW(DocumentConverter::write(text, format, file, "t", nullptr), std::exception);
        EXPECT_EQ(TestSupport::readFile(file), "old");
    }
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>(
                  [&] { DocumentConverter::write(text, OutputFormat::jpeg, folder / "x.jpg", "t", nullptr); }),
              "JPEG isn't a document format.");
}

TEST_F(DocumentWriter, HTMLCarriesTheTitle) {
    AttributedText text;
    text.appendText("body");
    DocumentConverter::write(text, OutputFormat::html, folder / "page.html", "page & co", nullptr);
    const auto html = TestSupport::readFile(folder / "page.html");
    EXPECT_NE(html.find("<title>page &amp; co</title>"), std::string::npos) << html;
    EXPECT_EQ(AttributedText::fromHTML(html, {}, true).plainText(), "body");
}

TEST_F(DocumentWriter, HubSentences) {
    const std::string corrupt = "{\\rtf1 " + std::string(1000, '{');
    const struct {
        std::string name, bytes;
        OutputFormat format;
        std::optional<std::string> problem;
        std::string sentence;
    } cases[] = {
        {"p.rtf", "{\\rtf1 x}", OutputFormat::txt, "p.rtf is damaged.", "p.rtf is damaged."},
        {"empty.txt", "", OutputFormat::pdf, std::nullopt, "empty.txt is empty."},
        {"blank.rtf", "{\\rtf1 }", OutputFormat::txt, std::nullopt, "blank.rtf is empty."},
        {"bad.rtf", corrupt, OutputFormat::txt, std::nullopt, "bad.rtf couldn't be read as a document."},
        {"fake.rtf", "not rtf", OutputFormat::txt, std::nullopt, "fake.rtf couldn't be read as a document."},
        {"a.docx", "PK", OutputFormat::txt, std::nullopt, "a.docx can't be converted to Plain Text yet."},
        {"a.txt", "x", OutputFormat::md, std::nullopt, "a.txt can't be converted to Markdown yet."},
        {"ok.rtf", "{\\rtf1 fine}", OutputFormat::txt, std::nullopt, "(no error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "out.txt");
        EXPECT_EQ(convert(c.name, c.bytes, c.format, c.problem), c.sentence);
    }
    EXPECT_EQ(TestSupport::readFile(folder / "out.txt"), "fine");
}

TEST_F(DocumentWriter, PlainSourcesByNameAndExtension) {
    const struct {
        std::string name;
        bool monospace;
        double size;
    } cases[] = {{"README", false, 12}, {"notes.txt", false, 12}, {"run.log", false, 12},
                 {"Makefile", true, 11}, {"main.cpp", true, 11}, {"data.xyz", true, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = DocumentConverter::read(folder.write(c.name, "line one\nline two"), context());
        const auto blocks = text.blocks();
        ASSERT_EQ(blocks.size(), 2u);
        const auto& style = blocks[1].paragraph.runs.at(0).style;
        EXPECT_EQ(style.monospace, c.monospace);
        EXPECT_EQ(style.pointSize, c.size);
    }
}

TEST_F(DocumentWriter, OpenDocumentPackage) {
    AttributedText text;
    text.beginParagraph({.headingLevel = 1});
    text.appendText("Heading", {.pointSize = 24, .bold = true});
    text.beginParagraph();
    text.appendText("two  spaces and\ttab", {.italic = true, .colour = 0x112233});
    for (const auto& [item, kind, level] :
         {std::tuple{"b1", Platform::ListKind::bulleted, 1}, {"n1", Platform::ListKind::numbered, 2},
          {"b2", Platform::ListKind::bulleted, 1}}) {
        text.beginParagraph({.list = kind, .listLevel = level, .listId = level});
        text.appendText(item);
    }
    text.beginTable();
    text.beginRow();
    text.beginCell(2);
    text.appendText("wide");
    text.beginRow();
    text.beginCell();
    text.appendText("left");
    text.beginCell();
    text.appendPicture({.bytes = tinyPNG, .width = 30, .height = 22.5});
    text.endTable();
    const auto file = folder / "doc.odt";
    DocumentConverter::write(text, OutputFormat::odt, file, "Title <&>", nullptr);

    const auto bytes = TestSupport::readFile(file);
    // The mimetype comes first, stored, where readers look for it.
    EXPECT_EQ(bytes.substr(30, 8), "mimetype");
    EXPECT_EQ(bytes.substr(38, 39), "application/vnd.oasis.opendocument.text");
    EXPECT_EQ(bytes[8], 0);
    if (TestSupport::hasProgram("unzip"))
        EXPECT_TRUE(TestSupport::run({"unzip", "-tq", file.string()}));
    if (TestSupport::hasProgram("xmllint"))
        for (const char* member : {"content.xml", "meta.xml", "META-INF/manifest.xml"})
            EXPECT_TRUE(TestSupport::run(
                {"sh", "-c", "unzip -p \"$1\" \"$2\" | xmllint --noout -", "sh", file.string(), member}))
                << member;
    if (!TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP();
    const auto report = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from odf.opendocument import load\n"
         "from odf import text, table, draw, dc, teletype\n"
         "d=load(sys.argv[1])\n"
         "print('title', teletype.extractText(d.meta.getElementsByType(dc.Title)[0]))\n"
         "for h in d.getElementsByType(text.H): print('h', h.getAttribute('outlinelevel'), teletype.extractText(h))\n"
         "print('lists', len(d.getElementsByType(text.List)), 'items', len(d.getElementsByType(text.ListItem)))\n"
         "for p in d.getElementsByType(text.P): print('p', repr(teletype.extractText(p)))\n"
         "for c in d.getElementsByType(table.TableCell): print('cell', c.getAttribute('numbercolumnsspanned'))\n"
         "print('covered', len(d.getElementsByType(table.CoveredTableCell)))\n"
         "print('images', [i.getAttribute('href') for i in d.getElementsByType(draw.Image)])\n",
         file.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    for (const char* expected : {"title Title <&>", "h 1 Heading", "lists 2 items 3", "p 'two  spaces and\\ttab'",
                                 "cell 2", "covered 1", "images ['Pictures/1.png']"})
        EXPECT_NE(report.out.find(expected), std::string::npos) << expected << " in " << report.out;
}

} // namespace
