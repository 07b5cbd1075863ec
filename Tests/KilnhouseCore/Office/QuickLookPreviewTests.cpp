#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Office/QuickLookPreview.h"

using namespace KilnhouseCore;
using namespace std::string_literals;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace

TEST(QuickLookPreview, AppsAreLowerCaseKeys) {
    EXPECT_EQ(QuickLookPreview::apps().size(), 12u);
    for (const auto& [ext, name] : QuickLookPreview::apps()) {
        for (char c : ext)
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << ext;
        EXPECT_FALSE(name.empty()) << ext;
    }
}

TEST(QuickLookPreview, ContentChecks) {
    const std::string sketchUp = "\xFF\xFE\xFF\x0E"s + "S\0k\0e\0t\0c\0h\0U\0p\0"s;
    struct Case {
        std::string ext;
        std::string head;
        bool isDirectory;
        std::optional<std::string> app;
    };
    const Case cases[] = {
        {"graffle", "", true, "OmniGraffle"},
        {"pxd", "", true, "Pixelmator Pro"},
        {"afphoto", "\x00\xFF\x4B\x41"s, true, std::nullopt},
        {"blend", "BLENDER-v300", true, std::nullopt},
        {"blend", "BLENDER_v279", false, "Blender"},
        {"blend", "BLENDE", false, std::nullopt},
        {"afdesign", "\x00\xFF\x4B\x41\x10"s, false, "Affinity Designer"},
        {"af", "\x00\xFF\x4B\x41"s, false, "Affinity"},
        {"afpub", "\x00\xFF\x4B"s, false, std::nullopt},
        {"skp", sketchUp, false, "SketchUp"},
        // The name must start within the first 40 bytes.
        {"skp", "\xFF\xFE\xFF"s + std::string(30, '\0') + "S\0k\0e\0t\0c\0h\0U\0p\0"s, false, std::nullopt},
        {"skp", "\xFF\xFE\xFF"s + std::string(20, '\0') + "S\0k\0e\0t\0c\0h\0U\0p\0"s, false, "SketchUp"},
        {"skp", "\xFF\xFE\x00"s + "S\0k\0e\0t\0c\0h\0U\0p\0"s, false, std::nullopt},
        {"indd", "\x06\x06\xED\xF5\xD8\x1D\x46\xE5\x01"s, false, "InDesign"},
        {"indd", "\x06\x06\xED\xF5\xD8\x1D\x46"s, false, std::nullopt},
        {"pxd", "plain text", false, std::nullopt},
        {"c4d", "plain text", false, std::nullopt},
        {"c4d", "QC4DC4D6\0\x01"s, false, "Cinema 4D"},
        {"xd", "PK\x03\x04\0\x01"s, false, "Adobe XD"},
        {"pxm", "", false, std::nullopt}, // an empty file is text
        {"psd", "8BPS\0\x01"s, false, std::nullopt},
        {"BLEND", "BLENDER_v279", false, std::nullopt}, // callers lower-case first
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuickLookPreview::app(c.ext, bytes(c.head), c.isDirectory), c.app)
            << c.ext << (c.isDirectory ? " folder" : " file");
}
