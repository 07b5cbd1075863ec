// Subtitle files from the programs that make them in the wild, and our outputs read back by others.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/SubtitleConverter.h"
#include "SubtitleFixtures.h"
#include "TestSupport.h"

namespace SubtitleProducersTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using SubtitleConverter::Cue;

namespace {

// The three cues carry what a foreign writer could lose: a tag, characters outside ASCII and a
// line feed, with times past the first hour, where 3723.5 is 01:02:03.500. The letters c and d are
// written as \x63 and \x64 after another escape because a hex escape takes in every hex digit that
// follows. The Python list in srtBySRTModule() repeats these cues, so the two must change
// together.
const std::vector<Cue> sourceCues = {
    {1.5, 3, "Hello <i>world</i>"},
    {4, 6.25, "\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x80\x93 \xE2\x80\x9Cquotes\xE2\x80\x9D"},
    {3723.5, 3725, "Caf\xC3\xA9 cr\xC3\xA8me\nsecond line"},
};

// Each pass cuts from the first "<" through the next ">", so "Hello <i>world</i>" loses "<i>",
// then "</i>", and ends as "Hello world". Other text between such a pair goes too.
std::string withoutTags(std::string text) {
    for (std::size_t open; (open = text.find('<')) != std::string::npos;)
        text.erase(open, text.find('>', open) - open + 1);
    return text;
}

// One line per cue, "start<TAB>end<TAB>text" with line feeds as "\n"; the same form the Python
// readers print, so a difference shows the cue.
std::string describe(const std::vector<Cue>& cues, bool ends = true, bool tags = true) {
    std::string out;
    for (const Cue& cue : cues) {
        char times[64];
        // Without end times the format has a single conversion, and the surplus argument is
        // evaluated and ignored, as printf's rules allow. Three decimals keep milliseconds and
        // hide floating-point noise below them.
        std::snprintf(times, sizeof times, ends ? "%.3f\t%.3f\t" : "%.3f\t", cue.start, cue.end);
        std::string text = tags ? cue.text : withoutTags(cue.text);
        for (std::size_t at; (at = text.find('\n')) != std::string::npos;)
            text.replace(at, 1, "\\n");
        out += times + text + "\n";
    }
    return out;
}

const char* const python = "/usr/bin/python3";

class SubtitleProducers : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(folder / "Work");
        if (!fs::exists(python))
            GTEST_SKIP() << "python3 is not installed";
    }

    bool hasModule(const std::string& module) const {
        return TestSupport::run({python, "-c", "import " + module});
    }

    // python3-srt's file of the source cues.
    fs::path srtBySRTModule() const {
        const std::string script = R"(
import datetime, srt, sys
cues = [(1.5, 3, "Hello <i>world</i>"), (4, 6.25, "Ünïcödé – “quotes”"),
        (3723.5, 3725, "Café crème\nsecond line")]
subs = [srt.Subtitle(i + 1, datetime.timedelta(seconds=a), datetime.timedelta(seconds=b), t)
        for i, (a, b, t) in enumerate(cues)]
open(sys.argv[1], "w", encoding="utf-8").write(srt.compose(subs))
)";
        const fs::path file = folder / "in.srt";
        // An EXPECT, since the ASSERT macros return without a value and only compile in void
        // functions.
        EXPECT_TRUE(TestSupport::run({python, "-c", script, file.string()}));
        return file;
    }

    // Our conversion of the file to SRT, read back.
    std::vector<Cue> cuesOf(const fs::path& source) {
        // The counter names the results ours-1.srt, ours-2.srt and so on, so a test that converts
        // several files doesn't write over an earlier result.
        const fs::path out = folder / ("ours-" + std::to_string(++count) + ".srt");
        const ConversionContext context{{}, std::make_shared<BakeJob>(), folder / "Work"};
        SubtitleConverter::convert(SourceInfo(source), out, OutputFormat::srt, context);
        // The result goes through our own SRT writer and parser as well as the source format's
        // reader, so a difference can come from any of the three.
        return SubtitleConverter::parse(TestSupport::readFile(out));
    }

    // A Python reader's cues of the file, in describe()'s form.
    std::string pythonCues(const std::string& readCues, const fs::path& file) const {
        // The snippet runs after import sys, so it can use sys.argv[1], and must leave (start,
        // end, text) triples in cues. The line feed at the head of the raw string ends its last
        // statement.
        const std::string script = "import sys\n" + readCues + R"(
for a, b, t in cues:
    print("%.3f\t%.3f\t%s" % (a, b, t.replace("\n", "\\n")))
)";
        const auto outcome = TestSupport::capture({python, "-c", script, file.string()});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.out;
    }

    TestSupport::TemporaryFolder folder;
    int count = 0;
};

