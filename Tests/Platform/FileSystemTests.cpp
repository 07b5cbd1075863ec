/*
 * Checks what the platform layer reports about paths on a real disk: kind, size and identity of an
 * entry, the nearest ancestor that exists, the free space there, and the opening and reading of
 * regular files within a limit. The fixture gives every test its own temporary folder, which the
 * test fills before asking. Failures are compared by error code, because callers can tell a
 * missing file from a wrong kind of file only by that.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include "Platform/FileSystem.h"
#include "TestSupport.h"

namespace FileSystemTestsFile {

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class FileSystemTests : public ::testing::Test {
  protected:
    fs::path writeFile(const fs::path& name, std::size_t size) const {
        return folder.write(name, std::string(size, 'x'));
    }

    const TestSupport::TemporaryFolder folder;
    // Declared after folder because members are initialised in that order and this one reads
    // folder.
    const fs::path root = folder.path();
};

} // namespace

// A package is a real folder with one of the known extensions, compared without regard to case.
// The same extension on a regular file or a link doesn't count, and Deck.key.txt is judged by its
// last extension. Links are reported as links, not as their targets, so a dangling one has values
// too.
TEST_F(FileSystemTests, ResourceValuesByKind) {
    writeFile("file.txt", 1234);
    writeFile("empty", 0);
    writeFile("Deck.key.txt", 3);
    writeFile("Lonely.key", 3);
    fs::create_directory(root / "folder");
    fs::create_directory(root / "Deck.key");
    fs::create_directory(root / "Report.PAGES");
    fs::create_directory(root / "Sheet.numbers");
    fs::create_directory(root / "Show.keynote");
    fs::create_directory(root / ".key");
    fs::create_symlink(root / "file.txt", root / "link-to-file");
    fs::create_symlink(root / "folder", root / "link-to-folder");
    fs::create_symlink(root / "Deck.key", root / "Alias.key");
    fs::create_symlink(root / "nowhere", root / "dangling");

    const struct {
        const char* name;
        bool regular;
        bool directory;
        bool symbolicLink;
        bool package;
        // Folders and links have no size at all, which differs from the 0 of an empty file.
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"file.txt", true, false, false, false, 1234},
        {"empty", true, false, false, false, 0},
        {"Deck.key.txt", true, false, false, false, 3},
        {"Lonely.key", true, false, false, false, 3}, // a file with a package's extension
        {"folder", false, true, false, false, std::nullopt},
        {"Deck.key", false, true, false, true, std::nullopt},
        {"Report.PAGES", false, true, false, true, std::nullopt},
        {"Sheet.numbers/", false, true, false, true, std::nullopt}, // as a shell completes it
        {"Show.keynote", false, true, false, true, std::nullopt},
        {".key", false, true, false, false, std::nullopt}, // a hidden folder, not an extension
        {"link-to-file", false, false, true, false, std::nullopt},
        {"link-to-folder", false, false, true, false, std::nullopt},
        {"Alias.key", false, false, true, false, std::nullopt},
        {"dangling", false, false, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto values = Platform::resourceValues(root / c.name);
        EXPECT_EQ(values.isRegularFile, c.regular) << c.name;
        EXPECT_EQ(values.isDirectory, c.directory) << c.name;
        EXPECT_EQ(values.isSymbolicLink, c.symbolicLink) << c.name;
        EXPECT_EQ(values.isPackage, c.package) << c.name;
        EXPECT_EQ(values.fileSize, c.size) << c.name;
    }
}

TEST_F(FileSystemTests, IdentityFollowsTheFileNotTheName) {
    const fs::path path = writeFile("original", 10);
    // A hard link is a second name for the same inode, so both names must give one identity.
    fs::create_hard_link(path, root / "hard-link");
    const auto before = Platform::resourceValues(path);
    const auto linked = Platform::resourceValues(root / "hard-link");
    EXPECT_EQ(linked.device, before.device);
    EXPECT_EQ(linked.inode, before.inode);

    // Saving by writing a new file and renaming it over the old one gives a new identity.
    writeFile("replacement", 10);
    // Both files exist until this rename, so the file system can't have given the new one the old
    // inode number; the inequality below doesn't depend on luck.
    fs::rename(root / "replacement", path);
    const auto after = Platform::resourceValues(path);
    EXPECT_EQ(after.device, before.device);
    EXPECT_NE(after.inode, before.inode);
}

// A name that isn't there and a path that goes through a regular file fail with different codes,
// and the exception carries the path exactly as it was asked for.
TEST_F(FileSystemTests, UnreadableValuesThrow) {
    writeFile("file.txt", 1);
    const struct {
        fs::path path;
        std::errc error;
    } cases[] = {
        {root / "missing", std::errc::no_such_file_or_directory},
        {root / "missing" / "deeper", std::errc::no_such_file_or_directory},
        {root / "file.txt" / "inside", std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        try {
            Platform::resourceValues(c.path);
            // Reached only when nothing was thrown; without it a call that succeeds would pass
            // unnoticed.
            ADD_FAILURE() << c.path << " didn't throw";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.error) << c.path;
            EXPECT_EQ(error.path1(), c.path);
        }
    }
}

// The answer is the path itself if it exists, otherwise the first parent that does: from a/b/c it
// climbs three steps to root. In a/../file.txt the folder a doesn't exist, so the system couldn't
// resolve the path as written; the dots have to be removed from the text first.
TEST_F(FileSystemTests, NearestExistingAncestor) {
    writeFile("file.txt", 1);
    fs::create_symlink(root / "nowhere", root / "dangling");
    const struct {
        fs::path path;
        fs::path expected;
    } cases[] = {
        {root / "a" / "b" / "c", root},
        {root / "a" / "b" / "c" / "", root},
        {root / "file.txt", root / "file.txt"},
        {root / "file.txt" / "below", root / "file.txt"},
        {root / "dangling", root / "dangling"}, // the link itself exists
        {root / "a" / ".." / "file.txt", root / "file.txt"},
        {root, root},
        {"/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::nearestExistingAncestor(c.path), c.expected) << c.path;
}

// Free space can be asked only of something that exists, so the path of a file still to be written
// has to be answered from an ancestor.
TEST_F(FileSystemTests, AvailableCapacityOfAPathNotYetCreated) {
    for (const fs::path& path : {root / "not" / "yet" / "there.png", root, fs::path("/")}) {
        const auto capacity = Platform::availableCapacityForImportantUsage(path);
        // Stops here on an empty result, since the next line dereferences it.
        ASSERT_TRUE(capacity) << path;
        EXPECT_GT(*capacity, 0) << path;
    }
    // Same volume, so the same figure within what other writers change meanwhile.
    const auto nested = *Platform::availableCapacityForImportantUsage(root / "x" / "y");
    const auto direct = static_cast<std::int64_t>(fs::space(root).available);
    // The two figures are taken one after the other while other processes may write, hence a
    // tolerance of 512 MiB instead of equality.
    EXPECT_NEAR(static_cast<double>(nested), static_cast<double>(direct), 512.0 * 1024 * 1024);
}

// Only regular files open, without waiting on a named pipe; reading stops one byte past the limit
// whatever size was reported.
TEST_F(FileSystemTests, RegularFilesOpenAndReadUpToTheLimit) {
    const fs::path file = folder.write("ten.txt", "0123456789");
    fs::create_directory(folder.path() / "folder");
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
    fs::create_symlink(file, folder.path() / "link");
    // A folder or a pipe is there but of the wrong kind, so it gives invalid_argument. A link
    // refused by followLinks = false gives the code for too many links, as open() with O_NOFOLLOW
    // does.
    const struct {
        const char* name;
        bool followLinks;
        std::errc error;
    } refused[] = {{"missing", true, std::errc::no_such_file_or_directory},
                   {"folder", true, std::errc::invalid_argument},
                   {"pipe", true, std::errc::invalid_argument},
                   {"link", false, std::errc::too_many_symbolic_link_levels}};
    for (const auto& c : refused) {
        try {
            Platform::openRegularFile(folder.path() / c.name, c.followLinks);
            ADD_FAILURE() << c.name << " opened";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.error) << c.name;
        }
    }
    // Links are followed by default, and the size is that of the target, not of the link.
    const Platform::OpenedFile linked = Platform::openRegularFile(folder.path() / "link");
    EXPECT_EQ(linked.size, 10u);
    EXPECT_EQ(Platform::readToEnd(linked, file, 100), "0123456789");
    // With a limit of 4 five bytes come back. The extra byte tells a file that is too long from
    // one that just fits, as the limits 10 and 9 show next for the ten-byte file.
    EXPECT_EQ(Platform::readToEnd(Platform::openRegularFile(file), file, 4), "01234");
    EXPECT_EQ(Platform::regularFileBytes(file, 10), "0123456789");
    EXPECT_EQ(Platform::regularFileBytes(file, 9), std::nullopt);
    // Here a pipe gives an empty result, where openRegularFile() throws for it.
    EXPECT_EQ(Platform::regularFileBytes(folder.path() / "pipe", 10), std::nullopt);
    // /proc reports no size; its files are read to their end all the same.
    const auto status = Platform::regularFileBytes("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

} // namespace FileSystemTestsFile
