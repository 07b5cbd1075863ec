/*
 * Builds small PowerPoint packages in a temporary folder and checks which slides are listed, in
 * what order, and what text comes out. The helpers nest: paragraph makes the XML that slide wraps,
 * deck adds a presentation part with its relationships, and zip writes the package to disk. The
 * table test hands each package to slideOrder, slideCount and text, so that the three have to
 * agree. The last test repeats this on a deck exported by LibreOffice and edited by Python
 * scripts, and is skipped where those aren't installed.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "KilnhouseCore/Office/PPTX.h"
#include "TestSupport.h"
#include "ZipTestSupport.h"

namespace PPTXTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

using Members = TestSupport::ZipMembers;

fs::path zip(const fs::path& path, const Members& members) {
    return TestSupport::writeZip(path, members);
}

// rootAttributes lands inside the p:sld start tag, right after the namespaces, so it must bring
// its own leading blank.
std::string slide(const std::string& paragraphs, const std::string& rootAttributes = "") {
    return "<?xml version=\"1.0\"?><p:sld xmlns:a=\"urn:a\" xmlns:p=\"urn:p\"" + rootAttributes +
           "><p:cSld><p:spTree><p:sp><p:txBody>" + paragraphs + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// Runs go in unescaped, so they must hold no & or <.
std::string paragraph(std::initializer_list<const char*> runs) {
    std::string xml = "<a:p>";
    for (const char* run : runs)
        xml += std::string("<a:r><a:t>") + run + "</a:t></a:r>";
    return xml + "</a:p>";
}

// A presentation listing the given slide parts, in this order, through its relationships.
Members deck(const std::vector<std::string>& order, Members slides) {
    std::string list = "<p:presentation xmlns:p=\"urn:p\" xmlns:r=\"urn:r\"><p:sldIdLst>";
    std::string rels = "<Relationships>";
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The same id ties the list entry to its relationship: for i = 0, rId10 points at slides/
        // plus order[0]. Targets are relative to ppt/, where the callers put the slide parts.
        const std::string id = "rId" + std::to_string(i + 10);
        list += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
        rels += "<Relationship Id=\"" + id + "\" Target=\"slides/" + order[i] + "\"/>";
    }
    // The presentation's order lives only in these two parts. The slide parts keep the names and
    // sequence the caller gave them, so the two can disagree.
    slides.push_back({"ppt/presentation.xml", list + "</p:sldIdLst></p:presentation>"});
    slides.push_back({"ppt/_rels/presentation.xml.rels", rels + "</Relationships>"});
    return slides;
}

// Headings and lines of the text, "/" between paragraphs.
std::string lines(const Platform::AttributedText& text) {
    std::string plain = text.plainText();
    std::string result;
    for (char c : plain)
        result += c == '\n' ? '/' : c;
    // Dropping the slashes at the end makes the comparison independent of how many line breaks
    // close the text. Two breaks in a row further in stay visible as "//".
    while (result.ends_with('/'))
        result.pop_back();
    return result;
}

} // namespace

TEST(PPTX, OrderHiddenSlidesAndText) {
    const TestSupport::TemporaryFolder folder;
    // Blanks between attributes are legal XML, so 700 of them push the flag past the first 600
    // bytes and the slide stays well formed.
    const std::string padding(700, ' ');
    struct Case {
        const char* name;
        Members members;
        std::vector<std::string> order;
        std::string text;
    };
    // Hidden and unreadable slides are numbered differently. A hidden one is left out of the
    // order, so with slide 2 hidden the third slide is headed "Slide 2". An unreadable one, here
    // an empty part, stays in the order and in the count but gives no text, so the slide after it
    // is still "Slide 3". Without a presentation part the number in the name decides: 2 comes
    // before 10, which a plain string comparison would turn round.
    const Case cases[] = {
        {"the presentation's order, not the part names",
         deck({"slide3.xml", "slide1.xml", "slide2.xml"},
              {{"ppt/slides/slide1.xml", slide(paragraph({"one"}))},
               {"ppt/slides/slide2.xml", slide(paragraph({"two"}))},
               {"ppt/slides/slide3.xml", slide(paragraph({"three"}))},
               {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"}}),
         {"ppt/slides/slide3.xml", "ppt/slides/slide1.xml", "ppt/slides/slide2.xml"},
         "Slide 1/three//Slide 2/one//Slide 3/two"},
        {"a hidden slide leaves no gap; the flag past 600 bytes isn't seen",
         deck({"slide1.xml", "slide2.xml", "slide3.xml"},
              {{"ppt/slides/slide1.xml", slide(paragraph({"one"}))},
               {"ppt/slides/slide2.xml", slide(paragraph({"two"}), " show=\"0\"")},
               {"ppt/slides/slide3.xml", slide(paragraph({"three"}), padding + " show=\"0\"")}}),
         {"ppt/slides/slide1.xml", "ppt/slides/slide3.xml"},
         "Slide 1/one//Slide 2/three"},
        {"without a presentation part, slides by number and hidden ones kept",
         {{"ppt/slides/slide10.xml", slide(paragraph({"ten"}))},
          {"ppt/slides/slide2.xml", slide(paragraph({"two"}), " show=\"0\"")}},
         {"ppt/slides/slide2.xml", "ppt/slides/slide10.xml"},
         "Slide 1/two//Slide 2/ten"},
        {"runs join, blank paragraphs go, blanks around words stay, pictures give (no text)",
         deck({"slide1.xml", "slide2.xml"},
              {{"ppt/slides/slide1.xml",
                slide(paragraph({"Hel", "lo"}) + paragraph({" \t "}) + paragraph({" Hi "}) + paragraph({"end"}))},
               {"ppt/slides/slide2.xml", slide("<p:pic/>")}}),
         {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"},
         "Slide 1/Hello/ Hi /end//Slide 2/(no text)"},
        {"an unreadable slide leaves a gap in the numbering",
         deck({"slide1.xml", "slide2.xml", "slide3.xml"},
              {{"ppt/slides/slide1.xml", slide(paragraph({"one"}))},
               {"ppt/slides/slide2.xml", ""},
               {"ppt/slides/slide3.xml", slide(paragraph({"three"}))}}),
         {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"},
         "Slide 1/one//Slide 3/three"},
    };
    int made = 0;
    for (const auto& c : cases) {
        // The first case becomes deck1.pptx, which the style checks below open again, so it has to
        // stay first.
        const fs::path path = zip(folder / ("deck" + std::to_string(++made) + ".pptx"), c.members);
        EXPECT_EQ(PPTX::slideOrder(path, nullptr), c.order) << c.name;
        EXPECT_EQ(OfficeEngine::slideCount(path), static_cast<std::int64_t>(c.order.size())) << c.name;
        EXPECT_EQ(lines(PPTX::text(path, nullptr)), c.text) << c.name;
    }
    // Headings bold at 18 pt, the body at 12 pt.
    const auto blocks = PPTX::text(folder / "deck1.pptx", nullptr).blocks();
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].paragraph.runs.at(0).style.bold);
    EXPECT_EQ(blocks[0].paragraph.runs.at(0).style.pointSize, 18);
    EXPECT_FALSE(blocks[1].paragraph.runs.at(0).style.bold);
    EXPECT_EQ(blocks[1].paragraph.runs.at(0).style.pointSize, 12);
}

TEST(PPTX, NoSlidesAndCancelling) {
    const TestSupport::TemporaryFolder folder;
    // This package is readable but lists nothing, while the next file is no package at all. Both
    // end in the same sentence with the file's own name.
    const fs::path empty = zip(folder / "empty.pptx", {{"ppt/presentation.xml", "<p:presentation/>"}});
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { PPTX::text(empty, nullptr); }), "empty.pptx has no slides.");
    const fs::path text = folder.write("notes.pptx", "not a package");
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { PPTX::text(text, nullptr); }), "notes.pptx has no slides.");
    const fs::path deck1 = zip(folder / "deck.pptx", {{"ppt/slides/slide1.xml", slide(paragraph({"x"}))}});
    BakeJob job;
    job.cancel();
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { PPTX::text(deck1, &job); }), "Cancelled. No files were saved.");
    // The deck has a slide, so the empty order comes from the cancelled job. slideOrder doesn't
    // throw here, but text must report the cancelling and not mistake the empty order for a deck
    // without slides.
    EXPECT_TRUE(PPTX::slideOrder(deck1, &job).empty());
    EXPECT_EQ(PPTX::number("ppt/slides/slide12.xml"), 12);
    EXPECT_EQ(PPTX::number("ppt/slides/slide.xml"), 0);
}

// A deck the suite exports from one of its own templates, then reordered with a slide hidden.
TEST(PPTX, SuiteDeckReorderedWithAHiddenSlide) {
    const fs::path templateDeck = "/usr/lib/libreoffice/share/template/common/presnt/Beehive.otp";
    if (!fs::exists("/usr/bin/soffice") || !fs::exists(templateDeck) || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "the office suite's impress part is not installed";
    const TestSupport::TemporaryFolder folder;
    ASSERT_TRUE(TestSupport::run({"/usr/bin/soffice", TestSupport::officeProfile(folder / "profile"),
                                  "--headless", "--convert-to", "pptx", "--outdir", folder.path().string(),
                                  templateDeck.string()}));
    const fs::path original = folder / "Beehive.pptx";
    const auto order = PPTX::slideOrder(original, nullptr);
    // The swap below takes both entries by index, so it needs two slides.
    ASSERT_EQ(order.size(), 2u);
    const std::string before = lines(PPTX::text(original, nullptr));
    // Reverse the slide list, then hide the slide that came first.
    const fs::path edited = folder / "edited.pptx";
    // The swap needs the placeholder @0: entries A B become @0 B, then @0 A, then B A. Replacing A
    // by B directly would leave two equal entries, and the next replacement would change both. The
    // part names stay as they were.
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import re,sys,zipfile\n"
         "src=zipfile.ZipFile(sys.argv[1]); out=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
         "for item in src.infolist():\n"
         "  data=src.read(item.filename)\n"
         "  if item.filename=='ppt/presentation.xml':\n"
         "    ids=re.findall(rb'<p:sldId [^>]*/>',data); data=data.replace(ids[0],b'@0').replace(ids[1],ids[0])."
         "replace(b'@0',ids[1])\n"
         "  out.writestr(item,data)\n"
         "out.close()",
         original.string(), edited.string()}));
    EXPECT_EQ(PPTX::slideOrder(edited, nullptr), (std::vector<std::string>{order[1], order[0]}));
    const fs::path hidden = folder / "hidden.pptx";
    // order[1] now comes first in the list. The blank after p:sld limits the match to a tag of
    // exactly that name, and the count of 1 to its first occurrence.
    ASSERT_TRUE(TestSupport::run(
        {"/usr/bin/python3", "-c",
         "import sys,zipfile\n"
         "src=zipfile.ZipFile(sys.argv[1]); out=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
         "for item in src.infolist():\n"
         "  data=src.read(item.filename)\n"
         "  if item.filename==sys.argv[3]: data=data.replace(b'<p:sld ',b'<p:sld show=\"0\" ',1)\n"
         "  out.writestr(item,data)\n"
         "out.close()",
         edited.string(), hidden.string(), order[1]}));
    EXPECT_EQ(PPTX::slideOrder(hidden, nullptr), (std::vector<std::string>{order[0]}));
    EXPECT_EQ(OfficeEngine::slideCount(hidden), 1);
    const std::string after = lines(PPTX::text(hidden, nullptr));
    EXPECT_TRUE(after.starts_with("Slide 1/")) << after;
    EXPECT_EQ(after.find("Slide 2"), std::string::npos) << after;
    // The slide left is the original's first, now numbered 1 as before.
    EXPECT_EQ(after, before.substr(0, before.find("//Slide 2"))) << before;
}

} // namespace PPTXTestsFile
