/*
 * Converts tables, plain text, rich text, web pages, web archives and Word files with the
 * command-line program and reads the results back, largely with outside tools such as pdftotext,
 * unzip and the office suite. The usual path is to write a small source into the fixture's folder,
 * run one conversion, take the output path from the first printed line and search the extracted
 * text for words of the source. Environment variables choose between the browser engine and the
 * text system for web pages. Several tests skip when their tools are missing, and the last one
 * checks the refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace DocumentBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class DocumentBake : public BakeTestSupport::BakeTest {
  protected:
    // Held for the life of the fixture, so the programs a test starts inherit it. The A4 sizes
    // expected below, 595 x 842 points, depend on this locale; a United States locale would
    // normally mean Letter, 612 x 792.
    TestSupport::ScopedVariable locale{"LC_ALL", "en_GB.UTF-8"};
};

TEST_F(DocumentBake, TablesPrintAsPDFOnTheLocalesPaper) {
    if (!TestSupport::hasProgram("pdftotext") || !TestSupport::hasProgram("pdfinfo"))
        GTEST_SKIP() << "poppler-utils are missing";
    const struct {
        std::string name;
        std::string bytes;
    } tables[] = {
        {"a.csv", "name,note\nalpha,<script>x</script>\nbeta,caf\xC3\xA9\n"},
        {"b.tsv", "name\tnote\nalpha\t../up.png\nbeta\tcaf\xC3\xA9\n"},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        const Outcome convert =
            run({"convert", "--format", "pdf", folder.write("in/" + table.name, table.bytes).string()});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const std::string pdf = convert.out.substr(0, convert.out.find('\n'));
        EXPECT_EQ(fs::path(pdf).extension(), ".pdf");
        const auto text = TestSupport::capture({"pdftotext", "-layout", pdf, "-"}).out;
        for (const char* word : {"name", "alpha", "beta", "caf\xC3\xA9"})
            EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
        // pdfinfo gives the page size in points, and 595 x 842 is A4 upright.
        EXPECT_NE(TestSupport::capture({"pdfinfo", pdf}).out.find("595 x 842"), std::string::npos);
    }
}

// A wide release table: columns as wide as their words, the page turned, the header on every page.
TEST_F(DocumentBake, WideTablesPrintWithWholeWordsAndTheirHeaderOnEachPage) {
    if (!TestSupport::hasProgram("pdftotext") || !TestSupport::hasProgram("pdfinfo"))
        GTEST_SKIP() << "poppler-utils are missing";
    std::string csv = "version,date,codename,kernel,architectures,packages,support,notes\n";
    // Eighty rows with long notes are more than one page holds, and the numbers in the packages
    // column grow from 0 to 37446, so that column's width can't be judged from its first row.
    for (int i = 0; i < 80; ++i)
        csv += std::to_string(i) + ".0,1993-08-16,Buzz,1.2.13,i386 amd64 arm64," + std::to_string(474 * i) +
               ",long-term,The first release with a description long enough to wrap in its column\n";
    const fs::path pdf = convert(folder.write("in/releases.csv", csv), "pdf");
    const std::string info = TestSupport::capture({"pdfinfo", pdf.string()}).out;
    EXPECT_NE(info.find("842 x 595"), std::string::npos) << info;
    const std::string text = TestSupport::capture({"pdftotext", "-layout", pdf.string(), "-"}).out;
    const auto count = [&](std::string_view word) {
        std::size_t found = 0;
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++found;
        return found;
    };
    // One date for each of the 80 rows. A date broken over two lines in its column would not be
    // found and lowers the count, and a row lost or printed twice changes it too.
    EXPECT_EQ(count("1993-08-16"), 80u) << text;
    EXPECT_EQ(count("architectures"), count("\f")) << text; // pdftotext ends every page with a form feed
    // On a single page the comparison above would say nothing about repeated headers, so the table
    // must really run over.
    EXPECT_GT(count("architectures"), 1u);
    for (const char* word : {"version", "codename", "packages", "long-term", "description"})
        EXPECT_GE(count(word), 1u) << word;
}

// Plain text is a document without an extension and in the Windows code page too.
TEST_F(DocumentBake, TextWithoutAnExtensionOrInWindows1252) {
    const fs::path license = "/usr/share/common-licenses/GPL-3";
    // Each source is paired with words expected in UTF-8. In the second, the byte E9 is é in
    // Windows-1252 and becomes C3 A9. The literals are split before the last e because a hex
    // escape takes in every hex digit that follows, and e is one.
    const std::vector<std::pair<fs::path, std::string>> sources = {
        {folder.write("in/README", "Read me first.\nThen the rest.\n"), "Then the rest."},
        {folder.write("in/notes.txt", "caf\xE9 au lait, cr\xE8me br\xFBl\xE9" "e\n"),
         "caf\xC3\xA9 au lait, cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e"},
    };
    for (const auto& [source, words] : sources) {
        const fs::path html = convert(source, "html");
        EXPECT_NE(TestSupport::readFile(html).find(words), std::string::npos) << source;
    }
    if (fs::exists(license)) {
        fs::copy_file(license, folder / "in/LICENSE");
        const fs::path md = convert(folder / "in/LICENSE", "md");
        EXPECT_NE(TestSupport::readFile(md).find("GNU GENERAL PUBLIC LICENSE"), std::string::npos);
    }
}

// Each kind of source becomes each output the text system writes; every output holds the source's words
// as its own reader shows them.
TEST_F(DocumentBake, SourcesToEveryWrittenFormat) {
    const struct {
        std::string name, bytes;
    } sources[] = {
        {"letter.rtf", "{\\rtf1{\\info{\\title Letter}}{\\b Dear} reader,\\par caf\\'e9 \\u8364?\\par"
                       "\\trowd\\cellx2000\\cellx4000\\pard\\intbl cellA\\cell cellB\\cell\\row}"},
        {"page.html",
         "<html><head><title>x</title></head><body><h1>Dear</h1><p>reader, caf\xC3\xA9 \xE2\x82\xAC</p>"
         "<ul><li>cellA</li><li>cellB</li></ul></body></html>"},
        {"notes.txt", "Dear\nreader, caf\xC3\xA9 \xE2\x82\xAC\ncellA\tcellB\n"},
    };
    const std::vector<std::string> words = {"Dear",         "reader", "caf\xC3\xA9",
                                            "\xE2\x82\xAC", "cellA",  "cellB"};
    // Our Word and OpenDocument outputs are read again as sources.
    std::vector<std::string> packages;
    for (const auto& source : sources) {
        const auto input = folder.write("in/" + source.name, source.bytes);
        for (const std::string format : {"pdf", "rtf", "odt", "docx", "html", "txt"}) {
            SCOPED_TRACE(source.name + " to " + format);
            // A file isn't rewritten as its own type.
            if (input.extension() == "." + format)
                continue;
            // Fifteen of the eighteen pairs get here, as each source has one format of its own
            // type to pass over.
            const Outcome convert = run({"convert", "--format", format, input.string()});
            ASSERT_EQ(convert.status, 0) << convert.err;
            const std::string output = convert.out.substr(0, convert.out.find('\n'));
            ASSERT_EQ(fs::path(output).extension(), "." + format);
            std::string text;
            // PDF, RTF and the two packages are read by outside tools. Without the tool the text
            // stays empty and the word checks are passed over. The shell line for unrtf takes the
            // path as $1, with sh filling $0, and quotes it so that spaces in the path don't split
            // it.
            if (format == "pdf" && TestSupport::hasProgram("pdftotext"))
                text = TestSupport::capture({"pdftotext", output, "-"}).out;
            else if (format == "rtf" && TestSupport::hasProgram("unrtf"))
                text = TestSupport::capture(
                           {"sh", "-c", "cd \"$(dirname \"$1\")\" && unrtf --html \"$1\"", "sh", output})
                           .out;
            else if (format == "odt" && TestSupport::hasProgram("unzip"))
                text = TestSupport::capture({"unzip", "-p", output, "content.xml"}).out;
            else if (format == "docx" && TestSupport::hasProgram("unzip"))
                text = TestSupport::capture({"unzip", "-p", output, "word/document.xml"}).out;
            else if (format == "html" || format == "txt")
                text = TestSupport::readFile(output);
            for (const auto& word : words) {
                // unrtf names the accented letters by their entities.
                const std::string expected = format == "rtf" && word == "caf\xC3\xA9"    ? "caf&eacute;"
                                             : format == "rtf" && word == "\xE2\x82\xAC" ? "&euro;"
                                                                                         : word;
                if (!text.empty()) {
                    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
                }
            }
            // The HTML title is the source's file stem: letter.rtf has to give letter, although
            // the document's own title is Letter with a capital.
            if (format == "html" || format == "odt") {
                EXPECT_NE(text.find(format == "html"
                                        ? "<title>" + fs::path(source.name).stem().string() + "</title>"
                                        : "content"),
                          std::string::npos);
            }
            if ((format == "docx" || format == "odt") && source.name == "letter.rtf")
                packages.push_back(output);
        }
    }
    ASSERT_EQ(packages.size(), 2u);
    for (const auto& package : packages) {
        SCOPED_TRACE(package);
        const Outcome convert = run({"convert", "--format", "txt", package});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const auto text = TestSupport::readFile(convert.out.substr(0, convert.out.find('\n')));
        for (const auto& word : words)
            EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
    }
}

// With the browser engine at hand a web page is laid out by it: generated CSS text shows, which the text
// system's import doesn't know.
TEST_F(DocumentBake, WebPagesArePrintedByTheBrowserEngine) {
    if (!TestSupport::hasProgram("pdftotext"))
        GTEST_SKIP() << "poppler-utils are missing";
    TestSupport::ScopedVariable helpers{"KILNHOUSE_HELPERS", BuildPaths::helpers};
    // The word Generated stands in the style sheet and not in the body, so it can reach the PDF
    // just by way of CSS generated content.
    const auto page = folder.write("web/page.html", "<html><head><meta charset=\"utf-8\"><style>"
                                                    "h1::before{content:'Generated '}</style></head>"
                                                    "<body><h1>Heading</h1><p>caf\xC3\xA9</p></body></html>");
    const Outcome convert = run({"convert", "--format", "pdf", page.string()});
    ASSERT_EQ(convert.status, 0) << convert.err;
    const auto text = TestSupport::capture({"pdftotext", convert.out.substr(0, convert.out.find('\n')), "-"}).out;
    EXPECT_NE(text.find("Generated Heading"), std::string::npos) << text;
    EXPECT_NE(text.find("caf\xC3\xA9"), std::string::npos) << text;
}

// A saved web archive unpacks into the work folder: its picture and style sheet reach both roads.
TEST_F(DocumentBake, WebArchivesConvert) {
    if (!TestSupport::hasProgram("pdftotext") || !TestSupport::hasProgram("pdfimages"))
        GTEST_SKIP() << "poppler-utils are missing";
    const auto archive = folder / "saved/page.webarchive";
    fs::create_directories(archive.parent_path());
    // Builds the archive as a binary property list: a main HTML resource and two subresources
    // under their own addresses. The page names p.png and s.css by relative links, which match the
    // subresources once resolved against the main address. The picture is 40 by 30 pixels, the
    // size looked for in the PDF.
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import io, plistlib, sys\n"
         "from PIL import Image\n"
         "png = io.BytesIO(); Image.new('RGB', (40, 30), (0, 90, 200)).save(png, 'PNG')\n"
         "r = lambda u, m, d: {'WebResourceURL': u, 'WebResourceMIMEType': m, 'WebResourceData': d}\n"
         "main = r('https://example.org/index.html', 'text/html', '<h1>Saved heading</h1><img src=\"p.png\">"
         "<link rel=stylesheet href=\"s.css\">'.encode())\n"
         "main['WebResourceTextEncodingName'] = 'UTF-8'\n"
         "subs = [r('https://example.org/p.png', 'image/png', png.getvalue()),\n"
         "        r('https://example.org/s.css', 'text/css', b'h1::before{content:\"Styled \"}')]\n"
         "open(sys.argv[1], 'wb').write(plistlib.dumps({'WebMainResource': main, 'WebSubresources': subs}, "
         "fmt=plistlib.FMT_BINARY))",
         archive.string()}));
    for (const bool browser : {false, true}) {
        SCOPED_TRACE(browser ? "browser engine" : "text system");
        TestSupport::ScopedVariable helpers{"KILNHOUSE_HELPERS", BuildPaths::helpers};
        TestSupport::ScopedVariable renderer{"KILNHOUSE_WEB_RENDERER"};
        // The helpers are set in both rounds, so the renderer variable alone makes the difference:
        // off for the text system, no value for the browser engine.
        renderer.set(browser ? std::nullopt : std::optional<std::string>("off"));
        const Outcome convert = run({"convert", "--format", "pdf", archive.string()});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const std::string pdf = convert.out.substr(0, convert.out.find('\n'));
        const auto text = TestSupport::capture({"pdftotext", pdf, "-"}).out;
        // Styled comes from the archive's style sheet, so in the browser round it shows that the
        // subresource was loaded.
        EXPECT_NE(text.find(browser ? "Styled Saved heading" : "Saved heading"), std::string::npos) << text;
        const auto pictures = TestSupport::capture({"pdfimages", "-list", pdf}).out;
        EXPECT_NE(pictures.find("   40    30"), std::string::npos) << pictures;
    }
    // Both scoped variables ended with the loop, so this conversion runs in the environment the
    // test began with.
    const Outcome txt = run({"convert", "--format", "txt", archive.string()});
    ASSERT_EQ(txt.status, 0) << txt.err;
    EXPECT_NE(TestSupport::readFile(txt.out.substr(0, txt.out.find('\n'))).find("Saved heading"), std::string::npos);
}

// Word 97 goes both ways through the office suite: a .doc it made is read, and our text becomes a .doc
// that it reads back.
TEST_F(DocumentBake, Word97ThroughTheOfficeSuite) {
    if (!TestSupport::hasProgram("soffice"))
        GTEST_SKIP() << "LibreOffice is missing";
    // Three runs of the office suite take over a minute beside the sanitizers; our side of it is the
    // document code the other tests run there.
    if (TestSupport::sanitizedBuild)
        GTEST_SKIP() << "the office suite's round trip runs in the normal build";
    // The suite gets a profile folder of its own, so it doesn't touch the user's settings or
    // collide with a running copy.
    TestSupport::TemporaryFolder profile;
    // Runs the suite without a window. The part of the filter before the first colon is the new
    // extension, and the output takes the source's stem, so memo.html with doc:MS Word 97 gives
    // memo.doc in the out folder.
    const auto office = [&](const std::string& filter, const fs::path& file, const fs::path& out) {
        return TestSupport::run({"soffice", TestSupport::officeProfile(profile.path()),
                                 "--headless", "--convert-to", filter, "--outdir", out.string(),
                                 file.string()});
    };
    const auto page = folder.write("make/memo.html", "<html><body><h1>Memo</h1><p>Ship <b>Friday</b>.</p>"
                                                     "<ul><li>crates</li></ul></body></html>");
    ASSERT_TRUE(office("doc:MS Word 97", page, folder / "in"));
    const Outcome read = run({"convert", "--format", "txt", (folder / "in/memo.doc").string()});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto text = TestSupport::readFile(read.out.substr(0, read.out.find('\n')));
    // Friday is bold in the source while Ship and the full stop are not, so finding "Ship Friday."
    // means that three runs were joined without stray spaces.
    for (const char* word : {"Memo", "Ship Friday.", "crates"})
        EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;

    const Outcome write = run({"convert", "--format", "doc",
                               folder.write("in/plan.rtf", "{\\rtf1 Plan {\\b bold}\\par}").string()});
    ASSERT_EQ(write.status, 0) << write.err;
    const fs::path doc = write.out.substr(0, write.out.find('\n'));
    ASSERT_EQ(doc.extension(), ".doc");
    EXPECT_EQ(TestSupport::readFile(doc).substr(0, 4), "\xD0\xCF\x11\xE0"); // a compound file
    // The suite is the judge of our .doc: it turns plan.doc into plan.txt, where the plain and the
    // bold word must stand together again.
    ASSERT_TRUE(office("txt:Text (encoded):UTF8", doc, folder / "back"));
    EXPECT_NE(TestSupport::readFile(folder / "back" / "plan.txt").find("Plan bold"), std::string::npos);
    // Nothing of the suite's run stays beside the output.
    for (const auto& entry : fs::directory_iterator(doc.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".word97")) << entry.path();
}

TEST_F(DocumentBake, DocumentsThatCantBeReadSaySo) {
    const struct {
        // The first source is valid RTF with no text in it. The second opens over 100,000 groups
        // and closes none, so a reader must refuse it without running out of stack on the nesting.
        std::string name, bytes, sentence;
    } cases[] = {
        {"empty.rtf", "{\\rtf1 }", "empty.rtf is empty."},
        {"broken.rtf", "{\\rtf1 " + std::string(100000, '{'), "broken.rtf couldn't be read as a document."},
    };
    // PostScript is never typeset as a listing of its code.
    for (const fs::path& postscript : {fs::path("/usr/share/tcltk/tk8.6/images/logo.eps"),
                                       fs::path("/usr/share/doc/bzip2/manual.ps.gz")}) {
        if (!fs::exists(postscript))
            continue;
        // Copied into the fixture's folder under its own name because the check below looks for a
        // PDF beside the source.
        fs::path source = folder / "ps" / postscript.filename();
        fs::create_directories(source.parent_path());
        if (postscript.extension() == ".gz") {
            source.replace_extension();
            ASSERT_TRUE(TestSupport::run({"sh", "-c", "gzip -dc \"$1\" > \"$2\"", "sh", postscript.string(),
                                          source.string()}));
        } else {
            fs::copy_file(postscript, source);
        }
        const Outcome convert = run({"convert", "--format", "pdf", source.string()});
        EXPECT_NE(convert.status, 0) << source;
        // A refusal must leave no output behind. The path is copied first because
        // replace_extension changes the object it is called on.
        EXPECT_FALSE(fs::exists(fs::path(source).replace_extension(".pdf"))) << source;
    }
    // Text output: with the office suite installed, PDF from rich text is the suite's work, not the reader's.
    for (const auto& c : cases) {
        const Outcome convert =
            run({"convert", "--format", "txt", folder.write("bad/" + c.name, c.bytes).string()});
        EXPECT_NE(convert.status, 0);
        EXPECT_NE((convert.out + convert.err).find(c.sentence), std::string::npos)
            << convert.out << convert.err;
    }
}

} // namespace

} // namespace DocumentBakeTestsFile
