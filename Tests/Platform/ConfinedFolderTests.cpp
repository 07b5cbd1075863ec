/*
 * Checks the reading of files named by page references below one base folder. pathOfReference()
 * turns a reference's text into a relative path without the disk; open() and bytes() then resolve
 * such a path below the base and refuse what leaves it, passes through a link or isn't a regular
 * file. The disk tests put the base one level down in a temporary folder, so that real files lie
 * just outside it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/ConfinedFolder.h"
#include "TestSupport.h"

namespace ConfinedFolderTestsFile {

namespace fs = std::filesystem;
using Platform::ConfinedFolder;

namespace {

// The files outside the tree and behind the links really exist with text of their own, so a lookup
// that strayed would return that text instead of std::nullopt.
TEST(ConfinedFolder, OpensOnlyRegularFilesInsideTheTreeWithoutLinks) {
    const TestSupport::TemporaryFolder folder;
    const fs::path root = folder / "in";
    folder.write("in/pic.png", "inside");
    folder.write("in/sub/deep.png", "deep");
    const fs::path outside = folder.write("outside.png", "outside");
    fs::create_directory(folder / "elsewhere");
    folder.write("elsewhere/pic.png", "elsewhere");
    fs::create_symlink(outside, root / "link.png");
    fs::create_symlink(root / "pic.png", root / "inner-link.png");
    fs::create_symlink(folder / "elsewhere", root / "linked");
    fs::create_symlink(root / "sub", root / "inner-linked");
    // A plain read-only open of a named pipe waits for a writer, and none comes here: a wrong open
    // would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
    const ConfinedFolder confined(root);
    ASSERT_TRUE(confined.isOpen());
    // A path may step up while it stays inside, as sub/../pic.png does. The last reference carries
    // its length of 9, or it would end at the NUL and name the existing pic.png.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"pic.png", "inside"},
        {"./sub//deep.png", "deep"},
        {"sub/../pic.png", "inside"},
        {"", std::nullopt},
        {"sub", std::nullopt},
        {"missing.png", std::nullopt},
        {outside.string(), std::nullopt},
        {"../outside.png", std::nullopt},
        {"sub/../../outside.png", std::nullopt},
        {"link.png", std::nullopt},
        // Links are never followed, not even to a file inside the tree.
        {"inner-link.png", std::nullopt},
        {"linked/pic.png", std::nullopt},
        {"inner-linked/deep.png", std::nullopt},
        {"pipe.png", std::nullopt},
        {std::string("pic.png\0x", 9), std::nullopt},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(confined.bytes(reference, 100), expected) << reference;
    // "inside" has 6 bytes; past the limit the answer is nothing, not a shortened text.
    EXPECT_EQ(confined.bytes("pic.png", 3), std::nullopt);
    EXPECT_EQ(ConfinedFolder().bytes("pic.png", 100), std::nullopt);
    EXPECT_EQ(ConfinedFolder(folder / "missing").bytes("pic.png", 100), std::nullopt);
}

TEST(ConfinedFolder, SaysWhyAPathIsRefused) {
    const TestSupport::TemporaryFolder folder;
    const fs::path root = folder / "in";
    folder.write("in/sub/deep.png", "deep");
    folder.write("in/plain.png", "plain");
    folder.write("outside.png", "outside");
    fs::create_symlink(folder / "outside.png", root / "link.png");
    fs::create_symlink(root / "sub", root / "inner-linked");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
    using Refusal = ConfinedFolder::Refusal;
    // A link counts as outside even when it leads back into the tree, as inner-linked does. A
    // regular file used as a folder counts as missing; a pipe or folder exists but is unreadable.
    const std::pair<std::string, Refusal> cases[] = {
        {"/etc/passwd", Refusal::outside},
        {"../outside.png", Refusal::outside},
        {"link.png", Refusal::outside},
        {"inner-linked/deep.png", Refusal::outside},
        {"gone.png", Refusal::missing},
        {"gone/deep.png", Refusal::missing},
        {"plain.png/deep.png", Refusal::missing},
        {"pipe.png", Refusal::unreadable},
        {"sub", Refusal::unreadable},
    };
    const ConfinedFolder confined(root);
    for (const auto& [reference, expected] : cases) {
        // Starts as missing, so the cases expecting another reason pass only if open() sets it.
        Refusal refusal = Refusal::missing;
        EXPECT_FALSE(confined.open(reference, refusal)) << reference;
        EXPECT_EQ(refusal, expected) << reference;
    }
    Refusal refusal = Refusal::missing;
    EXPECT_TRUE(confined.open("sub/deep.png", refusal));
}

TEST(ConfinedFolder, WorkingFolderIsNeverTheBase) {
    const TestSupport::TemporaryFolder folder;
    folder.write("in/page.txt", "x");
    folder.write("cwd/here.png", "cwd");
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process, so it is put back before the results are
    // compared and the temporary folder goes.
    fs::current_path(folder / "cwd");
    const auto found = ConfinedFolder(folder / "in").bytes("here.png", 100);
    const auto withoutFolder = ConfinedFolder().bytes("here.png", 100);
    fs::current_path(previous);
    EXPECT_EQ(found, std::nullopt);
    EXPECT_EQ(withoutFolder, std::nullopt);
}

// The path is judged after percent-decoding, so %2Fetc/passwd is refused like /etc/passwd. A tab
// inside a scheme doesn't hide it, and a reference that leaves no path, such as #top, gives
// nothing.
TEST(ConfinedFolder, ReferencesAsWrittenInPages) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"pic.png", "pic.png"},
        {"Pictures/my%20pic.png?size=2#top", "Pictures/my pic.png"},
        {"  sub/pic.png\n", "sub/pic.png"},
        {"%2e%2e/up.png", "../up.png"}, // decoded here, refused when opened
        {"/etc/passwd", std::nullopt},
        {"%2Fetc/passwd", std::nullopt},
        {"\\etc\\passwd", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"FILE:pic.png", std::nullopt},
        {"fi\tle:/etc/passwd", std::nullopt},
        {"//host/share/pic.png", std::nullopt},
        {"http://example.com/pic.png", std::nullopt},
        {"C:\\pic.png", std::nullopt},
        {"qrc:/pic.png", std::nullopt},
        {"", std::nullopt},
        {"#top", std::nullopt},
        {"bad%zzescape.png", std::nullopt},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(ConfinedFolder::pathOfReference(reference), expected) << reference;
}

} // namespace

} // namespace ConfinedFolderTestsFile
