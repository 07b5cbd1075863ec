#pragma once

// Checking media outputs with ffprobe, and the fixture of tests that run FFmpeg for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TestSupport.h"

namespace MediaTestSupport {

// ffprobe's value for one entry ("stream=width", "format=duration", "stream_tags=language") of the
// selected stream ("v:0", "a:0", "s:0"), frames counted; empty when there is none.
inline std::string ffprobe(const std::filesystem::path& file, const std::string& stream,
                           const std::string& entry) {
    std::string value = TestSupport::capture({"ffprobe", "-v", "error", "-select_streams", stream,
                                              "-count_frames", "-show_entries", entry, "-of",
                                              "default=noprint_wrappers=1:nokey=1", "file:" + file.string()})
                            .out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

inline bool hasFFmpeg() {
    return TestSupport::hasProgram("ffmpeg") && TestSupport::hasProgram("ffprobe");
}

} // namespace MediaTestSupport

#if __has_include("KilnhouseCore/Engine/BakeRecords.h")
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"

namespace MediaTestSupport {

// Skips without FFmpeg; gives a job and a work folder whose path holds a "%", which FFmpeg's
// numbered-file patterns must not take for their own.
class MediaRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!hasFFmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        context.job = std::make_shared<KilnhouseCore::BakeJob>();
        context.work = folder / "Holiday 100%" / "work";
        std::filesystem::create_directories(context.work);
    }
    std::string probe(const std::filesystem::path& file, const std::string& stream,
                      const std::string& entry) {
        return ffprobe(file, stream, entry);
    }

    TestSupport::TemporaryFolder folder;
    KilnhouseCore::ConversionContext context;
};

} // namespace MediaTestSupport
#endif
