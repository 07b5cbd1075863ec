/*
 * Checks the subtitle converter at three levels: parse and serialized are called directly with
 * tables of text and cues, write is tried against a real folder, and convert runs from source file
 * to target file. The SubtitleConvert fixture carries the last level: its helper writes a source,
 * converts it and returns either the target's bytes or the sentence of the BakeError, so good and
 * failing inputs can share one table. Rows carry a name that is printed on a mismatch. The script
 * conversion test needs an installed ffmpeg and skips itself otherwise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"
#include "SubtitleFixtures.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using SubtitleConverter::Cue;
using TestSupport::sentenceOf;

namespace KilnhouseCore::SubtitleConverter {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of Cue.
// It also needs external linkage: SubtitleFormatsTests.cpp only declares it and links against this
// definition.
void PrintTo(const Cue& cue, std::ostream* out) {
    *out << "{" << cue.start << ", " << cue.end << ", \"" << cue.text << "\"}";
}
} // namespace KilnhouseCore::SubtitleConverter

namespace SubtitleConverterTestsFile {

namespace {

// The comparison is between sets, so order doesn't matter. The extensions stl and sub are not
// among the eight, although convert reads both, as PicksTheReaderByTheExtension shows.
TEST(SubtitleConverter, TextExtensionsAreTheEightTextFormats) {
    const std::unordered_set<std::string> expected = {"srt", "vtt", "ass",  "ssa",
                                                      "lrc", "sbv", "ttml", "dfxp"};
    EXPECT_EQ(SubtitleConverter::textExtensions(), expected);
}

// The parser looks for blocks with exactly one timing arrow and drops the others, which is how the
// WebVTT header, NOTE and STYLE blocks disappear without rules of their own being tested here. A
// dropped block doesn't stop the blocks after it from being read.
TEST(SubtitleConverter, ParsesSRTAndWebVTTBlocks) {
    const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\nHello\n<i>world</i>\n\n"
                            "2\n00:00:03,000 --> 00:00:04,000\nAgain\n";
    // Shared by the first four rows, which differ only in line ends and separators. Markup and the
    // inner line break stay in the cue text; plain text output strips the tags later.
    const std::vector<Cue> srtCues = {{1, 2.5, "Hello\n<i>world</i>"}, {3, 4, "Again"}};
    // Times are read as clock pieces: 1:02:03,5 is 3600 + 120 + 3.5 = 3723.5 seconds, and 99999:00
    // is 99999 * 60 = 5999940. The upper limits are tested from both sides: 2777:46:39.5 gives
    // 9999999.5 and stays, while 2778:00:00 gives 10000800 and loses its block. A lone 5 without a
    // colon is no time here, unlike in SBV.
    const struct {
        const char* name;
        std::string text;
        std::vector<Cue> cues;
    } cases[] = {
        {"SRT", srt, srtCues},
        {"CRLF line ends",
         "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n<i>world</i>\r\n\r\n"
         "2\r\n00:00:03,000 --> 00:00:04,000\r\nAgain\r\n",
         srtCues},
        {"a separator line holding a blank or a tab",
         "1\n00:00:01,000 --> 00:00:02,500\nHello\n<i>world</i>\n \n"
         "2\n00:00:03,000 --> 00:00:04,000\nAgain\n\t\n",
         srtCues},
        {"line ends converted twice",
         "1\r\r\n00:00:01,000 --> 00:00:02,500\r\r\nHello\r\r\n<i>world</i>\r\r\n\r\r\n"
         "2\r\r\n00:00:03,000 --> 00:00:04,000\r\r\nAgain\r\r\n",
         srtCues},
        {"no sequence number, several blank lines",
         "\n\n00:00:01,000 --> 00:00:02,000\nA\n\n\n\n00:00:03,000 --> 00:00:04,000\nB",
         {{1, 2, "A"}, {3, 4, "B"}}},
        {"WebVTT header, NOTE and STYLE blocks, identifiers and settings",
         "WEBVTT - title\n\nNOTE a comment\nover two lines\n\nSTYLE\n::cue { color: red }\n\n"
         "intro\n00:01.500 --> 00:03.000 align:start line:0\nFirst\n\n00:00:04.000 --> "
         "00:00:05.000\tline:0\nSecond\n",
         {{1.5, 3, "First"}, {4, 5, "Second"}}},
        {"times: short hours, a lone fraction digit, the largest pieces",
         "1:02:03,5 --> 999:59:59\nA\n\n99999:00 --> 2777:46:39.5\nB\n",
         {{3723.5, 3599999, "A"}, {5999940, 9999999.5, "B"}}},
        {"a piece of 100000 and a total of 10000000 seconds drop their blocks",
         "100000:00 --> 00:01\nA\n\n00:01 --> 2778:00:00\nB\n\n00:00 --> 00:01\nC\n",
         {{0, 1, "C"}}},
        {"unreadable times drop their blocks",
         "00:01 --> 5\nA\n\n-1:00 --> 00:02\nB\n\n1:2:3:4 --> 00:02\nC\n\nab:cd --> 00:02\nD\n\n"
         "00:01 --> inf:00\nE\n\n00:01 --> 00:02\nF\n",
         {{1, 2, "F"}}},
        {"two arrows drop the block", "00:01 --> 00:02 --> 00:03\nA\n\n00:04 --> 00:05\nB\n", {{4, 5, "B"}}},
        {"a timing line without text drops the block",
         "00:01 --> 00:02\n\n00:03 --> 00:04\nB\n",
         {{3, 4, "B"}}},
        {"an end before the start, indented text and a lone carriage return stay",
         "00:05,000 --> 00:01,000\n  indented\nA\rB\n",
         {{5, 1, "  indented\nA\rB"}}},
        {"lines before the timing line are ignored", "x\ny\n00:01 --> 00:02\nz\n", {{1, 2, "z"}}},
        {"empty text", "", {}},
        {"no timing line anywhere", "WEBVTT\n\nhello\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubtitleConverter::parse(c.text), c.cues) << c.name;
}

// Milliseconds are rounded, not cut: 0.0625 s is 62.5 ms and is written as 063. Hours grow past
// two digits when needed, so 360000 s becomes 100:00:00.
TEST(SubtitleConverter, WritesSRTWebVTTAndPlainText) {
    // The second text probes tag stripping. For plain text "< x >" goes and leaves the blanks on
    // both sides of it, while the empty "<>" and the unclosed "<open" stay as text. SRT keeps all
    // of it unchanged.
    const std::vector<Cue> cues = {{3723.5, 360000, "Hello <i>world</i>"},
                                   {0.0625, 1, "a --> b\n1 <> 2 < x > y <open"}};
    const struct {
        OutputFormat format;
        std::string bytes;
    } cases[] = {
        {OutputFormat::srt, "1\n01:02:03,500 --> 100:00:00,000\nHello <i>world</i>\n\n"
                            "2\n00:00:00,063 --> 00:00:01,000\na --> b\n1 <> 2 < x > y <open\n"},
        // A cue line holding the arrow would end the cue for every WebVTT reader.
        {OutputFormat::vtt, "WEBVTT\n\n01:02:03.500 --> 100:00:00.000\nHello <i>world</i>\n\n"
                            "00:00:00.063 --> 00:00:01.000\na --&gt; b\n1 <> 2 < x > y <open\n"},
        {OutputFormat::txt, "Hello world\na --> b\n1 <> 2  y <open\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubtitleConverter::serialized(cues, "in.srt", c.format), c.bytes) << c.format.rawValue();
}

// A cue is left out when either of its times can't be written, and the numbering counts only the
// cues that remain: the fifth one here comes out as number 1. An end before the start is no reason
// to leave a cue out.
TEST(SubtitleConverter, LeavesOutTimesNoClockHolds) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Cue> cues = {
        {nan, 1, "nan"}, {0, infinity, "inf"}, {-1, 2, "negative"}, {1e300, 1e301, "huge"}, {2, 1, "kept"}};
    EXPECT_EQ(SubtitleConverter::serialized(cues, "in.sbv", OutputFormat::srt),
              "1\n00:00:02,000 --> 00:00:01,000\nkept\n");
    // Plain text shows no times, yet it drops the same cues, so the formats agree on what the file
    // contains.
    EXPECT_EQ(SubtitleConverter::serialized(cues, "in.sbv", OutputFormat::txt), "kept\n");
    // Without the last cue nothing writable is left, and that has to fail with the same sentence
    // as an empty list instead of producing a bare WEBVTT header.
    const std::vector<Cue> none(cues.begin(), cues.end() - 1);
    EXPECT_EQ(
        sentenceOf<BakeError>([&] { SubtitleConverter::serialized(none, "in.sbv", OutputFormat::vtt); }),
        "in.sbv has no subtitle cues.");
}

TEST(SubtitleConverter, RefusesNoCuesOtherFormatsAndExistingFiles) {
    const std::vector<Cue> one = {{1, 2, "A"}};
    EXPECT_EQ(
        sentenceOf<BakeError>([] { SubtitleConverter::serialized({}, "empty.vtt", OutputFormat::srt); }),
        "empty.vtt has no subtitle cues.");
    // A valid cue is passed so that the format is the only thing left to refuse.
    EXPECT_EQ(sentenceOf<BakeError>([&] { SubtitleConverter::serialized(one, "a.srt", OutputFormat::png); }),
              "PNG isn't a subtitle format.");

    const TestSupport::TemporaryFolder folder;
    const fs::path existing = folder.write("out.srt", "keep me");
    // An existing target raises filesystem_error, not BakeError, and its content must survive.
    // Callers therefore need a fresh path for each write.
    EXPECT_THROW(SubtitleConverter::write(one, "a.srt", OutputFormat::srt, existing), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(existing), "keep me");
    SubtitleConverter::write(one, "a.srt", OutputFormat::vtt, folder / "new.vtt");
    EXPECT_EQ(TestSupport::readFile(folder / "new.vtt"), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n");
}

// Gives each test its own temporary folder, with sources under "in", scratch files under "Work"
// and targets at the top level.
class SubtitleConvert : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder / "Work"); }

    // The converted file's bytes, or the sentence of the failure.
    std::string convert(const std::string& name, std::string_view bytes,
                        OutputFormat format = OutputFormat::srt) {
        // Keeping sources apart from targets and scratch files lets
        // ScriptsGoThroughFFmpegAsDecodedText count what is in this folder.
        const fs::path source = folder.write("in/" + name, bytes);
        // The counter gives each call its own target, out-1, out-2 and so on, because writing
        // refuses a file that is already there and one test converts many times.
        const fs::path target =
            folder / ("out-" + std::to_string(++count) + "." + std::string(format.rawValue()));
        const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
        // Only BakeError becomes a return value. Any other exception, such as a filesystem_error,
        // leaves the helper and fails the test.
        try {
            SubtitleConverter::convert(SourceInfo(source), target, format, context);
        } catch (const BakeError& error) {
            return error.errorDescription();
        }
        return TestSupport::readFile(target);
    }

    TestSupport::TemporaryFolder folder;
    int count = 0;
};

// The starts arrive as 5, 1, 5, 3. The sort must be stable, otherwise "five b" could come out
// ahead of "five a".
TEST_F(SubtitleConvert, SortsByStartKeepingTheReadersOrderForEqualStarts) {
    EXPECT_EQ(convert("order.srt",
                      "00:05 --> 00:06\nfive a\n\n00:01 --> 00:02\none\n\n"
                      "00:05 --> 00:07\nfive b\n\n00:03 --> 00:04\nthree\n",
                      OutputFormat::txt),
              "one\nthree\nfive a\nfive b\n");
}

// The extension alone selects the reader, in any letter case, and the content isn't used to
// correct a wrong one. Rows j, k and l prove this by giving the same SRT text to three other
// readers, each of which fails in its own way. The huge end time in row n leaves no writable cue,
// so the file counts as empty.
TEST_F(SubtitleConvert, PicksTheReaderByTheExtension) {
    using namespace SubtitleFixtures;
    const std::string ebu = ebuGSI() + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "EBU");
    const std::string ttml =
        R"(<tt xmlns="http://www.w3.org/ns/ttml"><body><p begin="1s" end="2s">TTML</p></body></tt>)";
    const std::string srt = "00:01 --> 00:02\nSRT\n";
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a.stl", ebu, "EBU\n"},
        {"b.STL", ebu, "EBU\n"},
        {"c.ttml", ttml, "TTML\n"},
        {"d.DFXP", ttml, "TTML\n"},
        {"e.lrc", "[00:01.00]LRC\n", "LRC\n"},
        {"f.sbv", "0:00:01.000,0:00:02.000\nSBV\n", "SBV\n"},
        {"g.srt", srt, "SRT\n"},
        {"h.vtt", "WEBVTT\n\n" + srt, "SRT\n"},
        {"i.sub", srt, "SRT\n"},
        // Other readers see an SRT text as nothing they know.
        {"j.lrc", srt, "j.lrc has no subtitle cues."},
        {"k.stl", srt, "k.stl is too short to be EBU subtitles."},
        {"l.ttml", srt, "l.ttml isn't valid TTML."},
        // A Windows-1252 text decodes through the text loader.
        {"m.srt", "00:01 --> 00:02\nCaf\xE9\n", "Caf\xC3\xA9\n"},
        {"n.sbv", "0:00:01.000,1e300:00\nnever\n", "n.sbv has no subtitle cues."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convert(c.name, c.bytes, OutputFormat::txt), c.text) << c.name;
}

// A named pipe with no writer would block a read for good; a file past the limit is refused by its
// size, never read (each oversized file holds readable subtitles, padded with a hole). Both fail at
// once, as an unreadable file does.
TEST_F(SubtitleConvert, PipesAndOversizedFilesAreRefused) {
    using namespace SubtitleFixtures;
    // Creates the parent folder itself, because mkfifo doesn't and the pipe rows are built before
    // any row has written a file to "in". The check is an EXPECT, since ASSERT can't be used in a
    // lambda that returns a value.
    const auto pipe = [&](const std::string& name) {
        const fs::path file = folder.path() / "in" / name;
        fs::create_directories(file.parent_path());
        EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
        return file;
    };
    // Extends the file to 536870913 bytes, one more than 512 MiB. The added part reads as zeros
    // and takes next to no disk space where the file system supports holes.
    const auto padded = [&](const std::string& name, std::string_view bytes) {
        const fs::path file = folder.write("in/" + name, bytes);
        fs::resize_file(file, (512u << 20) + 1);
        return file;
    };
    // Matched as a part of the message, because a filesystem_error puts more text around it in
    // what().
    const std::string unreadable = "Couldn't read the file";
    const struct {
        fs::path file;
        std::string sentence;
    } cases[] = {
        {pipe("a.stl"), unreadable},
        {pipe("b.ttml"), unreadable},
        {pipe("c.srt"), "c.srt isn't readable text."},
        {pipe("d.lrc"), "d.lrc isn't readable text."},
        {padded("e.stl", ebuGSI() + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "EBU")), unreadable},
        {padded("f.srt", "00:01 --> 00:02\nSRT\n"), unreadable},
    };
    // The fixture's convert helper doesn't fit here: the sources exist already, and a
    // filesystem_error is as good an outcome as a BakeError. The stems a to f differ, so no two
    // rows share a target.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const fs::path target = folder / (c.file.stem().string() + ".txt");
        const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
        // Contains none of the expected sentences, so a conversion that wrongly succeeds fails the
        // search below.
        std::string sentence = "(no error)";
        try {
            SubtitleConverter::convert(SourceInfo(c.file), target, OutputFormat::txt, context);
        } catch (const BakeError& error) {
            sentence = error.errorDescription();
        } catch (const fs::filesystem_error& error) {
            sentence = error.what();
        }
        EXPECT_NE(sentence.find(c.sentence), std::string::npos) << sentence;
        // A refused source must not leave an empty or partial target behind.
        EXPECT_FALSE(fs::exists(target));
    }
}

// Subtitles in a legacy encoding (here Turkish ISO-8859-9, whose letters Windows-1252 gets wrong) are
// known by their timing lines and decoded in the encoding their bytes point to.
TEST_F(SubtitleConvert, SubtitlesInALegacyEncodingAreRecognisedAndDecoded) {
    // Byte FD is a dotless i in ISO-8859-9 but an accented y in Windows-1252, so a wrong guess
    // shows up in the result. Literals such as "ak\xFE" "am" are split because a hex escape
    // swallows every hex digit that follows, and the letter a is one.
    const std::string turkish =
        "1\r\n00:00:00,000 --> 00:00:01,500\r\nMerhaba, nas\xFDls\xFDn? Bug\xFCn hava \xE7ok g\xFCzel.\r\n\r\n"
        "2\r\n00:00:01,000 --> 00:00:02,500\r\n\xDEimdi eve gidiyorum, ak\xFE" "am g\xF6r\xFC\xFE\xFCr\xFCz.\r\n\r\n"
        "3\r\n00:00:02,000 --> 00:00:03,500\r\nI\xFE\xFDklar\xFD kapatmay\xFD unutma, l\xFCtfen.\r\n\r\n"
        "4\r\n00:00:03,000 --> 00:00:04,500\r\n\xD6\xF0retmenimiz yar\xFDn \xDDstanbul'a gidecek.\r\n\r\n"
        "5\r\n00:00:04,000 --> 00:00:05,500\r\nA\xF0" "a\xE7lar\xFDn yapraklar\xFD sarard\xFD, sonbahar geldi.\r\n";
    EXPECT_EQ(convert("turkish.srt", turkish, OutputFormat::txt),
              "Merhaba, nasılsın? Bugün hava çok güzel.\nŞimdi eve gidiyorum, akşam görüşürüz.\n"
              "Işıkları kapatmayı unutma, lütfen.\nÖğretmenimiz yarın İstanbul'a gidecek.\n"
              "Ağaçların yaprakları sarardı, sonbahar geldi.\n");
    // Inspects the source that the convert call above wrote, so that call has to come first.
    const SourceInfo info = SourceInspector::inspect(folder / "in/turkish.srt");
    EXPECT_EQ(info.family, FileFamily::subtitle) << info.detail;
    // Without timing lines, bytes that aren't UTF-8 stay unrecognised.
    EXPECT_NE(SourceInspector::inspect(folder.write("in/notes.srt", "Ak\xFE" "am \xE7ok g\xFCzel\n")).family,
              FileFamily::subtitle);
}

// Only script formats need the media helper. The SRT conversion under the same conditions must
// still succeed, since it is done without a helper process.
TEST_F(SubtitleConvert, ScriptsWithoutFFmpegFailWithTheMissingHelperSentence) {
    // A named object, so it lives until the end of the test; a temporary would be gone before the
    // conversions start.
    const TestSupport::BareMachine machine;
    EXPECT_EQ(convert("a.ass", "[Script Info]\n"), "The media helper is missing from Calyxa.");
    EXPECT_EQ(convert("b.srt", "00:01 --> 00:02\nA\n"), "1\n00:00:01,000 --> 00:00:02,000\nA\n");
}

// The later line comes first, so the output also proves the sorting by start. Bytes E9 and E8 are
// Windows-1252 accents, {\i1} and {\i0} switch italics on and off, and \N is a line break.
const char* const assScript =
    "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Second\n"
    "Dialogue: 0,0:00:01.50,0:00:02.00,Default,,0,0,0,,{\\i1}Caf\xE9{\\i0} cr\xE8me\\Nline two\n";

TEST_F(SubtitleConvert, ScriptsGoThroughFFmpegAsDecodedText) {
    if (!ProcessRunner::tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // A Windows-1252 script: FFmpeg alone would drop the line with the accents and still succeed.
    EXPECT_EQ(convert("legacy.ass", assScript),
              "1\n00:00:01,500 --> 00:00:02,000\n<i>Caf\xC3\xA9</i> cr\xC3\xA8me\nline two\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nSecond\n");
    EXPECT_EQ(convert("legacy.SSA", assScript, OutputFormat::txt),
              "Caf\xC3\xA9 cr\xC3\xA8me\nline two\nSecond\n");
    // Only the Work folder holds the scratch files.
    EXPECT_FALSE(fs::is_empty(folder / "Work"));
    // Two entries are legacy.ass and legacy.SSA. The count has to be taken before broken.ass is
    // written, which adds a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "in"), fs::directory_iterator()), 2);

    // Length 16 covers the literal's 15 characters and its closing null byte, so the file also
    // holds a zero byte. Only the start of the failure sentence is compared.
    const std::string failure = convert("broken.ass", std::string("\x01\x02 not a script", 16));
    EXPECT_TRUE(failure.starts_with("Couldn't convert broken.ass. ")) << failure;
}

} // namespace

} // namespace SubtitleConverterTestsFile
