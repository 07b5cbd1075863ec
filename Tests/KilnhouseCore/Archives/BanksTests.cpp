#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Archives/Banks.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"
#include "SuitcaseFixture.h"

namespace BanksTestsFile {

using namespace KilnhouseCore;

using SuitcaseFixture::suitcase;

TEST(BanksTests, SuitcaseFacesInOrder) {
    TestSupport::TemporaryFolder folder;
    const std::string first = std::string("\0\1\0\0", 4) + std::string(20, 'a');
    const std::string second = "OTTO" + std::string(20, 'b');
    const auto file = folder.write("Pair.dfont", suitcase({{"NFNT", std::string(20, 'x')}, {"sfnt", first}, {"sfnt", second}}));
    const auto faces = Banks::dfontFaces(file);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(TestSupport::text(faces[0]), first);
    EXPECT_EQ(TestSupport::text(faces[1]), second);
    EXPECT_TRUE(Banks::isDFont(std::vector<std::uint8_t>(16, 0), "ttf") == false);
}

TEST(BanksTests, SuitcaseFailures) {
    TestSupport::TemporaryFolder folder;
    struct Case {
        std::string name;
        std::string bytes;
        std::string sentence;
    };
    const std::string bitmapOnly = suitcase({{"NFNT", std::string(20, 'x')}});
    const std::string outline = suitcase({{"sfnt", std::string(20, 'z')}});
    const std::vector<Case> cases = {
        {"Bitmaps.dfont", bitmapOnly,
         "Bitmaps.dfont has no TrueType or OpenType faces. Older bitmap-only Mac fonts aren't converted."},
        {"Tiny.dfont", suitcase({{"sfnt", std::string(12, 'y')}}), "Tiny.dfont is damaged."},
        {"Short.dfont", std::string(10, '\0'), "Short.dfont is damaged."},
        {"Cut.dfont", outline.substr(0, outline.size() - 6), "Cut.dfont is damaged."},
    };
    for (const Case& c : cases) {
        try {
            Banks::dfontFaces(folder.write(c.name, c.bytes));
            ADD_FAILURE() << c.name << " was read";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.errorDescription(), c.sentence);
        }
    }
}

} // namespace BanksTestsFile
