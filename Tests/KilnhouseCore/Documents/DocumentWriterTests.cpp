/*
 * Checks that text built by hand or read from RTF, plain and code files is written correctly as
 * text, HTML, RTF, OpenDocument and Word 97, and that failures come back as exact sentences. Most
 * tests write through DocumentConverter into a temporary folder of their own, then compare bytes
 * or hand the file to outside tools. The fixture's convert covers the whole path from source bytes
 * to output and turns a BakeError into its sentence. Word 97 goes through a fake office suite,
 * which has to be installed before the conversion and stay installed until its recorded runs are
 * checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DocumentTestSupport.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "Platform/AttributedText.h"
#include "TestSupport.h"

namespace DocumentWriterTestsFile {

using namespace KilnhouseCore;
using Platform::AttributedText;
using TestSupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// A const reference works whether the helper returns a reference or a value, because a returned
// temporary would live as long as this name.
const std::string& tinyPNG = TestSupport::tinyPNG();

// Headings, styles, both list kinds nested, a table with a span and a picture.
AttributedText richText() {
    // Built by calls in reading order: a begin call opens a paragraph, row or cell, and the
    // following append calls fill it. Rows and cells have no end call; only the table is closed.
    // The OpenDocument tests rely on the exact contents, so a change here changes the counts they
    // expect.
    AttributedText text;
    text.beginParagraph({.headingLevel = 1});
    text.appendText("Heading", {.pointSize = 24, .bold = true});
    text.beginParagraph();
    text.appendText("two  spaces and\ttab", {.italic = true, .colour = 0x112233});
    // The level doubles as the list id, so b1 and b2 share list 1 while n1 sits one step deeper in
    // list 2. The OpenDocument test sees this as 2 lists with 3 items.
    for (const auto& [item, kind, level] : {std::tuple{"b1", Platform::ListKind::bulleted, 1},
                                            {"n1", Platform::ListKind::numbered, 2},
                                            {"b2", Platform::ListKind::bulleted, 1}}) {
        text.beginParagraph({.list = kind, .listLevel = level, .listId = level});
        text.appendText(item);
    }
    // Two columns: the first row is one cell spanning both, the second has two single cells. The
    // span accounts for "cell 2" and "covered 1" in the OpenDocument report.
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
    return text;
}

// Stands in for the office suite: notes each run as "source kind format target", then writes a Word XML
// document holding "from the suite" or fails.
struct FakeSuite : OfficePDFServices {
    // Only officeAvailable reports this; officeConvert never looks at it. A fake that is both
    // unavailable and failing therefore still records a run before it throws.
    bool available = true;
    bool fails = false;
    std::vector<std::string> runs;
    // Writes docx content whatever format is asked for, so a target named .doc can be checked for
    // its existence but not for real Word 97 bytes.
    void officeConvert(const Path& source, OfficeEngine::Kind kind, OutputFormat format, const Path& target,
                       const ConversionContext&) override {
        // Noted before the failure check, so failed runs are recorded too. Only file names are
        // kept, not folders, which makes the entry the same on each run, such as "old.doc text
        // docx document.docx".
        runs.push_back(source.filename().string() + " " + std::string(OfficeEngine::rawValue(kind)) + " " +
                       std::string(format.fileExtension()) + " " + target.filename().string());
        if (fails)
            throw BakeError::document("The suite stopped.");
        AttributedText text;
        text.appendText("from the suite");
        DocumentConverter::write(text, OutputFormat::docx, target, "t", nullptr);
    }
    bool officeAvailable() override { return available; }
};

// Installs a fake suite for one test and puts the default back, whatever the test does.
struct InstalledSuite {
    // Services takes over the fake, so this reference is how a test still reaches its switches and
    // its list of runs. Use it only while the fake is installed.
    FakeSuite& suite;
    // The member is bound to *fake before the body moves the pointer away; after the move fake is
    // null and could no longer be dereferenced.
    explicit InstalledSuite(std::unique_ptr<FakeSuite> fake = std::make_unique<FakeSuite>()) : suite(*fake) {
        Services::install(std::move(fake));
    }
    ~InstalledSuite() { Services::install(std::unique_ptr<OfficePDFServices>{}); }
    // A copy would put the default back when it is destroyed, while the first object's test still
    // needs the fake.
    InstalledSuite(const InstalledSuite&) = delete;
    InstalledSuite& operator=(const InstalledSuite&) = delete;
};

// GoogleTest builds a new fixture object for each test, so each starts with its own folder and
// file names can repeat between tests.
class DocumentWriter : public ::testing::Test {
  protected:
    // Runs once, before the first test of this fixture, and not again for each test.
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    TemporaryFolder folder;

    // Each call makes a new job but points to the same work folder. create_directories accepts a
    // folder that already exists, so a test can call this as often as it likes, as the worker
    // threads do.
    ConversionContext context() const {
        ConversionContext context;
        context.work = folder / "work";
        context.job = std::make_shared<BakeJob>();
        fs::create_directories(context.work);
        return context;
    }

    // Returns the sentence of the BakeError, or "(no error)" when the conversion succeeds. The
    // output is always out plus the format's extension, and existing files are refused, so a test
    // converting twice to one format must remove the earlier output first.
    std::string convert(const std::string& name, std::string_view bytes, OutputFormat format,
                        const std::optional<std::string>& problem = std::nullopt) {
        SourceInfo source(folder.write(name, bytes));
        // Set by hand, so the case runs as a document whatever family the name or the bytes would
        // suggest.
        source.family = FileFamily::document;
        source.problem = problem;
        return TestSupport::sentenceOf<BakeError>([&] {
            DocumentConverter::convert(source, folder / ("out." + std::string(format.fileExtension())),
                                       format, context());
        });
    }
};

TEST_F(DocumentWriter, PlainTextKeepsCharactersAndBreaksLines) {
    AttributedText text;
    // The literal is split because a hex escape takes in every hex digit that follows: \xA0
    // directly before the letter a would be read as one longer escape, and \xA8 before b likewise.
    text.appendText("caf\xC3\xA9\xC2\xA0"
                    "a\xE2\x80\xA8"
                    "b");
    text.appendPicture({.bytes = tinyPNG});
    text.beginParagraph();
    text.appendText("next");
    DocumentConverter::write(text, OutputFormat::txt, folder / "a.txt", "a", nullptr);
    // The accented letter and the no-break space pass unchanged, the line separator U+2028 becomes
    // a newline, and the picture leaves the object replacement character U+FFFC. Paragraphs are
    // separated by one newline, with none after the last.
    EXPECT_EQ(TestSupport::readFile(folder / "a.txt"), "caf\xC3\xA9\xC2\xA0"
                                                       "a\nb\xEF\xBF\xBC\nnext");
}

TEST_F(DocumentWriter, ExistingFilesAreLeftAloneAndOtherFormatsRefused) {
    AttributedText text;
    text.appendText("new");
    for (OutputFormat format :
         {OutputFormat::txt, OutputFormat::html, OutputFormat::rtf, OutputFormat::odt}) {
        SCOPED_TRACE(format.rawValue());
        const auto file = folder.write("taken." + std::string(format.fileExtension()), "old");
        // Any standard exception passes here; the comparison that follows is what shows the old
        // content survived.
        EXPECT_THROW(DocumentConverter::write(text, format, file, "t", nullptr), std::exception);
        EXPECT_EQ(TestSupport::readFile(file), "old");
    }
    // Unlike an existing file, an unsuitable format is reported as a BakeError, with a sentence
    // that names the format.
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  DocumentConverter::write(text, OutputFormat::jpeg, folder / "x.jpg", "t", nullptr);
              }),
              "JPEG isn't a document format.");
}

TEST_F(DocumentWriter, HTMLCarriesTheTitle) {
    AttributedText text;
    text.appendText("body");
    DocumentConverter::write(text, OutputFormat::html, folder / "page.html", "page & co", nullptr);
    const auto html = TestSupport::readFile(folder / "page.html");
    // The ampersand must be escaped in the head, or the title would not be valid markup.
    EXPECT_NE(html.find("<title>page &amp; co</title>"), std::string::npos) << html;
    // Reading the page back gives the body alone, so the title must not leak into the text.
    EXPECT_EQ(AttributedText::fromHTML(html, {}).plainText(), "body");
}

TEST_F(DocumentWriter, HubSentences) {
    // A thousand groups opened and never closed: it starts like RTF but can't be parsed to an end.
    const std::string corrupt = "{\\rtf1 " + std::string(1000, '{');
    // The first case is readable RTF, yet the problem already noted on the source is what comes
    // back. A file of zero bytes and an RTF without any text both count as empty, while content
    // that doesn't match its extension counts as unreadable.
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
        {"a.docx", "PK", OutputFormat::txt, std::nullopt, "a.docx couldn't be read as a document."},
        {"ok.rtf", "{\\rtf1 fine}", OutputFormat::txt, std::nullopt, "(no error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All but one of the cases write to out.txt, and an output left by an earlier case would
        // be refused. Removing a file that doesn't exist is no error.
        fs::remove(folder / "out.txt");
        EXPECT_EQ(convert(c.name, c.bytes, c.format, c.problem), c.sentence);
    }
    // Only the last case succeeds, so this is its output; putting a case after it would remove the
    // file.
    EXPECT_EQ(TestSupport::readFile(folder / "out.txt"), "fine");
}

// Word 97 is read and written by the office suite. A suite that fails on the document blames the
// document; a suite that isn't there says so itself.
TEST_F(DocumentWriter, Word97GoesThroughTheOfficeSuite) {
    const struct {
        bool available, fails;
        std::string sentence;
    } cases[] = {
        {true, false, "(no error)"},
        {true, true, "old.doc couldn't be read as a document."},
        {false, true, "The suite stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        // A new fake for each case starts with an empty list of runs. It is declared inside the
        // loop so that the default comes back before the next case installs its own.
        const InstalledSuite installed;
        installed.suite.available = c.available;
        installed.suite.fails = c.fails;
        fs::remove(folder / "out.txt");
        // The bytes are no Word document, which doesn't matter because the fake never opens its
        // source.
        EXPECT_EQ(convert("old.doc", "read by the suite alone", OutputFormat::txt), c.sentence);
        // Reading takes one run: the suite turns the .doc into document.docx, and the converter
        // reads that to write the text. The entry is the same in all three cases, since even the
        // unavailable suite is asked once.
        EXPECT_EQ(installed.suite.runs, std::vector<std::string>{"old.doc text docx document.docx"});
        if (!c.fails) {
            EXPECT_EQ(TestSupport::readFile(folder / "out.txt"), "from the suite");
        }
    }

    // Now the other direction, with both switches at their defaults.
    const InstalledSuite installed;
    AttributedText text;
    text.appendText("letter");
    DocumentConverter::write(text, OutputFormat::doc, folder / "letter.doc", "t", nullptr);
    // Writing is the reverse of reading: the converter first writes letter.docx itself, then has
    // the suite turn it into the .doc.
    EXPECT_EQ(installed.suite.runs, std::vector<std::string>{"letter.docx text doc letter.doc"});
    EXPECT_TRUE(fs::exists(folder / "letter.doc"));
    // The scratch folder beside the output goes with the run.
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".word97-", 0), 0u) << entry.path();
}

TEST_F(DocumentWriter, PlainSourcesByNameAndExtension) {
    // Prose is proportional at 12 points, code is monospaced at 10, and an unknown extension is
    // monospaced at 11 but uncoloured. Size 10 thus doubles as the mark of code in the colour
    // check; a new row for code must keep that size or the check must change.
    const struct {
        std::string name;
        bool monospace;
        double size;
    } cases[] = {{"README", false, 12},  {"notes.txt", false, 12}, {"run.log", false, 12},
                 {"Makefile", true, 10}, {"main.cpp", true, 10},   {"data.xyz", true, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = DocumentConverter::read(folder.write(c.name, "line one\nline two"), context());
        const auto blocks = text.blocks();
        // Each source line becomes a block of its own. The test stops here on another count,
        // because blocks[1] is read next.
        ASSERT_EQ(blocks.size(), 2u);
        // Looks at the second line, so the style has to reach beyond the first. at() throws on a
        // line without runs instead of reading past the end.
        const auto& style = blocks[1].paragraph.runs.at(0).style;
        EXPECT_EQ(style.monospace, c.monospace);
        EXPECT_EQ(style.pointSize, c.size);
        // Only code is coloured.
        EXPECT_EQ(style.colour.has_value(), c.size == 10);
    }
}

TEST_F(DocumentWriter, CodeIsColouredByRole) {
    // A hash comment in a Makefile, keywords, strings and C comments in C++.
    const auto runsOf = [&](const std::string& name, const std::string& source) {
        // Joins the runs of all blocks into one list in reading order, so a test can index runs
        // without caring which line they came from.
        std::vector<Platform::Run> runs;
        for (const auto& block : DocumentConverter::read(folder.write(name, source), context()).blocks())
            runs.insert(runs.end(), block.paragraph.runs.begin(), block.paragraph.runs.end());
        return runs;
    };
    const auto make = runsOf("Makefile", "all: # build\n");
    // The two runs are the text up to the hash and the comment. The final newline adds none.
    ASSERT_EQ(make.size(), 2u);
    EXPECT_EQ(make[1].text, "# build");
    EXPECT_TRUE(make[1].style.italic);
    EXPECT_NE(make[0].style.colour, make[1].style.colour);

    const auto code = runsOf("main.cpp", "return \"x\"; // done");
    // Keyed by the run's text, so two runs with the same text would share one entry. A run without
    // a colour is stored as 0.
    std::map<std::string, std::uint32_t> colours;
    for (const Platform::Run& run : code)
        colours[run.text] = run.style.colour.value_or(0);
    // Needed before the lookups below: operator[] on a missing key would quietly add it with
    // colour 0, and the comparisons could then pass for the wrong reason.
    ASSERT_TRUE(colours.contains("return") && colours.contains("\"x\"") && colours.contains("// done"));
    EXPECT_NE(colours["return"], colours["\"x\""]);
    EXPECT_NE(colours["return"], colours["// done"]);
    EXPECT_EQ(code.back().style.italic, true);
}

TEST_F(DocumentWriter, OpenDocumentPackage) {
    const AttributedText text = richText();
    const auto file = folder / "doc.odt";
    DocumentConverter::write(text, OutputFormat::odt, file, "Title <&>", nullptr);

    const auto bytes = TestSupport::readFile(file);
    // The mimetype comes first, stored, where readers look for it.
    EXPECT_EQ(bytes.substr(30, 8), "mimetype");
    // A zip entry starts with a 30-byte header followed by its name. The 8 characters of
    // "mimetype" fill bytes 30 to 37, so the 39-character type starts at 38 only if there is no
    // extra field between them.
    EXPECT_EQ(bytes.substr(38, 39), "application/vnd.oasis.opendocument.text");
    // Low byte of the compression method in the first entry's header; 0 means stored.
    EXPECT_EQ(bytes[8], 0);
    if (TestSupport::hasProgram("unzip")) {
        EXPECT_TRUE(TestSupport::run({"unzip", "-tq", file.string()}));
    }
    if (TestSupport::hasProgram("xmllint")) {
        // The path and member are passed as $1 and $2 instead of being pasted into the command, so
        // no character in them needs quoting. The extra "sh" fills $0. The pipeline's status is
        // that of xmllint, its last command.
        for (const char* member : {"content.xml", "meta.xml", "META-INF/manifest.xml"})
            EXPECT_TRUE(TestSupport::run(
                {"sh", "-c", "unzip -p \"$1\" \"$2\" | xmllint --noout -", "sh", file.string(), member}))
                << member;
    }
    // The checks above have already run by now; only the reading by odfpy is skipped.
    if (!TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP();
    // The script prints one labelled fact per line, and the test then looks for each expected
    // line. Text goes through repr, so the tab appears as a backslash and a t, which is why the
    // expected string holds a doubled backslash.
    const auto report = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from odf.opendocument import load\n"
         "from odf import text, table, draw, dc, teletype\n"
         "d=load(sys.argv[1])\n"
         "print('title', teletype.extractText(d.meta.getElementsByType(dc.Title)[0]))\n"
         "for h in d.getElementsByType(text.H): print('h', h.getAttribute('outlinelevel'), "
         "teletype.extractText(h))\n"
         "print('lists', len(d.getElementsByType(text.List)), 'items', "
         "len(d.getElementsByType(text.ListItem)))\n"
         "for p in d.getElementsByType(text.P): print('p', repr(teletype.extractText(p)))\n"
         "for c in d.getElementsByType(table.TableCell): print('cell', "
         "c.getAttribute('numbercolumnsspanned'))\n"
         "print('covered', len(d.getElementsByType(table.CoveredTableCell)))\n"
         "print('images', [i.getAttribute('href') for i in d.getElementsByType(draw.Image)])\n"
         // LibreOffice refuses a package with a member the manifest doesn't list.
         "import zipfile,re\n"
         "z=zipfile.ZipFile(sys.argv[1])\n"
         "listed=set(re.findall('full-path=\"([^\"]+)\"', z.read('META-INF/manifest.xml').decode()))\n"
         "print('unlisted', sorted(n for n in z.namelist() if n not in listed and n not in ('mimetype', "
         "'META-INF/manifest.xml')))\n",
         file.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    // Each entry is searched for as a substring, so the order of the report is not checked.
    // "unlisted []" means that each member but the mimetype and the manifest itself is named in
    // the manifest.
    for (const char* expected :
         {"title Title <&>", "h 1 Heading", "lists 2 items 3", "p 'two  spaces and\\ttab'", "cell 2",
          "covered 1", "images ['Pictures/1.png']", "unlisted []"})
        EXPECT_NE(report.out.find(expected), std::string::npos) << expected << " in " << report.out;
}

TEST_F(DocumentWriter, LibreOfficeReadsOurOpenDocument) {
    if (!TestSupport::hasProgram("soffice") || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "LibreOffice is missing";
    const auto file = folder / "ours.odt";
    DocumentConverter::write(richText(), OutputFormat::odt, file, "Our title", nullptr);
    // The profile path lies in the test's own folder. The result takes the source's name with the
    // new extension, so ours.odt gives the ours.docx read below.
    ASSERT_TRUE(TestSupport::run({"soffice", TestSupport::officeProfile(folder / "profile"),
                                  "--headless", "--convert-to", "docx", "--outdir", folder.path().string(),
                                  file.string()}));
    // The last value on each paragraph line tells whether the paragraph carries numbering, so 'b1'
    // True shows that the item is still a real list entry after the round trip.
    const auto report = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         // python-docx misses the core properties of LibreOffice's packages; the title is read directly.
         "import docx,sys,zipfile,re\n"
         "d=docx.Document(sys.argv[1])\n"
         "core=zipfile.ZipFile(sys.argv[1]).read('docProps/core.xml').decode()\n"
         "print('title', re.search('<dc:title>([^<]*)', core).group(1))\n"
         "for p in d.paragraphs:\n"
         "  if p.text: print('para', p.style.name, repr(p.text), p._p.pPr is not None and p._p.pPr.numPr is "
         "not None)\n"
         "for t in d.tables: print('table', len(t.rows), [c.text for c in t.rows[1].cells])\n"
         "print('pictures', len(d.inline_shapes))\n",
         (folder / "ours.docx").string()});
    ASSERT_EQ(report.status, 0) << report.err;
    // The second table row is ['left', ''] because its other cell holds only the picture, which
    // has no text and is counted under pictures instead.
    for (const char* expected : {"title Our title", "para Heading 1 'Heading'", "'two  spaces and\\ttab'",
                                 "'b1' True", "'n1' True", "'b2' True", "table 2 ['left', '']", "pictures 1"})
        EXPECT_NE(report.out.find(expected), std::string::npos) << expected << " in " << report.out;
}

// The batch converts on worker threads: four at once read RTF and write every text format alike.
TEST_F(DocumentWriter, WorkersConvertAlike) {
    // Covers a title, bold text, an escaped accented letter, a table row of two cells and a link,
    // so the workers go through more than plain text.
    const std::string rtf = "{\\rtf1{\\info{\\title T}}{\\b Bold} caf\\'e9\\par"
                            "\\trowd\\cellx1000\\cellx2000\\pard\\intbl a\\cell b\\cell\\row"
                            "\\pard{\\field{\\*\\fldinst HYPERLINK \"https://x.org\"}{\\fldrslt x}}\\par}";
    const auto source = folder.write("in.rtf", rtf);
    const OutputFormat formats[] = {OutputFormat::rtf, OutputFormat::odt, OutputFormat::html,
                                    OutputFormat::txt};
    std::vector<std::thread> workers;
    // The worker number is captured by value because the loop goes on changing it while the
    // threads run. The rest is captured by reference, which holds only because the threads are
    // joined before those variables go away.
    for (int worker = 0; worker < 4; ++worker)
        workers.emplace_back([&, worker] {
            const auto text = DocumentConverter::read(source, context());
            // The title is the same for all workers and only the file name differs, such as 0.rtf
            // and 1.rtf; otherwise the files could not match byte for byte.
            for (const OutputFormat format : formats)
                DocumentConverter::write(
                    text, format,
                    folder / (std::to_string(worker) + "." + std::string(format.fileExtension())), "same",
                    nullptr);
        });
    // All threads must be finished before a file is read, or a half-written one could be compared.
    for (auto& worker : workers)
        worker.join();
    for (const OutputFormat format : formats) {
        const std::string extension(format.fileExtension());
        const auto first = TestSupport::readFile(folder / ("0." + extension));
        // Without this, four empty files would pass as alike.
        EXPECT_FALSE(first.empty()) << extension;
        // Worker 0 is the yardstick for the other three. The odt package is compared as raw bytes
        // too, so a value that differed between two writes would show up here.
        for (int worker = 1; worker < 4; ++worker)
            EXPECT_EQ(TestSupport::readFile(folder / (std::to_string(worker) + "." + extension)), first)
                << extension;
    }
}

} // namespace

} // namespace DocumentWriterTestsFile