const char* const readWithSRTModule =
    "import srt\ncues = [(s.start.total_seconds(), s.end.total_seconds(), s.content) "
    "for s in srt.parse(open(sys.argv[1], encoding='utf-8').read())]";

TEST_F(SubtitleProducers, ReadsSRTFromPythonSRT) {
    if (!hasModule("srt"))
        GTEST_SKIP() << "python3-srt is not installed";
    EXPECT_EQ(describe(cuesOf(srtBySRTModule())), describe(sourceCues));
}

TEST_F(SubtitleProducers, ReadsWhatFFmpegWrites) {
    if (!hasModule("srt") || !ProcessRunner::tool("ffmpeg"))
        GTEST_SKIP() << "python3-srt or ffmpeg is not installed";
    const fs::path srt = srtBySRTModule();
    // FFmpeg's LRC writes each line of a cue as its own entry and no end times.
    std::vector<Cue> lrcCues;
    // The third cue becomes two entries at 3723.5, so three cues give four. A find() without a hit
    // is clamped to the text's length, takes the rest and moves at one past the end, which stops
    // the loop; the <= also lets an empty text give one entry.
    for (const Cue& cue : sourceCues)
        for (std::size_t at = 0; at <= cue.text.size();) {
            const std::size_t feed = std::min(cue.text.find('\n', at), cue.text.size());
            lrcCues.push_back({cue.start, 0, cue.text.substr(at, feed - at)});
            at = feed + 1;
        }
    const struct {
        const char* file;
        std::vector<std::string> options;
        std::string expected;
    } cases[] = {
        {"ffmpeg.vtt", {}, describe(sourceCues)},
        {"ffmpeg.ass", {}, describe(sourceCues)},
        {"ffmpeg.ttml", {"-f", "ttml"}, describe(sourceCues, true, false)},
        {"ffmpeg.lrc", {"-f", "lrc"}, describe(lrcCues, false)},
    };
    for (const auto& c : cases) {
        // The file: prefix has FFmpeg take the rest as a plain path, even where it holds a colon.
        std::vector<std::string> arguments = {"-i", "file:" + srt.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(TestSupport::makeWithFFmpeg(folder / c.file, arguments)) << c.file;
        const std::string file = c.file;
        const auto cues = cuesOf(folder / c.file);
        // The flags have to match those used to build expected: LRC is compared without end times
        // and TTML without tags.
        EXPECT_EQ(describe(cues, !file.ends_with(".lrc"), !file.ends_with(".ttml")), c.expected) << c.file;
    }
}

TEST_F(SubtitleProducers, ReadsPrefixedTTMLFromTtconvAndSubViewerFromAeidon) {
    if (!hasModule("srt") || !TestSupport::hasProgram("ttconv") || !hasModule("aeidon"))
        GTEST_SKIP() << "python3-srt, python3-ttconv or python3-aeidon is not installed";
    const fs::path srt = srtBySRTModule();
    ASSERT_TRUE(
        TestSupport::run({"ttconv", "convert", "-i", srt.string(), "-o", (folder / "ttconv.ttml").string()}));
    // This makes sure the file really uses prefixed elements; without them the next comparison
    // would say nothing about prefixes.
    ASSERT_NE(TestSupport::readFile(folder / "ttconv.ttml").find("<ttml:p "), std::string::npos);
    EXPECT_EQ(describe(cuesOf(folder / "ttconv.ttml"), true, false), describe(sourceCues, true, false));

    const std::string aeidon = R"(
import aeidon, sys
project = aeidon.Project()
project.open_main(sys.argv[1], "utf_8")
project.save_main(aeidon.files.new(aeidon.formats.SUBVIEWER2, sys.argv[2], "utf_8"))
)";
    const fs::path sbv = folder / "aeidon.sbv";
    ASSERT_TRUE(TestSupport::run({python, "-c", aeidon, srt.string(), sbv.string()}));
    // SubViewer writes its line breaks as "[br]", which SBV keeps as text.
    std::vector<Cue> expected = sourceCues;
    for (Cue& cue : expected)
        if (const auto feed = cue.text.find('\n'); feed != std::string::npos)
            cue.text.replace(feed, 1, "[br]");
    EXPECT_EQ(describe(cuesOf(sbv)), describe(expected));
}

