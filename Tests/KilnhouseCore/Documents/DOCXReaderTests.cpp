/*
 * Builds Word packages and checks what DocumentConverter::readDOCX makes of them. Some packages
 * come from python-docx, pandoc and LibreOffice, so the reader meets markup from real producers;
 * the rest are put together part by part with writePackage to hold exactly the markup under test.
 * A successful read is flattened by outline() into one line a block and matched with
 * expectInOrder, while looks the outline leaves out are checked on the blocks themselves. A
 * refused read has to end in a BakeError with one fixed sentence, within a time limit and without
 * the peak memory running away. Tests that need an outside program are skipped where it is
 * missing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <sys/stat.h>

#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "OfficeDocumentsTestSupport.h"

namespace DOCXReaderTestsFile {

using namespace KilnhouseCore;
using namespace OfficeTestSupport;
using TestSupport::TemporaryFolder;

namespace {

// Takes the output path and a picture's path as arguments. The nested bullet reuses the style's
// own numId and overrides only w:ilvl; since w:ilvl counts from 0, its value 1 is the second
// level, which the outline shows as "-2". The merge of cells (0,1) and (0,2) is what gives "span
// 2".
const std::string pythonDocx = R"(
import sys, docx
from docx.shared import Inches, Pt, RGBColor
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
out, png = sys.argv[1], sys.argv[2]
d = docx.Document()
d.core_properties.title = 'Quarterly Report'
d.add_heading('Main heading', level=1)
d.add_heading('Sub heading', level=2)
p = d.add_paragraph('Plain ')
p.add_run('bold').bold = True
p.add_run(' and ')
p.add_run('italic').italic = True
r = p.add_run(' red')
r.font.color.rgb = RGBColor(0xFF, 0, 0)
r.font.size = Pt(18)
d.add_paragraph('Centred').alignment = WD_ALIGN_PARAGRAPH.CENTER
d.add_paragraph('first bullet', style='List Bullet')
nested = d.add_paragraph('nested bullet', style='List Bullet')
numId = d.styles['List Bullet'].element.pPr.numPr.numId.val
numPr = OxmlElement('w:numPr')
for tag, value in (('w:ilvl', '1'), ('w:numId', str(numId))):
    e = OxmlElement(tag)
    e.set(qn('w:val'), value)
    numPr.append(e)
nested._p.get_or_add_pPr().append(numPr)
d.add_paragraph('first number', style='List Number')
d.add_paragraph('second number', style='List Number')
t = d.add_table(rows=2, cols=3)
t.cell(0, 0).text = 'a'
t.cell(0, 1).merge(t.cell(0, 2)).text = 'wide'
for i, v in enumerate('cde'):
    t.cell(1, i).text = v
d.add_picture(png, width=Inches(1))
d.save(out)
)";

// GoogleTest builds a new fixture object for each test, so each one gets a folder of its own and
// file names can repeat between tests. SetUpTestSuite runs once, before the first of them.
class DOCXReader : public testing::Test {
  protected:
    static void SetUpTestSuite() { Platform::ensureGuiApplication(); }
    TemporaryFolder folder;

    // The read is handed over as a lambda so that sentenceOf makes the call itself and can turn
    // the BakeError thrown from it into text to compare.
    std::string sentence(const fs::path& file) {
        return TestSupport::sentenceOf<BakeError>([&] { DocumentConverter::readDOCX(file); });
    }

    // A package of the usual parts around the body's XML.
    fs::path withBody(const std::string& name, const std::string& body) {
        const fs::path file = folder / name;
        // The body is pasted in as it stands, with no escaping or checking, so callers can pass
        // broken XML on purpose. Only the w prefix is declared: a body that uses r: or v: has to
        // come with its own document element.
        const std::string document = "<?xml version=\"1.0\"?><w:document "
                                     "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                                     "main\"><w:body>" +
                                     body + "</w:body></w:document>";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns a path.
        EXPECT_TRUE(writePackage(file, {{"word/document.xml", document}}));
        return file;
    }
};

} // namespace

TEST_F(DOCXReader, ReadsWhatPythonDocxWrites) {
    if (!hasPythonModule("docx"))
        GTEST_SKIP() << "python3-docx is missing";
    // The script embeds this picture by path, so it has to be on disk before python runs.
    const auto png = folder.write("tiny.png", tinyPNG);
    const fs::path file = folder / "report.docx";
    ASSERT_EQ(python(pythonDocx, {file.string(), png.string()}).status, 0);
    const auto text = DocumentConverter::readDOCX(file);
    EXPECT_EQ(text.title(), "Quarterly Report");
    const auto lines = outline(text);
    // The figure after "-" or "#" is the list level, not the item's number, so both numbered items
    // read "#1". The picture was placed one inch wide, which is 72 points; its height of 54
    // follows from the picture's own proportions.
    expectInOrder(lines, {"h1 Main heading", "h2 Sub heading", "Plain **bold** and *italic* red", "Centred",
                          "-1 first bullet", "-2 nested bullet", "#1 first number", "#1 second number",
                          "table 2x3", "cell 0,0: a", "cell 0,1 span 2: wide", "cell 1,0: c", "cell 1,1: d",
                          "cell 1,2: e", "[png 72x54]"});

    // The look of runs and paragraphs: sizes from the styles, direct colour and size, alignment.
    const auto blocks = text.blocks();
    // Both pointers point into the local blocks, so they hold only as long as that variable lives
    // and isn't changed.
    const Platform::Run* red = nullptr;
    const Platform::Paragraph* centred = nullptr;
    for (const auto& block : blocks) {
        // The run is matched whole, with its leading space: a reader that trimmed runs or joined
        // this one to its neighbour would leave the pointer null.
        for (const auto& run : block.paragraph.runs)
            if (run.text == " red")
                red = &run;
        if (runsOf(block.paragraph) == "Centred")
            centred = &block.paragraph;
    }
    // Stops the test here if either was not found, as the lines below follow both pointers.
    ASSERT_TRUE(red && centred);
    EXPECT_EQ(red->style.colour, 0xFF0000u);
    EXPECT_EQ(red->style.pointSize, 18);
    EXPECT_EQ(centred->style.alignment, Platform::Alignment::centre);
    // Heading 1 of the template is larger than body text, which is 11 pt there.
    EXPECT_GT(blocks[0].paragraph.runs.at(0).style.pointSize, 12);
    EXPECT_EQ(centred->runs.at(0).style.pointSize, 11);
}

TEST_F(DOCXReader, ReadsWhatPandocWrites) {
    if (!TestSupport::hasProgram("pandoc"))
        GTEST_SKIP() << "pandoc is missing";
    // An empty path stands for a failed conversion, and there would be nothing to read after it.
    const auto file = pandocDocument(folder, "docx");
    ASSERT_FALSE(file.empty());
    const auto text = DocumentConverter::readDOCX(file);
    EXPECT_EQ(text.title(), "Made Elsewhere");
    expectInOrder(outline(text), pandocOutline);
}

TEST_F(DOCXReader, ReadsWhatLibreOfficeWrites) {
    if (!TestSupport::hasProgram("pandoc") || !TestSupport::hasProgram("soffice"))
        GTEST_SKIP() << "pandoc or LibreOffice is missing";
    // The document goes from pandoc to ODT and from there through LibreOffice to DOCX, so the
    // markup that is read is LibreOffice's. It has to give the same title and outline as pandoc's
    // own DOCX in the test above.
    const auto source = pandocDocument(folder, "odt");
    ASSERT_FALSE(source.empty());
    const auto file = soffice(source, folder / "office", "docx");
    ASSERT_FALSE(file.empty());
    const auto text = DocumentConverter::readDOCX(file);
    EXPECT_EQ(text.title(), "Made Elsewhere");
    expectInOrder(outline(text), pandocOutline);
}

TEST_F(DOCXReader, KeepsBreaksTabsLinksAndFieldsFromTheMarkup) {
    const auto file = folder / "marks.docx";
    // Three links with three fates. l1 is external with a web address and stays a link, its &amp;
    // decoded to a plain &. l2 is external but has a script address, and l3 has no External mode,
    // so it points inside the package; both keep their text and lose the link.
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"l1\" Type=\"x/hyperlink\" Target=\"https://example.org/a?b=1&amp;c=2\" "
        "TargetMode=\"External\"/>"
        "<Relationship Id=\"l2\" Type=\"x/hyperlink\" Target=\"javascript:alert(1)\" "
        "TargetMode=\"External\"/>"
        "<Relationship Id=\"l3\" Type=\"x/hyperlink\" Target=\"inside.xml\"/></Relationships>";
    // The third paragraph spells a link as a field: the address sits in the instruction between
    // "begin" and "separate", the visible text between "separate" and "end". Text after "end" has
    // to fall outside the link. The last paragraph mixes deleted, inserted and hidden runs, of
    // which only the inserted one is expected in the outline.
    const std::string document =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>"
        "<w:p><w:r><w:t>one</w:t><w:tab/><w:t>two</w:t><w:br/><w:t>three</w:t></w:r></w:p>"
        "<w:p><w:hyperlink r:id=\"l1\"><w:r><w:t>safe</w:t></w:r></w:hyperlink><w:r><w:t> </w:t></w:r>"
        "<w:hyperlink r:id=\"l2\"><w:r><w:t>script</w:t></w:r></w:hyperlink><w:r><w:t> </w:t></w:r>"
        "<w:hyperlink r:id=\"l3\"><w:r><w:t>internal</w:t></w:r></w:hyperlink></w:p>"
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> HYPERLINK "
        "\"https://f.example/\" "
        "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>field</w:t></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t> after</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>before</w:t><w:br w:type=\"page\"/><w:t>after page</w:t></w:r></w:p>"
        "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>kept</w:t></w:r></w:ins>"
        "<w:r><w:rPr><w:vanish/></w:rPr><w:t>hidden</w:t></w:r></w:p>"
        "</w:body></w:document>";
    ASSERT_TRUE(
        writePackage(file, {{"word/document.xml", document}, {"word/_rels/document.xml.rels", rels}}));
    const auto text = DocumentConverter::readDOCX(file);
    const auto lines = outline(text);
    // A line break inside a paragraph comes back as U+2028, so the paragraph stays one block. A
    // page break instead ends the block: "before" and "after page" are two lines although the
    // markup has one paragraph.
    expectInOrder(lines, {"one\ttwo\u2028three", "[safe](https://example.org/a?b=1&c=2) script internal",
                          "[field](https://f.example/) after", "before", "after page", "kept"});
    const auto blocks = text.blocks();
    ASSERT_GE(blocks.size(), 5u);
    // Blocks count from 0: the tabs, the links, the field, "before", and then "after page" as
    // number 4. The page break survives as a property of the paragraph that follows it.
    EXPECT_TRUE(blocks[4].paragraph.style.pageBreakBefore);
}

TEST_F(DOCXReader, RefusesUnreadableAndHostilePackagesQuickly) {
    // The package is made by a function, not up front, so a skipped case costs nothing and the
    // building stays outside the timed part. The name has to equal the file name that make()
    // returns, because the expected sentence is built from it.
    struct Case {
        std::string name;
        std::function<fs::path()> make;
    };
    // Wraps middle in depth pairs of tags: a depth of 2 with <a> and </a> around m gives
    // <a><a>m</a></a>. It builds the text in loops, so the depth costs the test no stack.
    auto nested = [](int depth, const std::string& open, const std::string& close,
                     const std::string& middle) {
        std::string xml;
        for (int i = 0; i < depth; ++i)
            xml += open;
        xml += middle;
        for (int i = 0; i < depth; ++i)
            xml += close;
        return xml;
    };
    const std::vector<Case> cases = {
        {"missing.docx", [&] { return folder / "missing.docx"; }},
        {"empty.docx", [&] { return folder.write("empty.docx", ""); }},
        {"text.docx", [&] { return folder.write("text.docx", "just some words"); }},
        {"folder.docx",
         [&] {
             fs::create_directories(folder / "folder.docx");
             return folder / "folder.docx";
         }},
        {"pipe.docx",
         [&] {
             ::mkfifo((folder / "pipe.docx").c_str(), 0600);
             // Nobody ever writes to this pipe, and a plain open for reading waits until a writer
             // appears. A reader that opened it without looking at the file's kind first would
             // hang the test instead of failing it.
             return folder / "pipe.docx";
         }},
        {"nobody.docx",
         [&] {
             // A well-formed archive whose only fault is that it has no word/document.xml.
             const fs::path file = folder / "nobody.docx";
             EXPECT_TRUE(writePackage(file, {{"word/other.xml", "<x/>"}}));
             return file;
         }},
        {"truncated.docx",
         [&] {
             // A ZIP archive keeps its directory of members at the end, so the first half of the
             // file has lost it. The complete package is written under another name to leave
             // "truncated.docx" for the cut one.
             const auto whole =
                 withBody("whole.docx", "<w:p><w:r><w:t>" + std::string(5000, 'x') + "</w:t></w:r></w:p>");
             const std::string bytes = TestSupport::readFile(whole);
             return folder.write("truncated.docx", bytes.substr(0, bytes.size() / 2));
         }},
        {"malformed.docx", [&] { return withBody("malformed.docx", "<w:p><w:r><w:t>open</w:r></w:p>"); }},
        {"xxe.docx",
         [&] {
             // The entity refers to a file outside the package. The whole document has to be
             // refused; reading it with the entity left empty would fail the case as well.
             const fs::path file = folder / "xxe.docx";
             EXPECT_TRUE(writePackage(
                 file,
                 {{"word/document.xml",
                   "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                   "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                   "<w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>"}}));
             return file;
         }},
        {"laughs.docx",
         [&] {
             const fs::path file = folder / "laughs.docx";
             // Each entity holds the one before it twice, so the nine steps from b to j make &j;
             // stand for 2^9 = 512 copies of "lol", or 1,536 characters. The cast is needed
             // because c - 1 is an int and would not be appended as a letter.
             std::string entities = "<!ENTITY a \"lol\">";
             for (char c = 'b'; c <= 'j'; ++c)
                 entities +=
                     std::string("<!ENTITY ") + c + " \"&" + char(c - 1) + ";&" + char(c - 1) + ";\">";
             EXPECT_TRUE(
                 writePackage(file, {{"word/document.xml", "<!DOCTYPE d [" + entities + "]><d>&j;</d>"}}));
             return file;
         }},
        {"span.docx",
         [&] {
             // One cell claims a billion columns, so the width has to be checked before anything
             // is sized or looped by it.
             return withBody("span.docx",
                             "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"1000000000\"/></w:tcPr>"
                             "<w:p/></w:tc></w:tr></w:tbl>");
         }},
        {"before.docx",
         [&] {
             // The same width, but claimed as columns skipped ahead of the row's first cell. A
             // check of gridSpan alone would miss it.
             return withBody("before.docx",
                             "<w:tbl><w:tr><w:trPr><w:gridBefore w:val=\"1000000000\"/></w:trPr>"
                             "<w:tc><w:p/></w:tc></w:tr></w:tbl>");
         }},
        {"area.docx",
         [&] {
             // Few cells, but a grid of 2,000 rows by 1,000 columns for the text to lay out.
             std::string rows =
                 "<w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"1000\"/></w:tcPr><w:p/></w:tc></w:tr>";
             // The first row makes the table 1,000 columns wide, and these 2,000 rows of one cell
             // inherit that width: 2,001 cells in the markup, but 2,001,000 places in the grid.
             // Counting cells would not catch it.
             for (int i = 0; i < 2000; ++i)
                 rows += "<w:tr><w:tc><w:p/></w:tc></w:tr>";
             return withBody("area.docx", "<w:tbl>" + rows + "</w:tbl>");
         }},
        {"tables.docx",
         [&] {
             // Tables within tables, 100,000 deep. Code that calls itself for each level could run
             // out of stack here, which would end the whole test program.
             return withBody("tables.docx",
                             nested(100'000, "<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", "<w:p/>"));
         }},
        {"elements.docx",
         [&] {
             // The same depth without a table, inside a single paragraph, so a limit on nested
             // tables alone is not enough.
             return withBody("elements.docx",
                             "<w:p>" + nested(100'000, "<w:ins>", "</w:ins>", "<w:r><w:t>deep</w:t></w:r>") +
                                 "</w:p>");
         }},
        {"level.docx",
         [&] {
             // The numbering is complete, with numId 1 leading to abstract list 0 through the
             // relationship, so the list itself can be looked up and the absurd level is what
             // remains to refuse.
             const fs::path file = folder / "level.docx";
             EXPECT_TRUE(writePackage(
                 file,
                 {{"word/document.xml",
                   "<w:document "
                   "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
                   "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"1000000000\"/><w:numId "
                   "w:val=\"1\"/></w:numPr></w:pPr>"
                   "<w:r><w:t>item</w:t></w:r></w:p></w:body></w:document>"},
                  {"word/_rels/document.xml.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"n\" Type=\"x/numbering\" Target=\"numbering.xml\"/></Relationships>"},
                  {"word/numbering.xml",
                   "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                   "<w:abstractNum w:abstractNumId=\"0\"/><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/>"
                   "</w:num></w:numbering>"}}));
             return file;
         }},
        {"paragraphs.docx",
         [&] {
             std::string many;
             // The loop runs to 1'000'000 inclusive, which makes one paragraph more than a
             // million.
             for (int i = 0; i <= 1'000'000; ++i)
                 many += "<w:p/>";
             return withBody("paragraphs.docx", many);
         }},
        {"pictures.docx",
         [&] {
             // One small picture placed 20,000 times.
             const fs::path file = folder / "pictures.docx";
             // All the runs name the same relationship, so the package stays small and holds a
             // single picture. What has to be limited is the number of placements, not the size of
             // the media.
             std::string runs;
             for (int i = 0; i < 20'000; ++i)
                 runs += "<w:r><w:pict><v:imagedata r:id=\"p\"/></w:pict></w:r>";
             EXPECT_TRUE(writePackage(
                 file,
                 {{"word/document.xml",
                   "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                   "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:r=\"http://schemas.openxmlformats.org/"
                   "officeDocument/2006/relationships\"><w:body><w:p>" +
                       runs + "</w:p></w:body></w:document>"},
                  {"word/_rels/document.xml.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"p\" Type=\"x/image\" Target=\"media/p.png\"/></Relationships>"},
                  {"word/media/p.png", tinyPNG}}));
             return file;
         }},
        {"grids.docx",
         [&] {
             // Tables of 2 x 1,000 places each: within the limit one by one, past it together.
             std::string tables;
             // Together 120 x 2,000 = 240,000 places, so the reader has to carry its count on from
             // one table to the next.
             for (int i = 0; i < 120; ++i)
                 tables +=
                     "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"1000\"/></w:tcPr><w:p/></w:tc></w:tr>"
                     "<w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>";
             return withBody("grids.docx", tables);
         }},
        // 1.5 GB of zeros in about 1.5 MB: once declared honestly, once claiming 100 bytes.
        {"bomb.docx",
         [&] {
             // The last two arguments are the bytes the member really inflates to and the size its
             // entry declares. Here they agree, so the declared size is enough to refuse it.
             const fs::path file = folder / "bomb.docx";
             EXPECT_TRUE(writePackage(file, {}, "word/document.xml", 1536ll << 20, 1536ll << 20));
             return file;
         }},
        {"liar.docx",
         [&] {
             // The declared 100 bytes would pass a check of the entry, so the limit has to be
             // applied to the bytes as they come out of the inflater.
             const fs::path file = folder / "liar.docx";
             EXPECT_TRUE(writePackage(file, {}, "word/document.xml", 1536ll << 20, 100));
             return file;
         }},
    };
    for (const auto& c : cases) {
        // A member that lies about its size is inflated up to the member limit: 256 MB pass through memory.
        // Paragraphs and grids within the limits are laid down before the one past them. Under the
        // sanitizers these take minutes and run the same counting as the normal build, so they run there.
        const bool heavy = c.name == "liar.docx" || c.name == "paragraphs.docx" || c.name == "grids.docx";
        if (heavy && TestSupport::sanitizedBuild)
            continue;
        SCOPED_TRACE(c.name);
        const fs::path file = c.make();
        // Started after make(), so the time spent writing a package doesn't count against the
        // reader.
        const TestSupport::ProcessorTimer started;
        // Every refusal gives the same sentence apart from the file name, whatever the cause.
        EXPECT_EQ(sentence(file), c.name + " couldn't be read as a document.");
        // Light cases get 3 seconds, or 30 under the sanitizers. Heavy ones get a flat 60, with no
        // factor, because a sanitized build has already skipped them.
        const int seconds = heavy ? 60 : 3 * (TestSupport::sanitizedBuild ? 10 : 1);
        EXPECT_LT(started.elapsed(), std::chrono::seconds(seconds));
    }
    // ru_maxrss is the highest mark of the whole process, not of this test: it takes in the
    // package building above and any test run earlier in the same process. Linux gives it in
    // kilobytes, so 1 << 20 is 1 GiB.
    if (!TestSupport::sanitizedBuild) { // the sanitizers keep freed memory in quarantine
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        EXPECT_LT(usage.ru_maxrss, 1 << 20) << "peak kilobytes"; // far below the 1.5 GB the bomb holds
    }
}

TEST_F(DOCXReader, KeepsTextBesidePicturesItCantTake) {
    // A picture that isn't PNG or JPEG (Word's vector pictures) is left out; the document stays.
    const auto file = folder / "vector.docx";
    // Extents are in EMU, 12,700 to the point, so 914400 x 457200 is 72 x 36 points. That is not
    // the shape of the picture itself, so the outline also shows that the placed size wins over
    // the file's own proportions.
    const std::string document =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:body><w:p><w:r><w:t>left</"
        "w:t></w:r>"
        "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"457200\"/><a:graphic><a:graphicData>"
        "<a:blip r:embed=\"p1\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>"
        "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"457200\"/><a:graphic><a:graphicData>"
        "<a:blip r:embed=\"p2\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>"
        "<w:r><w:t>right</w:t></w:r></w:p></w:body></w:document>";
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"p1\" Type=\"x/image\" Target=\"media/a.emf\"/>"
        "<Relationship Id=\"p2\" Type=\"x/image\" Target=\"media/b.png\"/></Relationships>";
    // The first picture's part exists and its relationship resolves, so it is dropped for what it
    // holds and not because it is absent. No trace of it is expected between "left" and the PNG.
    ASSERT_TRUE(writePackage(file, {{"word/document.xml", document},
                                    {"word/_rels/document.xml.rels", rels},
                                    {"word/media/a.emf", "not a raster picture"},
                                    {"word/media/b.png", tinyPNG}}));
    expectInOrder(outline(DocumentConverter::readDOCX(file)), {"left[png 72x36]right"});
}

} // namespace DOCXReaderTestsFile
