#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/MappedFile.h"
#include "TestSupport.h"

namespace MappedFileTestsFile {

namespace fs = std::filesystem;
using Platform::MappedFile;

TEST(MappedFile, BytesUpToTheLimit) {
    const TestSupport::TemporaryFolder folder;
    struct Case {
        std::string bytes;
        std::uint64_t limit;
        bool fits;
    };
    const Case cases[] = {
        {"", 0, true},
        {"four", 4, true},
        {"five!", 4, false},
        {std::string(100'000, 'x'), 100'000, true},
    };
    for (const Case& c : cases) {
        const fs::path file = TestSupport::writeFile(folder / "f", c.bytes);
        std::optional<MappedFile> mapped = MappedFile::open(file, c.limit);
        ASSERT_EQ(mapped.has_value(), c.fits) << c.bytes.size();
        if (mapped) {
            // A moved mapping keeps its bytes where they were.
            const MappedFile moved = std::move(*mapped);
            EXPECT_EQ(moved.bytes(), c.bytes);
        }
        fs::remove(file);
    }
    // Bytes already in memory are kept as they are.
    EXPECT_EQ(MappedFile(std::string("in memory")).bytes(), "in memory");
}

TEST(MappedFile, FilesWithoutASizeAreReadAndOthersRefused) {
    // Files in /proc report no size; their bytes are read instead, within the limit.
    const auto status = MappedFile::open("/proc/self/status", 1'000'000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->bytes().starts_with("Name:"));
    EXPECT_FALSE(MappedFile::open("/proc/self/status", 10));

    const TestSupport::TemporaryFolder folder;
    EXPECT_THROW(MappedFile::open(folder.path(), 100), fs::filesystem_error);
    EXPECT_THROW(MappedFile::open(folder / "missing", 100), fs::filesystem_error);
}

} // namespace MappedFileTestsFile
