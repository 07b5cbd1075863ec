#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../KilnhouseCore/Media/SubtitleFixtures.h"
#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace SubtitleBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

// The same cue, "Hello" from 1 s to 2 s, in every subtitle format a user may bring.
std::vector<std::pair<std::string, std::string>> sources(bool withScripts) {
    using namespace SubtitleFixtures;
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\n"},
        {"b.vtt", "WEBVTT\n\nNOTE made by hand\n\n00:01.000 --> 00:02.000 align:start\nHello\n"},
        {"c.lrc", "[ti:Song]\n[00:01.00]Hello\n[00:02.00]\n"},
        {"d.sbv", "0:00:01.000,0:00:02.000\nHello\n"},
        {"e.ttml",
         R"(<tt xmlns="http://www.w3.org/ns/ttml"><body><div><p begin="1s" end="2s">Hello</p></div></body></tt>)"},
        {"f.dfxp",
         R"(<tt xmlns="http://www.w3.org/ns/ttaf1"><body><p begin="00:00:01.000" dur="1s">Hello</p></body></tt>)"},
        {"g.stl", ebuGSI() + ebuTTI({0, 0, 1, 0}, {0, 0, 2, 0}, "Hello")},
    };
    if (withScripts) {
        const std::string events =
            "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello\n";
        files.push_back({"h.ass", "[Script Info]\nScriptType: v4.00+\n\n" + events});
        files.push_back({"i.ssa", "[Script Info]\nScriptType: v4.00\n\n" + events});
    }
    return files;
}

class SubtitleBake : public BakeTestSupport::BakeTest {};

TEST_F(SubtitleBake, EverySourceFormatBecomesSRTWebVTTAndText) {
    const auto files = sources(TestSupport::hasProgram("ffmpeg"));
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files)
        paths.push_back(folder.write("in/" + name, bytes).string());

    const Outcome inspect = run([&] {
        std::vector<std::string> arguments = {"inspect"};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        return arguments;
    }());
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    std::istringstream families(inspect.out);
    for (std::string line; std::getline(families, line);)
        EXPECT_TRUE(line.starts_with("subtitle\t")) << line;

    const struct {
        std::string format;
        std::string bytes;
    } outputs[] = {
        {"srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n"},
        {"vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n"},
        {"txt", "Hello\n"},
    };
    for (const auto& output : outputs) {
        std::vector<std::string> arguments = {"convert", "--format", output.format};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const Outcome convert = run(arguments);
        ASSERT_EQ(convert.status, 0) << output.format << ": " << convert.err;
        std::istringstream saved(convert.out);
        std::size_t count = 0;
        for (std::string path; std::getline(saved, path); ++count) {
            EXPECT_EQ(fs::path(path).extension(), "." + output.format) << path;
            EXPECT_EQ(TestSupport::readFile(path), output.bytes) << path;
        }
        EXPECT_EQ(count, files.size()) << output.format;
    }
}

TEST_F(SubtitleBake, AFileWithoutCuesFailsWithItsSentence) {
    const struct {
        std::string name;
        std::string bytes;
        std::string sentence;
    } cases[] = {
        {"empty.srt", "1\n\nno timing\n", "empty.srt has no subtitle cues."},
        {"broken.ttml", "<tt><p begin=\"1s\">A</tt>", "broken.ttml isn't valid TTML."},
        {"silent.stl", SubtitleFixtures::ebuGSI() + SubtitleFixtures::ebuTTI({0, 0, 1, 0}, {0, 0, 1, 0}, "x"),
         "silent.stl has no subtitle text."},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run({"convert", "--format", "vtt", folder.write(c.name, c.bytes).string()});
        EXPECT_NE(outcome.status, 0) << c.name;
        EXPECT_NE(outcome.err.find(c.sentence), std::string::npos) << outcome.err;
    }
}

} // namespace

} // namespace SubtitleBakeTestsFile
