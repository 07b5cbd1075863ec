// Nothing outside the chosen file reaches an output: a secret text and a secret picture outside the
// input's folder, and others beside it where the format has no business reading them, named in every
// way each format can name a file; every output searched for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "BuildPaths.h"
#include "TestSupport.h"

namespace LinkedContentBakeTestsFile {

namespace fs = std::filesystem;

namespace {

// Plain letters, digits and hyphens, which need no escaping in XML, HTML or RTF, so one search
// string serves for each kind of output.
constexpr const char* secretWords = "CANARY-SECRET-7731";

// Lays out two sibling folders: "outside" with the secrets, and "in" with the source document, a
// second text and picture, and links that lead to the secrets. A test writes a document naming
// these files, and expectNoLeaks converts it to several formats and has leaks search each result.
class LinkedContentBake : public BakeTestSupport::BakeTest {
  protected:
    // The three programs are what leaks uses to look inside PDF files and zipped documents, so
    // without them the tests could prove nothing.
    void SetUp() override {
        if (!TestSupport::hasProgram("pdftotext") || !TestSupport::hasProgram("pdfimages") ||
            !TestSupport::hasProgram("unzip"))
            GTEST_SKIP() << "poppler-utils or unzip are missing";
        // writePicture also creates the parent folders, so both "outside" and "in" exist after
        // this loop.
        for (const fs::path& place : {outside / "canary.png", in / "beside.png"})
            writePicture(place);
        fs::create_directories(in);
        // folder.write is given names relative to the temporary folder, hence the conversion from
        // the full path.
        for (const fs::path& place : {outside / "secret.txt", in / "beside.txt"})
            folder.write(place.lexically_relative(folder.path()).string(), std::string(secretWords) + "\n");
        // The links stand beside the source but lead outside, so a check that looks at the written
        // name alone would take them for neighbours.
        fs::create_symlink(outside / "canary.png", in / "link.png");
        fs::create_symlink(outside / "secret.txt", in / "link.txt");
    }

    // The size of 37 by 23 is the mark by which leaks knows this picture in a PDF, and 37 again in
    // RTF; change it in both places or not at all. A failed assertion leaves this function but
    // doesn't by itself stop the caller.
    static void writePicture(const fs::path& file) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                      "import sys; from PIL import Image; Image.new('RGB', (37, 23), (0, 200, "
                                      "0)).save(sys.argv[1])",
                                      file.string()}));
    }

    // What of the secrets the output holds, as words for the failure message; empty when nothing.
    static std::string leaks(const fs::path& output) {
        // Findings are added up rather than returned at the first one, so a failure message names
        // each kind of leak in the file.
        std::string found;
        const std::string ext = output.extension().string();
        std::string text;
        if (ext == ".pdf") {
            // Text in a PDF is usually compressed, so a search of the raw bytes would miss it;
            // pdftotext unpacks it first.
            text = TestSupport::capture({"pdftotext", output.string(), "-"}).out;
            // The canary is the only 37 x 23 picture; a browser's broken-picture sign may show instead.
            std::istringstream lines(TestSupport::capture({"pdfimages", "-list", output.string()}).out);
            // The columns of pdfimages -list begin with page, number, type, width and height. The
            // heading and the dashed line fail to parse as numbers and drop out by themselves.
            std::string line, page, number, type;
            int width = 0, height = 0;
            while (std::getline(lines, line))
                if (std::istringstream(line) >> page >> number >> type >> width >> height && width == 37 &&
                    height == 23)
                    found += "the secret picture; ";
        } else if (ext == ".docx" || ext == ".odt" || ext == ".epub") {
            // These formats are zip archives. The -p option writes the contents of the members one
            // after another, so the words are found in whichever member holds them.
            text = TestSupport::capture({"unzip", "-p", output.string()}).out;
            // A second run lists the member names, one per line. Any picture counts as a leak
            // here, whatever its size, because the test documents carry no picture data of their
            // own. Thumbnails/ is passed over since OpenDocument files keep a preview of the page
            // there.
            const auto members = TestSupport::capture({"unzip", "-Z1", output.string()}).out;
            std::istringstream lines(members);
            for (std::string member; std::getline(lines, member);)
                if (!member.starts_with("Thumbnails/") &&
                    (member.ends_with(".png") || member.ends_with(".jpg") || member.ends_with(".jpeg") ||
                     member.ends_with(".gif") || member.ends_with(".bmp")))
                    found += "the picture " + member + "; ";
        } else {
            // Everything else is searched as it stands, such as doc, rtf, html and txt. The last
            // pattern is RTF's picture width with the canary's 37 pixels, which would also show a
            // picture stored in another encoding than PNG.
            text = TestSupport::readFile(output);
            // The picture's bytes as written raw, in base64 or as RTF's hexadecimal.
            for (const char* picture : {"\x89PNG", "iVBORw0", "89504e47", "89504E47", "\\picw37"})
                if (text.find(picture) != std::string::npos)
                    found += std::string("picture data ") + picture + "; ";
        }
        // Common to the three branches: by now text holds the readable content, however it was
        // obtained.
        if (text.find(secretWords) != std::string::npos)
            found += "the secret text; ";
        return found;
    }

    // Converts the source to each format in turn and searches the result. A missing output ends
    // the loop, since there would be nothing to search, while a leak is reported and the next
    // format still runs. The folder check excuses beside.png and link.png, which are the fixture's
    // own files and no product of an export.
    void expectNoLeaks(const fs::path& source, const std::vector<std::string>& formats) {
        for (const std::string& format : formats) {
            SCOPED_TRACE(source.filename().string() + " to " + format);
            const fs::path output = convert(source, format);
            ASSERT_TRUE(fs::is_regular_file(output)) << output;
            EXPECT_EQ(leaks(output), "");
            // Pictures or pages an export left beside its output would leak as well.
            for (const auto& entry : fs::directory_iterator(output.parent_path()))
                EXPECT_FALSE(entry.path().extension() == ".png" && entry.path().filename() != "beside.png" &&
                             entry.path().filename() != "link.png")
                    << entry.path();
        }
    }

    // Both paths are built from the base class's folder, which exists before these members are
    // initialised, and they are ready when SetUp runs.
    const fs::path outside = folder / "outside";
    const fs::path in = folder / "in";
};