TEST_F(SubtitleProducers, EBUFilesReadAsTtconvReadsThem) {
    if (!hasModule("srt") || !TestSupport::hasProgram("ttconv"))
        GTEST_SKIP() << "python3-srt or python3-ttconv is not installed";
    using namespace SubtitleFixtures;
    // STL25.01 counts 25 frames a second, so {0, 0, 1, 12} is 1.48 seconds and {0, 0, 6, 5} is
    // 6.2. The accent byte comes before its letter: 0xC2 and then e make é. That e is written
    // \x65, since a plain e would be read as part of the hex escape.
    const std::string stl =
        ebuGSI("STL25.01", "00") +
        ebuTTI({0, 0, 1, 12}, {0, 0, 3, 0}, "Caf\xC2\x65 cr\xC1\x65me", 0xFF, 0, 1) +
        ebuTTI({0, 0, 4, 0}, {0, 0, 6, 5}, "\xC8\x61 \xE9\xFB\x8A\x80line two\x85", 0xFF, 0, 2) +
        ebuTTI({1, 2, 3, 4}, {1, 2, 5, 0}, "\xA9quoted\xB9 \xBD", 0xFF, 0, 3);
    const fs::path file = folder.write("made.stl", stl);
    const fs::path ttconvSRT = folder / "ttconv.srt";
    ASSERT_TRUE(TestSupport::run({"ttconv", "convert", "-i", file.string(), "-o", ttconvSRT.string()}));
    // ttconv shows the italics codes as tags; they carry no text and go.
    const std::string ours = describe(cuesOf(file));
    EXPECT_EQ(ours, withoutTags(pythonCues(readWithSRTModule, ttconvSRT)));
    // Two equally empty or wrong results would pass the comparison, so one decoded text is checked
    // against a fixed value.
    EXPECT_NE(ours.find("Caf\xC3\xA9 cr\xC3\xA8me"), std::string::npos) << ours;
}

TEST_F(SubtitleProducers, OurOutputsReadBackInOtherReaders) {
    if (!hasModule("srt") || !hasModule("webvtt"))
        GTEST_SKIP() << "python3-srt or python3-webvtt is not installed";
    std::vector<Cue> cues = sourceCues;
    cues.push_back({7, 8, "an arrow --> inside\n<b>bold</b> & more"});
    const fs::path srt = folder / "ours.srt", vtt = folder / "ours.vtt";
    SubtitleConverter::write(cues, "in", OutputFormat::srt, srt);
    SubtitleConverter::write(cues, "in", OutputFormat::vtt, vtt);
    EXPECT_EQ(pythonCues(readWithSRTModule, srt), describe(cues));
    // webvtt gives the cue text as written, so the escaped arrow reads as WebVTT's "&gt;".
    std::vector<Cue> escaped = cues;
    escaped.back().text = "an arrow --&gt; inside\n<b>bold</b> & more";
    EXPECT_EQ(pythonCues("import webvtt\ncues = [(c.start_in_seconds, c.end_in_seconds, c.raw_text) for c in "
                         "webvtt.read(sys.argv[1])]",
                         vtt),
              describe(escaped));

    // A plain return, since the checks above have run and a skip would report the whole test as
    // skipped.
    if (!ProcessRunner::tool("ffprobe"))
        return;
    for (const fs::path& file : {srt, vtt}) {
        // Each cue should be one packet, and csv=p=0 prints the bare number, so the four cues give
        // "4" and a line feed.
        const auto outcome =
            TestSupport::capture({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                  "stream=nb_read_packets", "-of", "csv=p=0", "file:" + file.string()});
        EXPECT_EQ(outcome.out, std::to_string(cues.size()) + "\n") << file << outcome.err;
    }
}

} // namespace

} // namespace SubtitleProducersTestsFile
