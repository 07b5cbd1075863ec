/*
 * Checks the readers that turn EBU STL, LRC, SBV and TTML bytes into cues, before any sorting or
 * writing takes place. The EBU and TTML readers take a file name for their failure sentences and
 * are called through read, which turns a BakeError into a single marker cue; failure builds the
 * same cue for the expected side, so errors fit into the tables. The LRC and SBV readers take only
 * text and answer unusable input with an empty list. The last two tests feed the readers hostile
 * entities, extreme nesting and very long lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/SubtitleFormats.h"
#include "SubtitleFixtures.h"
#include "TestSupport.h"

using namespace KilnhouseCore;
using namespace SubtitleFixtures;
using SubtitleConverter::Cue;

namespace KilnhouseCore::SubtitleConverter {
// Declared here so that failed comparisons print cues the same way in both test files; the
// definition is in SubtitleConverterTests.cpp. It has to be visible before the first EXPECT_EQ on
// cues, because instantiating GoogleTest's printer for Cue differently in two files would break
// the one-definition rule.
void PrintTo(const Cue& cue, std::ostream* out);
} // namespace KilnhouseCore::SubtitleConverter

namespace SubtitleFormatsTestsFile {

namespace {

// The cues, or the sentence of the failure as the only cue's text.
template <class Reader> std::vector<Cue> read(Reader reader, std::string_view bytes, std::string_view name) {
    try {
        return reader(bytes, name);
    } catch (const BakeError& error) {
        // No cue expected from good input in these tables has a negative time, so -1 keeps a
        // failure from passing as a cue. Exceptions other than BakeError aren't caught and fail
        // the test.
        return {{-1, -1, error.errorDescription()}};
    }
}
// Has to build the same cue as the catch branch of read, or no expected failure would match.
std::vector<Cue> failure(const std::string& sentence) {
    return {{-1, -1, sentence}};
}

// A subtitle may span several TTI blocks. Extension 0xFF closes it, other values such as 0 or 1
// leave it open, and a block with the comment flag set is skipped even in between. The first block
// supplies the times. A subtitle still open at the end of the file is dropped, as "open" shows.
TEST(SubtitleFormats, ReadsEBUSubtitles) {
    const std::string gsi = ebuGSI();
    // Starts at 1 second and 12 frames, so the start reveals the frame rate in use: 12/25 gives
    // 1.48, 12/30 gives 1.4 and 12/24 gives 1.5.
    const std::string one = ebuTTI({0, 0, 1, 12}, {0, 0, 3, 0}, "Hello");
    // The smallest file that can be read is 1024 + 128 = 1152 bytes. Unlike the other readers,
    // this one drops equal and backward times, and it throws when no text remains. In table 00 an
    // accent byte precedes its letter, so C2 65 becomes an accented e, and a final C2 with no
    // letter after it vanishes. Hours aren't held to a day: 255 hours is 918000 seconds.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<Cue> cues;
    } cases[] = {
        {"one GSI and one TTI block, 1152 bytes; 1.48 s at 25 frames", gsi + one, {{1.48, 3, "Hello"}}},
        {"1151 bytes are too short", (gsi + one).substr(0, 1151),
         failure("s.stl is too short to be EBU subtitles.")},
        {"no bytes", "", failure("s.stl is too short to be EBU subtitles.")},
        {"trailing bytes that fill no block are ignored",
         gsi + one + std::string(127, 'x'),
         {{1.48, 3, "Hello"}}},
        {"STL30.01 gives 30 frames", ebuGSI("STL30.01") + one, {{1.4, 3, "Hello"}}},
        {"STL24.00 gives 24 frames", ebuGSI("STL24.00") + one, {{1.5, 3, "Hello"}}},
        {"STL23.98 gives 25 frames", ebuGSI("STL23.98") + one, {{1.48, 3, "Hello"}}},
        {"an unexpected code gives 25 frames", ebuGSI("\xFF\xFEXXXXXX") + one, {{1.48, 3, "Hello"}}},
        {"a subtitle over two blocks around a comment takes the first block's times",
         gsi + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "First", 0) +
             ebuTTI({0, 0, 9, 0}, {0, 0, 9, 5}, "note", 0xFF, 1) +
             ebuTTI({0, 0, 5, 0}, {0, 0, 6, 0}, "\x8Asecond", 0xFF),
         {{1, 2, "First\nsecond"}}},
        {"control bytes vanish, 0x8A breaks the line, lines are trimmed",
         gsi + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0},
                      "\x0B\x0B\x80I\x81t\x82\x83\x84\x85 \x8A\x8A  \x1Fnext\x8F  \x8A"),
         {{1, 2, "It\nnext"}}},
        {"table 00 is ISO 6937: accents before their letter",
         gsi + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "Caf\xC2\x65 cr\xC1\x65me \xC8\x61\xCB\x63 \xE9\xFB \xC2"),
         {{1, 2, "Caf\xC3\xA9 cr\xC3\xA8me \xC3\xA4\xC3\xA7 \xC3\x98\xC3\x9F"}}},
        {"an unknown table keeps the ISO 8859-1 reading",
         ebuGSI("STL25.01", "  ") + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "Caf\xE9"),
         {{1, 2, "Caf\xC3\xA9"}}},
        {"table 01 is ISO 8859-5",
         ebuGSI("STL25.01", "01") + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "\xB4\xD0"),
         {{1, 2, "\xD0\x94\xD0\xB0"}}},
        {"table 03 is ISO 8859-7",
         ebuGSI("STL25.01", "03") + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "\xC1\xE2"),
         {{1, 2, "\xCE\x91\xCE\xB2"}}},
        {"equal and backward times, empty text and an unfinished subtitle are dropped",
         gsi + ebuTTI({0, 0, 2, 0}, {0, 0, 2, 0}, "same") + ebuTTI({0, 0, 3, 0}, {0, 0, 2, 0}, "back") +
             ebuTTI({0, 0, 4, 0}, {0, 0, 5, 0}, " \x8A ") + ebuTTI({0, 0, 6, 0}, {0, 0, 7, 0}, "kept") +
             ebuTTI({0, 0, 8, 0}, {0, 0, 9, 0}, "open", 1),
         {{6, 7, "kept"}}},
        {"only empty subtitles", gsi + ebuTTI({0, 0, 2, 0}, {0, 0, 2, 0}, "same"),
         failure("s.stl has no subtitle text.")},
        {"hours and minutes", gsi + ebuTTI({10, 1, 0, 0}, {255, 0, 0, 0}, "late"), {{36060, 918000, "late"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(SubtitleFormats::ebu, c.bytes, "s.stl"), c.cues) << c.name;
}

// LRC stores only start times, so each end is worked out from the next entry after sorting. Chorus
// at 1 s would last until 21 but is cut after 8 s, at 9. Verse at 21 has only 0.2 s before the
// next entry and is raised to 0.5 s, so it overlaps Quick. The last entry gets 4 s.
TEST(SubtitleFormats, ReadsLRCLyrics) {
    // An entry without text makes no cue but still ends the one before it. An offset is in
    // milliseconds, is subtracted, and applies only to the lines below it: with 500, 20.00 becomes
    // 19.5 and 0.20 stops at 0. An offset line that can't be read leaves the previous offset in
    // force, which is why C at 20 still moves to 22. Equal starts keep file order, and the first
    // of them gets the 0.5 s minimum.
    const struct {
        const char* name;
        std::string text;
        std::vector<Cue> cues;
    } cases[] = {
        {"two tags on one line; ends at the next entry, 8 s at most, 0.5 s at least, 4 s for the last",
         "[ar:Artist]\n[ti:Title]\n[length: "
         "03:00]\n[00:01.00][00:30.00]Chorus\n[00:21.00]Verse\n[00:21.20]Quick\n",
         {{1, 9, "Chorus"}, {21, 21.5, "Verse"}, {21.2, 29.2, "Quick"}, {30, 34, "Chorus"}}},
        {"a tag without text ends the line before it",
         "[00:01.00]A\n[00:03.00]\n[00:04.00]  \n",
         {{1, 3, "A"}}},
        {"fractions after a dot or a colon; three-digit minutes",
         "[00:01:50]A\n[100:00.5]B\n[1:2.125]C\n",
         {{1.5, 9.5, "A"}, {62.125, 70.125, "C"}, {6000.5, 6004.5, "B"}}},
        {"an offset of 500 moves later lines earlier and clamps at 0",
         "[00:10.00]before\n[offset:500]\n[00:00.20]clamped\n[00:20.00]after\n",
         {{0, 8, "clamped"}, {10, 18, "before"}, {19.5, 23.5, "after"}}},
        {"a leading plus, a negative offset, and an offset without a number",
         "[Offset: +1000 ]\n[00:05.00]A\n[offset:-2000]\n[00:10.00]B\n[offset:\n[offset:x]\n[00:20.00]C\n",
         {{4, 12, "A"}, {12, 20, "B"}, {22, 26, "C"}}},
        {"word timings go, blanks around them stay",
         "[00:01.00] <00:01.00>Hel<00:01.50>lo <00:02.00>there <1:2:3>\n",
         {{1, 5, "Hello there <1:2:3>"}}},
        {"every tag of a line takes the text after the last one",
         "[00:01.00]one [00:02.00]two\n",
         {{1, 2, "two"}, {2, 6, "two"}}},
        {"malformed tags are plain text or skip the line",
         "[1234:00]A\n[00:123]B\n[00:01.1234]C\n[00:01.]D\n[:01]E\n",
         {}},
        {"CRLF, CR, U+2028 and U+0085 all end lines",
         "[00:01.00]A\r\n[00:02.00]B\r[00:03.00]C\xE2\x80\xA8[00:04.00]D\xC2\x85[00:05.00]E",
         {{1, 2, "A"}, {2, 3, "B"}, {3, 4, "C"}, {4, 5, "D"}, {5, 9, "E"}}},
        {"equal times keep file order",
         "[00:02.00]first\n[00:01.00]zero\n[00:02.00]second\n",
         {{1, 2, "zero"}, {2, 2.5, "first"}, {2, 6, "second"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubtitleFormats::lrc(c.text), c.cues) << c.name;
}

// SBV clocks are looser than SRT ones. A single piece counts as seconds, so "5,6" is a cue, and
// empty pieces between commas are skipped, so "1:5,,1:6" runs from 65 to 66. There is no upper
// limit on hours, but 1e400 doesn't fit a double and drops its block. An end before the start is
// kept.
TEST(SubtitleFormats, ReadsSBVCaptions) {
    const struct {
        const char* name;
        std::string text;
        std::vector<Cue> cues;
    } cases[] = {
        {"blocks of a timing line and text",
         "0:00:01.500,0:00:03.000\nHello\nworld\n\n0:00:04.000,0:00:02.000\nBack\n",
         {{1.5, 3, "Hello\nworld"}, {4, 2, "Back"}}},
        {"CRLF and separator lines holding blanks",
         "0:00:01.000,0:00:02.000\r\nA\r\n \r\n0:00:03.000,0:00:04.000\r\nB\r\n\t\r\n",
         {{1, 2, "A"}, {3, 4, "B"}}},
        {"one to three clock pieces, empty pieces dropped, no upper bound",
         "5,6\nA\n\n1:5,,1:6\nB\n\n100000:00:00,100000:00:01\nC\n",
         {{5, 6, "A"}, {65, 66, "B"}, {360000000, 360000001, "C"}}},
        {"no comma, three pieces, no text, bad clocks",
         "0:00:01.000\nA\n\n1,2,3\nB\n\n0:00:01,0:00:02\n\n"
         "1:2:3:4,5\nC\n\n-1,2\nD\n\nx,2\nE\n\n1e400,2\nF\n",
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubtitleFormats::sbv(c.text), c.cues) << c.name;
}

TEST(SubtitleFormats, ReadsTTMLDocuments) {
    // Wraps paragraphs in a complete document. The ttp prefix is bound on the root element, so
    // rows can pass ttp:frameRate and ttp:tickRate there; without the binding the prefix would be
    // undeclared.
    const auto tt = [](const std::string& attributes, const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<tt xmlns=\"http://www.w3.org/ns/ttml\" "
               "xmlns:ttp=\"http://www.w3.org/ns/ttml#parameter\" " +
               attributes + ">\n  <body>\n    <div>\n" + body + "\n    </div>\n  </body>\n</tt>\n";
    };
    // An end wins over a dur, and a begin with neither lasts 3 seconds. Frames and ticks are
    // divided by their rates: 00:00:01:05 at 25 is 1 + 5/25 = 1.2, and 2500t at 1000 is 2.5.
    // Without usable rates, 00:00:01:15 is 1 + 15/30 = 1.5. Text in CDATA sections is left out. A
    // document without cues gives an empty list, but a malformed one fails as a whole, even if a
    // paragraph before the error was readable.
    const struct {
        const char* name;
        std::string document;
        std::vector<Cue> cues;
    } cases[] = {
        {"begin and dur, begin alone, begin and end",
         tt("",
            R"(<p begin="1.5s" dur="2s">A</p><p begin="10s">B</p><p begin="00:00:20.5" end="00:00:21" dur="9s">C</p>)"),
         {{1.5, 3.5, "A"}, {10, 13, "B"}, {20.5, 21, "C"}}},
        {"br inside a span breaks the line; indented text becomes lines; inline pieces join",
         tt("", "<p begin=\"1s\" end=\"2s\">\n        <span>One<span><br/></span>two</span>\n        "
                "three<span>four</span>\n      </p>"),
         {{1, 2, "One\ntwo\nthreefour"}}},
        {"frame rate 25: 00:00:01:05 is 1.2 s; frames and ticks",
         tt(R"(ttp:frameRate="25" ttp:tickRate="1000")",
            R"(<p begin="00:00:01:05" end="50f">A</p><p begin="2500t" dur="500ms">B</p>)"),
         {{1.2, 2, "A"}, {2.5, 3, "B"}}},
        {"rates of 0 or below keep the defaults of 30 frames and 10000000 ticks",
         tt(R"(ttp:frameRate="0" ttp:tickRate="-5")", R"(<p begin="00:00:01:15" end="20000000t">A</p>)"),
         {{1.5, 2, "A"}}},
        {"hours and minutes; a fourth clock piece that isn't a number counts 0 frames; extra pieces",
         tt("", R"(<p begin="0.5h" end="31m">A</p><p begin="1:2:3:x" end="1:2:4:15:99">B</p>)"),
         {{1800, 1860, "A"}, {3723, 3724.5, "B"}}},
        {"prefixed elements read like plain ones",
         R"(<tt:tt xmlns:tt="http://www.w3.org/ns/ttml"><tt:body><tt:p begin="1s" end="2s">A<tt:br/>B</tt:p></tt:body></tt:tt>)",
         {{1, 2, "A\nB"}}},
        {"a paragraph without a readable begin outside a paragraph contributes nothing",
         tt("", R"(<p>lost</p><p begin="soon">lost</p><p begin="1s" end="1s">kept</p>)"),
         {{1, 1, "kept"}}},
        {"a timed paragraph inside an open one replaces it",
         tt("", R"(<p begin="1s" end="2s">outer <p begin="3s" end="4s">inner</p> tail</p>)"),
         {{3, 4, "inner"}}},
        {"an untimed paragraph inside an open one is nesting",
         tt("", R"(<p begin="1s" end="2s">a<p>b</p>c</p>)"),
         {{1, 2, "abc"}}},
        {"CDATA sections and entities",
         tt("", R"(<p begin="1s" end="2s">a<![CDATA[hidden]]>&amp;&#233;</p>)"),
         {{1, 2, "a&\xC3\xA9"}}},
        {"empty paragraphs and no timed paragraph", tt("", R"(<p begin="1s">  </p><div/>)"), {}},
        {"not well-formed", "<tt><p begin=\"1s\">A</tt>", failure("t.ttml isn't valid TTML.")},
        {"not XML", "WEBVTT\n", failure("t.ttml isn't valid TTML.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(SubtitleFormats::ttml, c.document, "t.ttml"), c.cues) << c.name;
}

TEST(SubtitleFormats, TTMLNeverLoadsEntitiesAndEndsQuickly) {
    const TestSupport::TemporaryFolder folder;
    // The file has to exist with a known text; otherwise the checks below would pass even if the
    // reader followed the reference.
    const auto secret = folder.write("secret.txt", "do not read");
    // An internal subset declares an entity that points to the file. This document must be refused
    // outright.
    const std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE tt [<!ENTITY x SYSTEM \"file://" +
                            secret.string() + "\">]>\n<tt><body><p begin=\"1s\">&x;</p></body></tt>";
    EXPECT_EQ(read(SubtitleFormats::ttml, xxe, "x.ttml"), failure("x.ttml isn't valid TTML."));
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE tt SYSTEM \"file://" + secret.string() +
                                 "\">\n<tt><body><p begin=\"1s\">&x;</p></body></tt>";
    // With an external subset it is left open whether the reader fails or returns cues. A failure
    // arrives as a cue too, so the loop covers both outcomes, and only the file's text must not
    // appear.
    for (const Cue& cue : read(SubtitleFormats::ttml, external, "x.ttml"))
        EXPECT_EQ(cue.text.find("do not read"), std::string::npos);

    // Thirty levels of ten references each: 10^29 copies if anything expanded them.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE tt [<!ENTITY l0 \"ha\">";
    // Level 1 holds ten references to l0, level 2 ten to l1, and so on up to l29, so the source
    // text stays small while its expansion grows tenfold with each level.
    for (int level = 1; level < 30; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>\n<tt><body><p begin=\"1s\">&l29;</p></body></tt>";
    // Started after the document is built, so that only the reader's work is measured.
    const TestSupport::ProcessorTimer started;
    EXPECT_EQ(read(SubtitleFormats::ttml, laughs, "laughs.ttml"), failure("laughs.ttml isn't valid TTML."));
    EXPECT_LT(started.elapsed(), std::chrono::seconds(5));
}

TEST(SubtitleFormats, DeepNestingAndLongLinesStayLinear) {
    // One paragraph with 100000 spans nested inside each other, closed again by the same number of
    // end tags so that the document stays well-formed. A reader that called itself for each level
    // could run out of stack here.
    std::string deep = "<tt><body><p begin=\"1s\" end=\"2s\">";
    for (int i = 0; i < 100000; ++i)
        deep += "<span>";
    deep += "deep";
    for (int i = 0; i < 100000; ++i)
        deep += "</span>";
    deep += "</p></body></tt>";
    EXPECT_EQ(read(SubtitleFormats::ttml, deep, "d.ttml"), (std::vector<Cue>{{1, 2, "deep"}}));

    // 1 << 20 is 1048576 characters. No bracket in the first line is ever closed, so it gives no
    // cue, and the one cue comes from the second line. Searching for the closing sign afresh from
    // each opening one would take about half a trillion steps.
    const std::string brackets(1 << 20, '[');
    EXPECT_TRUE(SubtitleFormats::lrc(brackets + "\n[00:01.00]" + std::string(1 << 20, '<')).size() == 1);
    const auto cues = SubtitleConverter::parse("00:01 --> 00:02\n" + std::string(1 << 20, '<'));
    // An ASSERT, because the size check below only makes sense for this single cue.
    ASSERT_EQ(cues.size(), 1u);
    // No tag is closed, so stripping must leave every character in place. The extra byte is the
    // line feed after the cue.
    EXPECT_EQ(SubtitleConverter::serialized(cues, "long.srt", OutputFormat::txt).size(), (1u << 20) + 1);
}

} // namespace

} // namespace SubtitleFormatsTestsFile
