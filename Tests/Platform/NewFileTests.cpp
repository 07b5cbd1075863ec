/*
 * Checks that copying into a new file brings over every byte and the permissions, refuses a name
 * already taken and removes what it wrote when it fails. Both copy methods go through the same
 * cases, because the choice between them must not change the result. A lowered file size limit
 * makes a copy fail part of the way through.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "TestSupport.h"

namespace NewFileTestsFile {

namespace fs = std::filesystem;
using Platform::CopyMethod;

namespace {

// Bytes that differ from their neighbours, so a block copied to the wrong place shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // The factor 131 makes neighbours differ: the first bytes are 0, 131 and 11. That alone would
    // repeat every 251 bytes, so i / 4099 shifts the sequence by one after each 4099 bytes.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    return bytes;
}

const CopyMethod methods[] = {CopyMethod::fastest, CopyMethod::readWrite};

const char* nameOf(CopyMethod method) {
    return method == CopyMethod::fastest ? "fastest" : "readWrite";
}

// Files may grow no larger than `bytes` while it lives; writing past that fails with EFBIG.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process; ignored, it leaves the write to fail with an error
        // the copy can handle.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. With the hard limit kept, a process without privileges
        // can raise it again in the destructor.
        const rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Comes after the old limit is back, so the default action can't return while the small
        // limit still holds.
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would lift the limit when the first of the two objects dies.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*previousHandler_)(int);
};

} // namespace

TEST(NewFileCopy, EveryByteWithEitherMethod) {
    const TestSupport::TemporaryFolder folder;
    // An empty file, a single byte, one byte more than a 4096-byte page, and 3145741 bytes, which
    // is no multiple of a page.
    const std::vector<std::size_t> sizes = {0, 1, 4097, 3 * 1024 * 1024 + 13};
    for (const CopyMethod method : methods) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::string(nameOf(method)) + ", " + std::to_string(size) + " bytes");
            const std::string bytes = pattern(size);
            const fs::path source = folder.write("source-" + std::to_string(size), bytes);
            // Mode 0640 is neither 0600 nor the 0644 that the usual umask gives, so equal modes
            // mean they were copied.
            fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            const fs::path copy =
                folder / (std::string("copy-") + nameOf(method) + "-" + std::to_string(size));

            Platform::copyNewFile(source, copy, method);
            EXPECT_EQ(TestSupport::readFile(copy), bytes);
            EXPECT_EQ(fs::status(copy).permissions(), fs::status(source).permissions());

            // The copy starts at the file's start whatever the descriptor has read already.
            const Platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
            char skipped[16];
            // Moves the read position up to 16 bytes on. The empty file gives 0, which is no
            // error.
            ASSERT_GE(::read(in.get(), skipped, sizeof skipped), 0);
            const fs::path again = fs::path(copy).concat("-again");
            Platform::NewFile out(again);
            EXPECT_EQ(Platform::copyContents(in.get(), out.descriptor(), source, method), size);
            out.finish();
            EXPECT_EQ(TestSupport::readFile(again), bytes);
        }
    }
}

TEST(NewFileCopy, NeverReplacesAndLeavesNoPartialCopy) {
    const TestSupport::TemporaryFolder folder;
    const std::string bytes = pattern(3 * 1024 * 1024);
    const fs::path source = folder.write("source.bin", bytes);
    fs::create_directory(folder / "a folder");
    for (const CopyMethod method : methods) {
        SCOPED_TRACE(nameOf(method));
        const fs::path taken = folder.write("taken.bin", "the user's");
        EXPECT_THROW(Platform::copyNewFile(source, taken, method), fs::filesystem_error);
        EXPECT_EQ(TestSupport::readFile(taken), "the user's");

        const fs::path target = folder / "target.bin";
        EXPECT_THROW(Platform::copyNewFile(folder / "missing.bin", target, method), fs::filesystem_error);
        EXPECT_THROW(Platform::copyNewFile(folder / "a folder", target, method), fs::filesystem_error);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

        // The copy fails half-way through: what was written goes again.
        {
            // The source has 3 MiB, so the copy fails after 1 MiB. The block ends the limit before
            // anything else is written.
            const FileSizeLimit limit(1024 * 1024);
            EXPECT_THROW(Platform::copyNewFile(source, target, method), fs::filesystem_error);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
}

} // namespace NewFileTestsFile
