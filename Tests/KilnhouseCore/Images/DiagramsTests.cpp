/*
 * Checks how Excalidraw JSON and draw.io XML are recognised, turned into SVG text and refused.
 * Small builders wrap fragments into whole documents, so that a test spells out only the element
 * or cell it is about, and the results are compared as exact pieces of SVG or as exact error
 * sentences. Further builders pack draw.io pages the way the editor does, as percent-encoded,
 * deflated and base64 text, including a stream that inflates to a huge size. The expected
 * coordinates follow from a margin of 20 around the drawing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "DeflateTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/Diagrams.h"
#include "KilnhouseCore/Images/DrawingArt.h"
#include "Platform/Base64.h"
#include "TestSupport.h"

namespace DiagramsTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::sentenceOf;
using TestSupport::TemporaryFolder;

namespace {

using TestSupport::bakeSentence;

// The elements are pasted in as raw JSON, so a test can pass malformed values or several
// comma-separated elements. The file name matters because it starts each error sentence.
Diagrams::Drawing scene(const std::string& elements, const std::string& extra = "") {
    return Diagrams::excalidraw(R"({"type":"excalidraw",)" + extra + R"("elements":[)" + elements + "]}",
                                "s.excalidraw");
}

// Supplies the root cell 0 and the layer 1 beneath it, which is the parent box uses unless told
// otherwise.
Diagrams::Drawing graph(const std::string& cells) {
    return Diagrams::drawio("<mxfile><diagram id=\"a\"><mxGraphModel><root><mxCell id=\"0\"/>"
                            "<mxCell id=\"1\" parent=\"0\"/>" +
                                cells + "</root></mxGraphModel></diagram></mxfile>",
                            "g.drawio");
}

// Escapes one character at a time and doesn't recognise existing entities, so "&lt;" becomes
// "&amp;lt;". The XML parser undoes exactly this step and hands the label over as it was written
// in the test.
std::string attributeText(const std::string& value) {
    std::string out;
    for (const char c : value)
        out += c == '&'   ? "&amp;"
               : c == '<' ? "&lt;"
               : c == '>' ? "&gt;"
               : c == '"' ? "&quot;"
                          : std::string(1, c);
    return out;
}

// Each box is 100 by 60, which the expected centres and edge ends below rely on. Only the label is
// escaped, so the id, style and parent must not contain quotes or markup.
std::string box(const std::string& id, double x, double y, const std::string& style = "",
                const std::string& value = "", const std::string& parent = "1") {
    return "<mxCell id=\"" + id + "\" value=\"" + attributeText(value) + "\" style=\"" + style +
           "\" vertex=\"1\" parent=\"" + parent + "\"><mxGeometry x=\"" + std::to_string(x) + "\" y=\"" +
           std::to_string(y) + "\" width=\"100\" height=\"60\" as=\"geometry\"/></mxCell>";
}

// Counts matches that don't overlap. The part must not be empty, as the search would then never
// advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++count;
    return count;
}

// Raw DEFLATE, percent-encoded first as the editor stores a page.
std::string compressedPage(const std::string& xml) {
    std::string encoded;
    // The unsigned type keeps bytes above 127 valid for isalnum and stops them from printing as
    // more than two hex digits. "<" becomes %3C, which with its terminator fills the four-byte
    // buffer.
    for (const unsigned char c : xml) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            encoded += static_cast<char>(c);
        else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return TestSupport::rawDeflate(encoded);
}

std::string mxfile(const std::vector<std::string>& pages) {
    std::string text = "<mxfile host=\"x\">";
    // The line breaks and indentation around the page are deliberate: a reader has to ignore them
    // before it decodes base64.
    for (const std::string& page : pages)
        text += "<diagram name=\"p\">\n  " + page + "\n</diagram>";
    return text + "</mxfile>";
}

TEST(Diagrams, Sniffing) {
    // Either the type or an elements key is enough for Excalidraw, and the extension is matched
    // without regard to case.
    const std::pair<std::string, std::string> yes[] = {{"a.excalidraw", R"({"type":"excalidraw"})"},
                                                       {"a.Excalidraw", R"({"elements":[]})"},
                                                       {"a.drawio", "<mxfile>"},
                                                       {"a.dio", "<?xml?><mxGraphModel>"}};
    for (const auto& [name, head] : yes)
        EXPECT_TRUE(Diagrams::isDiagram(name, TestSupport::bytes(head))) << name;
    // Both the extension and the content have to fit, so correct content under .json or .xml is
    // refused. In the last case the marker begins after 1024 spaces, beyond the part of the head
    // that is searched.
    const std::pair<std::string, std::string> no[] = {
        {"a.excalidraw", R"({"type":"scene"})"},
        {"a.json", R"({"type":"excalidraw","elements":[]})"},
        {"a.drawio", "<svg>"},
        {"a.xml", "<mxfile>"},
        {"a.excalidraw", std::string(1024, ' ') + R"("elements")"}};
    for (const auto& [name, head] : no)
        EXPECT_FALSE(Diagrams::isDiagram(name, TestSupport::bytes(head))) << name << head.substr(0, 30);
}

TEST(Excalidraw, RectangleFrame) {
    const auto drawing = scene(R"({"type":"rectangle","x":10,"y":20,"width":100,"height":50})");
    // The margin of 20 on each side makes the width 100 + 40 = 140 and the height 50 + 40 = 90.
    // The view box starts at 10 - 20 = -10 and 20 - 20 = 0.
    EXPECT_EQ(drawing.width, 140);
    EXPECT_EQ(drawing.height, 90);
    EXPECT_EQ(drawing.svg,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"140\" height=\"90\" viewBox=\"-10.0 0.0 140 "
              "90\">\n"
              "<rect x=\"-10.0\" y=\"0.0\" width=\"140\" height=\"90\" fill=\"#ffffff\"/>\n"
              "<rect x=\"10.0\" y=\"20.0\" width=\"100.0\" height=\"50.0\" rx=\"0.0\" stroke=\"#1e1e1e\" "
              "stroke-width=\"2.0\" fill=\"none\" opacity=\"1.0\" stroke-linecap=\"round\" "
              "stroke-linejoin=\"round\"/>\n"
              "</svg>");
}

TEST(Excalidraw, Coercions) {
    struct Case {
        std::string element;
        std::string expected;
    };
    // Unusable values fall back instead of failing the file: a stroke width of 0 gives the default
    // 2 and 0.1 is raised to 0.5. Numeric strings count for the width but not for the opacity,
    // where true counts as 1 of 100. Colours that refer to a URL or contain a quote are replaced
    // by the default, so they can't break out of the attribute. An angle of pi is 180 degrees
    // about the centre, 10 + 50 = 60 and 20 + 25 = 45.
    const Case cases[] = {
        {R"("strokeWidth":0)", "stroke-width=\"2.0\""},
        {R"("strokeWidth":0.1)", "stroke-width=\"0.5\""},
        {R"("strokeWidth":"3")", "stroke-width=\"3.0\""},
        {R"("opacity":"50")", "opacity=\"1.0\""},
        {R"("opacity":50)", "opacity=\"0.5\""},
        {R"("opacity":true)", "opacity=\"0.01\""},
        {R"("strokeColor":"transparent")", "stroke=\"none\""},
        {R"j("strokeColor":"url(#p)")j", "stroke=\"#1e1e1e\""},
        {R"("strokeColor":"red\" onload=\"x")", "stroke=\"#1e1e1e\""},
        {R"j("strokeColor":"rgba(1, 2, 3, 0.5)")j", "stroke=\"rgba(1, 2, 3, 0.5)\""},
        {R"("backgroundColor":"#abc")", "fill=\"#abc\""},
        {R"("strokeStyle":"dashed")", "stroke-dasharray=\"8 6\""},
        {R"("strokeStyle":"dotted")", "stroke-dasharray=\"2 5\""},
        {R"("roundness":{"type":3})", "rx=\"5.0\""},
        {R"("angle":3.141592653589793)", "transform=\"rotate(180.0 60.0 45.0)\""},
        {R"("x":true)", "x=\"1.0\""},
        {R"("x":"nan","y":1e999,"width":"inf")", "x=\"0.0\" y=\"0.0\" width=\"0.0\""},
        {R"("x":1,"x":7)", "x=\"7.0\""},
    };
    for (const Case& c : cases) {
        // The tested property comes last, so for x, y and width it repeats a key already set. The
        // last value has to win for those cases to show anything.
        const auto drawing =
            scene(R"({"type":"rectangle","x":10,"y":20,"width":100,"height":50,)" + c.element + "}");
        EXPECT_NE(drawing.svg.find(c.expected), std::string::npos) << c.element << "\n" << drawing.svg;
        // Searches the whole drawing, because a bad number could also reach the size or the view
        // box.
        EXPECT_EQ(drawing.svg.find("nan"), std::string::npos);
        EXPECT_EQ(drawing.svg.find("inf"), std::string::npos);
    }
}

TEST(Excalidraw, LinesAndArrows) {
    // The path ends where it began. It becomes a filled polygon only for a line with a background
    // colour, and stays a polyline otherwise.
    const std::string points = R"("x":0,"y":0,"points":[[0,0],[100,0],[100,100],[0,0]])";
    EXPECT_NE(scene(R"({"type":"line","backgroundColor":"#ff0000",)" + points + "}")
                  .svg.find("<polygon points=\"0.0,0.0 "),
              std::string::npos);
    EXPECT_NE(scene(R"({"type":"line",)" + points + "}").svg.find("<polyline"), std::string::npos);
    // An arrow is never filled, even along a closed path with a background, so the single polygon
    // counted below is its head.
    const std::string arrow = scene(R"({"type":"arrow","backgroundColor":"#ff0000",)" + points + "}").svg;
    EXPECT_NE(arrow.find("<polyline points=\"0.0,0.0 100.0,0.0 100.0,100.0 0.0,0.0\" stroke=\"#1e1e1e\" "
                         "stroke-width=\"2.0\" fill=\"none\""),
              std::string::npos)
        << arrow;
    EXPECT_EQ(occurrences(arrow, "<polygon"), 1u);
    EXPECT_EQ(occurrences(scene(R"({"type":"arrow","endArrowhead":null,)" + points + "}").svg, "<polygon"),
              0u);
    // The second polygon is the start head. The end head appears without being asked for, and only
    // an explicit null removes it.
    EXPECT_EQ(occurrences(scene(R"({"type":"arrow","startArrowhead":"dot",)" + points + "}").svg, "<polygon"),
              2u);
    // A head along +x of width 2: size 12, tip (10, 0), base (-2, 0).
    const std::string head = scene(R"({"type":"arrow","x":0,"y":0,"points":[[0,0],[10,0]]})").svg;
    EXPECT_NE(head.find("<polygon points=\"10.0,0.0 -2.0,6.0 -2.0,-6.0\" fill=\"#1e1e1e\" stroke=\"none\"/>"),
              std::string::npos)
        << head;
    // A line needs two usable points. The stray 5 in the second case isn't a point, which leaves
    // one, and the line is dropped without calling the file invalid.
    EXPECT_EQ(bakeSentence([] { scene(R"({"type":"line","points":[[0,0]]})"); }),
              "s.excalidraw has nothing drawn in it.");
    EXPECT_EQ(bakeSentence([] { scene(R"({"type":"line","points":[[0,0],5]})"); }),
              "s.excalidraw has nothing drawn in it.");
}

TEST(Excalidraw, Text) {
    const auto drawing =
        scene(R"({"type":"text","x":0,"y":0,"fontSize":20,"text":"a<b\nsecond\u0001\uFFFF\nthird"})");
    for (const char* y : {"y=\"16.0\"", "y=\"41.0\"", "y=\"66.0\""})
        EXPECT_NE(drawing.svg.find(y), std::string::npos) << y;
    EXPECT_NE(drawing.svg.find(">a&lt;b</text>"), std::string::npos);
    EXPECT_NE(drawing.svg.find(">second</text>"), std::string::npos);
    EXPECT_NE(drawing.svg.find(
                  "font-family=\"Helvetica, Arial, sans-serif\" fill=\"#1e1e1e\" text-anchor=\"start\""),
              std::string::npos);
    // Centred text is anchored at the middle of its width, 0 + 40 / 2 = 20. Empty text still
    // produces an element, so the position and font can be checked without any words.
    const auto centred =
        scene(R"({"type":"text","x":0,"y":0,"width":40,"textAlign":"center","fontFamily":3,"text":""})");
    EXPECT_NE(centred.svg.find("<text x=\"20.0\""), std::string::npos);
    EXPECT_NE(centred.svg.find("Menlo, monospace"), std::string::npos);
}

TEST(Excalidraw, Failures) {
    const std::string invalid = "s.excalidraw isn't a valid Excalidraw file.";
    const std::string nothing = "s.excalidraw has nothing drawn in it.";
    // Deleted elements and unsupported types are skipped, which leaves an empty drawing, not an
    // invalid file. The last three cases are valid JSON with numbers too large to draw: 1e300 is
    // still finite, 1.7e308 + 1.7e308 overflows to infinity, and in the arrow the stroke width
    // alone is extreme.
    const std::pair<std::string, std::string> cases[] = {
        {"{", invalid},
        {"[]", invalid},
        {R"({"elements":{}})", invalid},
        {R"({"elements":[1]})", invalid},
        {R"({"type":"excalidraw"})", invalid},
        {R"({"elements":[]})", nothing},
        {R"({"elements":[{"type":"rectangle","isDeleted":true},{"type":"image"},{"type":"frame"}]})",
         nothing},
        {R"({"elements":[{"type":"rectangle","width":1e300,"x":-1e300}]})", invalid},
        {R"({"elements":[{"type":"rectangle","width":1.7e308,"x":1.7e308}]})", invalid},
        {R"({"elements":[{"type":"arrow","strokeWidth":1e308,"points":[[0,0],[1,0]]}]})", invalid},
    };
    for (const auto& [text, sentence] : cases)
        EXPECT_EQ(bakeSentence([&] { Diagrams::excalidraw(text, "s.excalidraw"); }), sentence) << text;

    // The rectangle follows 100000 skipped images and must not be reached, so skipped elements
    // count towards the limit too.
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += R"({"type":"image"},)";
    EXPECT_EQ(bakeSentence([&] { scene(many + R"({"type":"rectangle"})"); }), nothing);
}

TEST(DrawIO, VerticesAndLabels) {
    // Labels are HTML inside an XML attribute: tags are dropped, <br> starts a new line and
    // entities are decoded once. "&lt;5" reads as "<5" and is escaped again for the SVG, while
    // "&amp;lt;5" reads as "&lt;5" and comes out as "&amp;lt;5". Decoding twice would make the two
    // labels the same.
    const auto drawing =
        graph(box("a", 0, 0, "text;fontSize=12", "<b>Total</b><br>&lt;5") +
              box("b", 200, 0, "rounded=1;dashed=1;fillColor=#dae8fc", "&amp;lt;5") +
              box("c", 400, 0, "ellipse;whiteSpace=wrap") + box("d", 600, 0, "shape=rhombus"));
    const std::string& svg = drawing.svg;
    EXPECT_EQ(occurrences(svg, "<rect"), 2u) << svg; // the background and box b
    EXPECT_NE(svg.find(">Total</text>"), std::string::npos);
    EXPECT_NE(svg.find(">&lt;5</text>"), std::string::npos);
    EXPECT_NE(svg.find(">&amp;lt;5</text>"), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#000000\" text-anchor=\"middle\""), std::string::npos);
    EXPECT_NE(
        svg.find("<rect x=\"200.0\" y=\"0.0\" width=\"100.0\" height=\"60.0\" rx=\"9.0\" fill=\"#dae8fc\" "
                 "stroke=\"#000000\" stroke-width=\"1.0\" stroke-dasharray=\"6 4\"/>"),
        std::string::npos)
        << svg;
    EXPECT_NE(svg.find("<ellipse cx=\"450.0\" cy=\"30.0\" rx=\"50.0\" ry=\"30.0\""), std::string::npos);
    EXPECT_NE(svg.find("<polygon points=\"650.0,0.0 700.0,30.0 650.0,60.0 600.0,30.0\""), std::string::npos);
    // The last box ends at 600 + 100 = 700, and the margins bring that to 740. The height is 60 +
    // 40 = 100.
    EXPECT_EQ(drawing.width, 740);
    EXPECT_EQ(drawing.height, 100);

    // The label sits on the wrapper while the style and geometry sit on the cell inside, so both
    // have to be combined into one shape.
    const auto wrapped =
        graph("<UserObject id=\"u\" label=\"Named\"><mxCell style=\"rounded=1\" vertex=\"1\" parent=\"1\">"
              "<mxGeometry width=\"100\" height=\"60\" as=\"geometry\"/></mxCell></UserObject>");
    EXPECT_NE(wrapped.svg.find("rx=\"9.0\""), std::string::npos);
    EXPECT_NE(wrapped.svg.find(">Named</text>"), std::string::npos);
}

TEST(DrawIO, GroupOffsets) {
    // A child's position is relative to its group: 100 + 10 = 110 and 200 + 10 = 210.
    const auto child = graph(box("g", 100, 200) + box("c", 10, 10, "", "", "g"));
    EXPECT_NE(child.svg.find("<rect x=\"110.0\" y=\"210.0\""), std::string::npos);
    // Builds 26 nested groups, each shifted by 1 from its parent. Adding up every ancestor would
    // put the leaf at 26, but the expected 20 shows that the walk up the parents ends after 20
    // steps. Such a bound also ends the walk if parents form a loop.
    std::string chain = box("g0", 1, 0);
    for (int i = 1; i <= 25; ++i)
        chain += box("g" + std::to_string(i), 1, 0, "", "", "g" + std::to_string(i - 1));
    chain += box("leaf", 0, 0, "", "leaf", "g25");
    // Group g19 lies at x = 20 as well, so the rectangle alone would prove nothing. Only the leaf
    // has a label, and the text right after the rectangle, centred at 20 + 50 = 70, identifies it.
    EXPECT_NE(graph(chain).svg.find(
                  "<rect x=\"20.0\" y=\"0.0\" width=\"100.0\" height=\"60.0\" rx=\"0.0\" fill=\"#ffffff\" "
                  "stroke=\"#000000\" stroke-width=\"1.0\"/>\n<text x=\"70.0\""),
              std::string::npos);
}

TEST(DrawIO, Edges) {
    // Joins a to b by their ids, so both boxes have to be in the same graph. The extra text goes
    // inside the geometry, where points belong.
    const auto edge = [](const std::string& style, const std::string& extra = "",
                         const std::string& value = "") {
        return "<mxCell id=\"e\" value=\"" + attributeText(value) + "\" style=\"" + style +
               "\" edge=\"1\" parent=\"1\" source=\"a\" target=\"b\"><mxGeometry relative=\"1\" "
               "as=\"geometry\">" +
               extra + "</mxGeometry></mxCell>";
    };
    for (const std::string shape : {"", "ellipse"}) {
        // The line runs between the centres but is cut at each outline: it leaves the first box at
        // x = 100 and meets the second at x = 300, both at y = 30. Rectangles and ellipses share
        // these points because the line is horizontal.
        const auto drawing = graph(box("a", 0, 0, shape) + box("b", 300, 0, shape) + edge(""));
        EXPECT_NE(
            drawing.svg.find("<polyline points=\"100.0,30.0 300.0,30.0\" fill=\"none\" stroke=\"#000000\" "
                             "stroke-width=\"1.0\"/>"),
            std::string::npos)
            << drawing.svg;
        EXPECT_EQ(occurrences(drawing.svg, "<polygon"), 1u);
    }
    EXPECT_EQ(occurrences(graph(box("a", 0, 0) + box("b", 300, 0) + edge("endArrow=none;dashed=1")).svg,
                          "<polygon"),
              0u);
    const auto labelled = graph(box("a", 0, 0) + box("b", 300, 0) + edge("", "", "one<br>two"));
    // The background behind the label is as wide as the longest line, three characters: 3 × 12 ×
    // 0.58 + 6 = 26.88. Using svgNumber keeps the test independent of how many decimals are
    // printed.
    EXPECT_NE(labelled.svg.find("width=\"" + svgNumber(3 * 12 * 0.58 + 6) + "\" height=\"32.0\""),
              std::string::npos)
        << labelled.svg;

    // The source names a cell that doesn't exist, and the geometry is left open so that each check
    // can add its own point and the closing tags. Without a source point the edge has no start and
    // is left out, while the box is still drawn.
    const std::string loose =
        "<mxCell id=\"e\" edge=\"1\" parent=\"1\" source=\"zz\" target=\"b\"><mxGeometry as=\"geometry\">";
    EXPECT_EQ(occurrences(graph(box("b", 300, 0) + loose + "</mxGeometry></mxCell>").svg, "<polyline"), 0u);
    EXPECT_NE(graph(box("b", 300, 0) + loose +
                    "<mxPoint x=\"-50\" y=\"30\" as=\"sourcePoint\"/></mxGeometry></mxCell>")
                  .svg.find("<polyline points=\"-50.0,30.0 300.0,30.0\""),
              std::string::npos);
    // A missing y doesn't count as 0. The point is unusable and the edge is dropped, just as with
    // "nan" below.
    EXPECT_EQ(occurrences(graph(box("b", 300, 0) + loose +
                                "<mxPoint x=\"-50\" as=\"sourcePoint\"/></mxGeometry></mxCell>")
                              .svg,
                          "<polyline"),
              0u);
    EXPECT_EQ(occurrences(graph(box("b", 300, 0) + loose +
                                "<mxPoint x=\"nan\" y=\"1\" as=\"sourcePoint\"/></mxGeometry></mxCell>")
                              .svg,
                          "<polyline"),
              0u);
}

TEST(DrawIO, Pages) {
    const std::string first =
        "<mxGraphModel><root><mxCell id=\"0\"/>" + box("a", 0, 0) + "</root></mxGraphModel>";
    const std::string second =
        "<mxGraphModel><root><mxCell id=\"0\"/>" + box("z", 900, 900) + "</root></mxGraphModel>";
    // Only the first page is drawn: two rectangles are the background and one box, and the box at
    // 900 from the second page doesn't widen the picture beyond 140.
    const auto plain = Diagrams::drawio(mxfile({first, second}), "p.drawio");
    EXPECT_EQ(occurrences(plain.svg, "<rect"), 2u);
    EXPECT_EQ(plain.width, 140);

    const std::string packed = Platform::base64(compressedPage(first));
    std::string wrapped;
    // Breaks the base64 into lines of 60 characters, so line breaks inside the data have to be
    // ignored as well.
    for (std::size_t i = 0; i < packed.size(); i += 60)
        wrapped += packed.substr(i, 60) + "\n";
    const auto compressed =
        Diagrams::drawio(mxfile({wrapped, Platform::base64(compressedPage(second))}), "c.drawio");
    // A packed page must give the same drawing as the plain one, character for character.
    EXPECT_EQ(compressed.svg, plain.svg);

    const std::string unreadable = "x.drawio isn't a readable draw.io diagram.";
    // Damage at each layer gives the same sentence: unclosed XML, base64 that isn't a deflate
    // stream, a stream cut after four bytes, and text that isn't base64. An empty page is valid
    // and is reported as having nothing drawn. A document type with an entity declaration is
    // refused outright.
    const std::pair<std::string, std::string> cases[] = {
        {"<mxfile><diagram>", unreadable},
        {mxfile({Platform::base64("not deflate at all")}), unreadable},
        {mxfile({Platform::base64(compressedPage("<mxGraphModel>").substr(0, 4))}), unreadable},
        {mxfile({"%%%"}), unreadable},
        {mxfile({""}), "x.drawio has nothing drawn on its first page."},
        {mxfile({"<mxGraphModel><root><mxCell id=\"0\"/></root></mxGraphModel>"}),
         "x.drawio has nothing drawn on its first page."},
        {"<!DOCTYPE x [<!ENTITY e \"e\">]><mxfile/>", unreadable},
    };
    for (const auto& [text, sentence] : cases)
        EXPECT_EQ(bakeSentence([&] { Diagrams::drawio(text, "x.drawio"); }), sentence) << text;

    // Bad percent-encoding inside a page that inflates fine.
    const auto badPercent = [](const std::string& raw) {
        return mxfile({Platform::base64(TestSupport::rawDeflate(raw))});
    };
    // G isn't a hex digit, so %3G can't be decoded. On the next line the digits are fine, but the
    // bytes FF FE aren't valid UTF-8.
    EXPECT_EQ(bakeSentence([&] { Diagrams::drawio(badPercent("%3CmxGraphModel%3G"), "x.drawio"); }), unreadable);
    EXPECT_EQ(bakeSentence([&] { Diagrams::drawio(badPercent("%FF%FE"), "x.drawio"); }), unreadable);
}

// A raw DEFLATE stream of `blocks` × 64 KiB of zeros, built by repeating one compressed block, so that
// a gigabyte costs next to nothing to make.
std::string zeroBomb(std::size_t blocks) {
    z_stream stream{};
    // The negative window size asks zlib for raw deflate, without a header or checksum.
    deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> zeros(65536, 0);
    // All calls share one stream, so what a call returns depends on the calls before it.
    const auto chunk = [&](int flush) {
        // Larger than the 65536 bytes of input, so one deflate call has room for all of its
        // output. The unused tail is cut off below.
        std::string out(70000, '\0');
        stream.next_in = zeros.data();
        // The finishing call adds no data and only writes the end of the stream.
        stream.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    // A sync flush ends on a byte boundary, which is what allows the pieces to be joined as plain
    // strings. The first two are kept apart because the compressor hasn't settled yet and their
    // bytes may differ from later ones.
    std::string bomb = chunk(Z_SYNC_FLUSH) + chunk(Z_SYNC_FLUSH);
    const std::string repeated = chunk(Z_SYNC_FLUSH);
    // Proves that the output has become periodic. If the next piece differed, repeating this one
    // wouldn't stand for what the compressor would have written.
    EXPECT_EQ(chunk(Z_SYNC_FLUSH), repeated);
    for (std::size_t i = 4; i < blocks; ++i)
        bomb += repeated;
    // The closing piece has to come last, since a decoder stops at the final block and would
    // ignore whatever followed.
    bomb += repeated + chunk(Z_FINISH);
    deflateEnd(&stream);
    return bomb;
}

TEST(DrawIO, InflationStopsAtTheFileLimit) {
    const std::string page = mxfile({Platform::base64(zeroBomb(16384))}); // 1 GiB inflated
    // Started after the page is built, so only the reading is measured. Without a cap during
    // inflation the sentence could still be right, but the time would show the wasted work.
    const TestSupport::ProcessorTimer start;
    EXPECT_EQ(bakeSentence([&] { Diagrams::drawio(page, "bomb.drawio"); }),
              "bomb.drawio isn't a readable draw.io diagram.");
    if (!TestSupport::sanitizedBuild) {
        EXPECT_LT(start.elapsed(), std::chrono::seconds(2));
    }
}

TEST(Diagrams, FileLimit) {
    const TemporaryFolder folder;
    std::string text = R"({"elements":[{"type":"rectangle","width":1,"height":1}]})";
    // Pads with spaces after the closing brace, which JSON permits, so the file has exactly the
    // largest allowed size and is still valid.
    text.resize(Diagrams::maxFileBytes, ' ');
    // Parsing 64 MiB is slow under the sanitizers, which look for memory faults, not limits.
    if (!TestSupport::sanitizedBuild) {
        // A width of 1 plus the two margins of 20 makes 41, so the file was really parsed and not
        // merely let through.
        EXPECT_EQ(Diagrams::svg(folder.write("big.excalidraw", text)).width, 41);
    }
    text += ' ';
    // One byte over the limit is enough for a refusal, although the JSON is still valid.
    EXPECT_EQ(bakeSentence([&] { Diagrams::svg(folder.write("bigger.excalidraw", text)); }),
              "bigger.excalidraw is larger than 64 MB.");
    // A bare model is accepted without the surrounding mxfile, diagram and root elements. The
    // width is 100 + 40 = 140.
    EXPECT_EQ(
        Diagrams::svg(folder.write("plain.dio", "<mxGraphModel>" + box("a", 0, 0) + "</mxGraphModel>")).width,
        140);
}

} // namespace

} // namespace DiagramsTestsFile
