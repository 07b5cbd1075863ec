/*
 * Builds small font suitcases and sound font banks on disk, reads them back through Banks, and
 * checks the bytes or the error that comes out. Faces are compared whole and in order, while
 * damaged or unusable suitcases must give an exact BakeError sentence. Pipes must fail with a
 * filesystem error instead, so the last test tells the two kinds of failure apart. Each test works
 * in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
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
    // The length 4 is needed because the literal starts with a NUL, which would otherwise end the
    // string at once. Each face is 24 bytes: a TrueType or OpenType tag, then 20 filler bytes.
    const std::string first = std::string("\0\1\0\0", 4) + std::string(20, 'a');
    const std::string second = "OTTO" + std::string(20, 'b');
    // The bitmap resource comes first, so the reader has to pass over it and still give the two
    // outline faces in their stored order.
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
            // Reached only when the reading returns normally; without it a damaged file that was
            // accepted would pass unnoticed.
            ADD_FAILURE() << c.name << " was read";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.errorDescription(), c.sentence);
        }
    }
}

// A named pipe with no writer would block a read for good; a file past its limit is refused by its
// size, never read (each oversized file holds a readable bank, padded with a hole).
TEST(BanksTests, PipesAndOversizedFilesAreRefused) {
    TestSupport::TemporaryFolder folder;
    // Asserted, since a pipe that was never made could also end in a filesystem error and pass the
    // check below for the wrong reason.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.sf2").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder.path() / "pipe.dfont").c_str(), 0600), 0);
    // Growing the file after writing it leaves the valid bytes at the front and adds a tail that
    // reads as zeros. Both sizes used are one byte past a limit, such as 268,435,457 for the
    // suitcase.
    const auto padded = [&](const std::string& name, const std::string& bytes, std::uintmax_t size) {
        const auto file = folder.write(name, bytes);
        std::filesystem::resize_file(file, size);
        return file;
    };
    const auto bigSuitcase = padded("big.dfont", suitcase({{"sfnt", std::string("\0\1\0\0", 4) + std::string(20, 'a')}}),
                                    (256u << 20) + 1);
    // An empty bank: read whole, it has no samples.
    const auto bigBank = padded("big.sf2", std::string("RIFF\4\0\0\0sfbk", 12), (std::uintmax_t{2} << 30) + 1);
    const auto samples = [&](const std::filesystem::path& file) {
        Archives::ExtractionFolder out(folder.path() / "out", file.filename().string());
        Banks::soundFontSamples(file, out);
    };
    const auto faces = [](const std::filesystem::path& file) { Banks::dfontFaces(file); };
    const struct {
        std::filesystem::path file;
        std::function<void(const std::filesystem::path&)> read;
        std::string sentence; // empty: the file can't be opened as a regular file
    } cases[] = {
        {folder.path() / "pipe.sf2", samples, ""},
        {folder.path() / "pipe.dfont", faces, ""},
        {bigBank, samples, "big.sf2 is larger than 2 GB."},
        {bigSuitcase, faces, "big.dfont is larger than 256 MB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // An empty sentence selects the check by exception type; the others must match the
        // BakeError text exactly.
        if (c.sentence.empty())
            EXPECT_THROW(c.read(c.file), std::filesystem::filesystem_error);
        else
            EXPECT_EQ(TestSupport::bakeSentence([&] { c.read(c.file); }), c.sentence);
    }
}

} // namespace BanksTestsFile