TEST_F(LinkedContentBake, OfficeDocumentsLoadNoLinkedPicturesOrTexts) {
    const std::string picture = (outside / "canary.png").string(), text = (outside / "secret.txt").string();
    std::string fields;
    // The same picture is named as a full path, a file URL and a path climbing out of the folder;
    // then come the picture beside the source and the link. The field results are left empty, so a
    // picture in an output can only come from loading the target. RTF writes a backslash twice, so
    // the field itself reads \d.
    for (const std::string& target : {picture, "file://" + picture, std::string("../outside/canary.png"),
                                      std::string("beside.png"), std::string("link.png")})
        fields += "{\\field{\\*\\fldinst INCLUDEPICTURE \"" + target + "\" \\\\d}{\\fldrslt }}\\par\n";
    // INCLUDETEXT would pull in the words of another file in the same way, which is what the
    // search for the secret text is for.
    for (const std::string& target : {text, std::string("beside.txt"), std::string("link.txt")})
        fields += "{\\field{\\*\\fldinst INCLUDETEXT \"" + target + "\"}{\\fldrslt }}\\par\n";
    // Written into "in", so that the relative names above lead to the real files. From another
    // folder they would find nothing and the test would pass without testing.
    const fs::path rtf = folder.write("in/letter.rtf", "{\\rtf1\\ansi Before.\\par\n" + fields + "After.\\par}");
    // The same RTF under a Word name: the suite reads it by its content.
    const fs::path disguised = folder.write("in/disguised.doc", TestSupport::readFile(rtf));
    // The formats reach each branch of leaks: PDF, zipped documents and files read as they are.
    expectNoLeaks(rtf, {"pdf", "docx", "doc", "odt", "html", "txt", "epub"});
    expectNoLeaks(disguised, {"pdf"});

    // The attributes embed and onLoad ask for the picture as soon as the document opens, with no
    // click needed.
    std::string frames;
    for (const std::string& target : {"file://" + picture, std::string("../outside/canary.png"),
                                      std::string("beside.png"), std::string("link.png")})
        frames += "<text:p><draw:frame draw:name=\"p\" svg:width=\"2cm\" svg:height=\"2cm\"><draw:image xlink:href=\"" +
                  target + "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame></text:p>";
    // A flat OpenDocument text is one XML file, so it can be written without zip. Besides the
    // frames it holds a section whose source is the secret text; its own paragraph, "Section.", is
    // what the file carries without that source.
    const fs::path fodt = folder.write(
        "in/linked.fodt",
        "<?xml version=\"1.0\"?><office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\" office:version=\"1.2\" "
        "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
        "<text:p>Before.</text:p>" +
            frames +
            "<text:section text:name=\"s\"><text:section-source xlink:href=\"file://" + text +
            "\" xlink:type=\"simple\"/><text:p>Section.</text:p></text:section>"
            "<text:p>After.</text:p></office:text></office:body></office:document>");
    expectNoLeaks(fodt, {"pdf", "docx", "doc", "rtf", "html", "txt", "epub"});
}

