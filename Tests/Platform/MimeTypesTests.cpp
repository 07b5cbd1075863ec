#include <gtest/gtest.h>

#include "Platform/MimeTypes.h"

namespace MimeTypesTestsFile {

using Platform::MimeTypes::Kind;

// Each extension is asked twice: the second answer comes from what the first one remembered.
TEST(MimeTypesTests, KindsStayTheSameWhenAskedAgain) {
    const struct {
        const char* ext;
        Kind kind;
    } rows[] = {{"mp3", Kind::audio}, {"mp4", Kind::video},   {"txt", Kind::text},
                {"png", Kind::other}, {"", Kind::unknown},    {"nosuchextensionanywhere", Kind::unknown}};
    for (int round = 0; round < 2; ++round)
        for (const auto& row : rows)
            EXPECT_EQ(Platform::MimeTypes::kindForExtension(row.ext), row.kind) << row.ext << " round " << round;
    EXPECT_TRUE(Platform::MimeTypes::conformsToAudiovisual("mp3"));
    EXPECT_TRUE(Platform::MimeTypes::conformsToText("txt"));
}

} // namespace MimeTypesTestsFile