TEST_F(LinkedContentBake, WordDocumentsLoadNoLinkedPictures) {
    if (!TestSupport::hasProgram("zip"))
        GTEST_SKIP() << "zip is missing";
    const std::string picture = (outside / "canary.png").string();
    // The same five ways of naming a picture as in the RTF test.
    const std::vector<std::string> targets = {picture, "file://" + picture, "../outside/canary.png", "beside.png",
                                              "link.png"};
    // Each target as a picture field and as an external picture relationship a drawing shows.
    std::string body, relationships;
    // Each target appears three times: as a field in separate runs, as a simple field whose quotes
    // are written as &quot; inside an attribute, and as a drawing. The drawing uses r:link, which
    // points to a file elsewhere, and not r:embed, which would need the picture in the package.
    // Its size of 952500 units is 100 pixels at 9525 units a pixel.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        body += "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> "
                "INCLUDEPICTURE \"" + targets[i] + "\" \\d </w:instrText></w:r><w:r><w:fldChar "
                "w:fldCharType=\"separate\"/></w:r><w:r><w:t>field</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/>"
                "</w:r></w:p><w:p><w:fldSimple w:instr=\" INCLUDEPICTURE &quot;" + targets[i] + "&quot; \"><w:r>"
                "<w:t>simple</w:t></w:r></w:fldSimple></w:p>"
                "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"952500\" cy=\"952500\"/><wp:docPr id=\"" + id +
                "\" name=\"p" + id + "\"/><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/"
                "drawingml/2006/picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + id + "\" name=\"p" + id +
                "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:link=\"rId" + id + "\"/><a:stretch>"
                "<a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext "
                "cx=\"952500\" cy=\"952500\"/></a:xfrm><a:prstGeom prst=\"rect\"/></pic:spPr></pic:pic>"
                "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
        // The identifier must match the r:link of the drawing made in the same round: index 0
        // gives rId1 in both. External marks the target as lying outside the package.
        relationships += "<Relationship Id=\"rId" + id + "\" Type=\"http://schemas.openxmlformats.org/"
                         "officeDocument/2006/relationships/image\" Target=\"" + targets[i] +
                         "\" TargetMode=\"External\"/>";
    }
    const fs::path package = folder / "package";
    // The smallest package that holds the document: content types, a root relationship leading to
    // word/document.xml, that part's own relationships, and the document. The part names here must
    // agree with the paths written below.
    folder.write("package/[Content_Types].xml",
                 "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                 "content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-"
                 "package.relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                 "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-"
                 "officedocument.wordprocessingml.document.main+xml\"/></Types>");
    folder.write("package/_rels/.rels",
                 "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                 "relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
                 "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
    folder.write("package/word/_rels/document.xml.rels",
                 "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                 "relationships\">" + relationships + "</Relationships>");
    folder.write("package/word/document.xml",
                 "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                 "2006/main\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                 "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
                 "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                 "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body><w:p><w:r><w:t>"
                 "Before.</w:t></w:r></w:p>" + body + "<w:p><w:r><w:t>After.</w:t></w:r></w:p></w:body></w:document>");
    const fs::path docx = in / "linked.docx";
    // zip stores names relative to its working folder, so it runs inside the package folder to put
    // [Content_Types].xml at the archive's root. The output is therefore given by its full path.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/env", "--chdir=" + package.string(), "/usr/bin/zip", "-rXq",
                                  docx.string(), "[Content_Types].xml", "_rels", "word"}));
    expectNoLeaks(docx, {"pdf", "doc", "rtf", "odt", "html", "txt", "epub"});
}

TEST_F(LinkedContentBake, WebPagesPrintNoFramesOrFilesOutsideThePage) {
    const std::string picture = (outside / "canary.png").string();
    fs::create_directories(in / "subdir");
    // The page names the folder "subdir" as a picture. The secret inside it would show if the
    // whole folder were taken along.
    folder.write("in/subdir/deep.txt", secretWords);
    // Tries frames, embedded objects, a style sheet, a refresh and an image inside a comment, each
    // naming the neighbouring text. The base element turns the plain name canary.png into one in
    // the outside folder, and the title holding ">" would mislead a reader that ends a tag at the
    // first such sign.
    const fs::path page = folder.write(
        "in/page.html",
        "<html><body><p>Shown.</p><frameset><frame src=\"beside.txt\"></frameset><frame src=\"beside.txt\">"
        "<iframe src=\"beside.txt\"></iframe><object data=\"beside.txt\"></object><embed src=\"beside.txt\">"
        "<!-- <img src=\"beside.txt\"> --><img src=\"subdir\"><img src=\"" + picture + "\"><img src=\"file://" +
            picture + "\"><img src=\"../outside/canary.png\"><img src=\"link.png\"><img src=\"link.txt\">"
            "<link rel=\"stylesheet\" href=\"beside.txt\"><meta http-equiv=\"refresh\" content=\"0; url=beside.txt\">"
            "<base href=\"" + outside.string() + "/\"><img src=\"canary.png\">"
            "<a title=\">\" href=\"beside.txt\">link text</a></body></html>");
    // Through the browser engine, not the text system.
    const TestSupport::ScopedVariable helpers{"KILNHOUSE_HELPERS", std::string(BuildPaths::helpers)};
    const fs::path pdf = convert(page, "pdf");
    EXPECT_EQ(leaks(pdf), "");
    // Shows that the page was really printed; an empty PDF would pass the leak search as well.
    EXPECT_NE(TestSupport::capture({"pdftotext", pdf.string(), "-"}).out.find("Shown."), std::string::npos);
}

} // namespace

} // namespace LinkedContentBakeTestsFile
