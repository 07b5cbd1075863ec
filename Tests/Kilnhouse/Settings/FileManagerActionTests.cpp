/*
 * Checks, against real files in a temporary home, how the Calyxa convert action is added to the
 * desktop entry, Nautilus, Dolphin and Thunar and taken away again. The fixture points HOME and
 * the XDG variables into its own folder and answers the "is this file manager installed" question
 * from a list, so results don't depend on the machine. Tests build a FileManagerAction, call
 * install() or remove(), where no value means success and a value is an error text, and then read
 * the files back. State is judged from both sides: status(), complete() and removable() on one,
 * file contents on the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Settings/FileManagerAction.h"
#include "TestSupport.h"

namespace FileManagerActionTestsFile {

using namespace TestSupport;
using Kilnhouse::FileManagerAction;
using Target = FileManagerAction::Target;

namespace {

// A private home where Nautilus, Dolphin and Thunar count as installed (or not, as the test says);
// the system's data folders are left out, so a packaged entry never shows through.
class FileManagerActionTest : public ::testing::Test {
  protected:
    // Runs after the members below are constructed, so the environment already points into the
    // folder.
    void SetUp() override { AppTestSupport::ensureApplication(); }

    // The lambda holds its own copy of the list, so the returned object may outlive this call's
    // argument.
    FileManagerAction action(std::vector<std::string> fileManagers = {"nautilus", "dolphin", "thunar"}) const {
        return FileManagerAction(program, [fileManagers](const std::string& name) {
            return std::find(fileManagers.begin(), fileManagers.end(), name) != fileManagers.end();
        });
    }
    // Looks at the owner's execute bit only; a file that can't be examined, such as a missing one,
    // counts as not executable.
    static bool isExecutable(const fs::path& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
    }

    // Must stay the first member: members are initialised in order of declaration, and those below
    // build their paths from it.
    TemporaryFolder folder;
    ScopedVariable home{"HOME", (folder / "home").string()};
    ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    ScopedVariable dataDirs{"XDG_DATA_DIRS", (folder / "system").string()};
    ScopedVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    // Quotes, a dollar and a percent sign must survive every file's quoting rules.
    fs::path program = folder / "it's $HOME 100%" / "calyxa";
};

TEST_F(FileManagerActionTest, InstallWritesWhereEachFileManagerReadsAndRemoveTakesItAway) {
    FileManagerAction fm = action();
    // The desktop entry comes first and is a target whatever the list says; the comparison also
    // fixes the order.
    EXPECT_EQ(fm.targets(), (std::vector<Target>{Target::desktopEntry, Target::nautilus, Target::dolphin, Target::thunar}));
    EXPECT_EQ(fm.status(), FileManagerAction::Status::notInstalled);
    EXPECT_FALSE(fm.removable());

    ASSERT_EQ(fm.install(), std::nullopt);
    EXPECT_EQ(fm.status(), FileManagerAction::Status::installed);
    const fs::path entry = folder / "data/applications/calyxa.desktop";
    const fs::path script = folder / "data/nautilus/scripts/Convert with Calyxa";
    const fs::path serviceMenu = folder / "data/kio/servicemenus/calyxa-convert.desktop";
    const fs::path uca = folder / "config/Thunar/uca.xml";
    for (const fs::path& file : {entry, script, serviceMenu, uca})
        EXPECT_TRUE(fs::exists(file)) << file;
    // Nautilus runs only executable scripts, and Dolphin reads only executable user service menus.
    EXPECT_TRUE(isExecutable(script));
    EXPECT_TRUE(isExecutable(serviceMenu));
    EXPECT_NE(readFile(entry).find("Actions=convert;"), std::string::npos);
    // Inside single quotes the shell leaves $HOME and % alone, so only the quote needs care: it's
    // becomes it'\''s, which closes the string, adds an escaped quote and opens it again.
    EXPECT_NE(readFile(script).find("exec '" + (folder / "it'\\''s $HOME 100%" / "calyxa").string() +
                                    "' --service \"$@\""),
              std::string::npos)
        << readFile(script);
    EXPECT_NE(readFile(uca).find("<unique-id>calyxa-convert</unique-id>"), std::string::npos);
    // Same shell quoting, but Thunar expands % codes first, so 100% is written as 100%%. The %F
    // stays single because Thunar has to replace it with the selected files.
    EXPECT_NE(readFile(uca).find("<command>'" + (folder / "it'\\''s $HOME 100%%" / "calyxa").string() +
                                 "' --service %F</command>"),
              std::string::npos)
        << readFile(uca) << "Thunar's own % escape";

    // The script really starts the program with the selected files, names with blanks intact.
    const TemporaryFolder stand;
    // Nothing existed at the program path until now, so the install above worked without the
    // program being there.
    fs::create_directories(program.parent_path());
    writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$(dirname \"$0\")/args\"\n");
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(run({script.string(), "a b.png", "c.pdf"}));
    EXPECT_EQ(readFile(program.parent_path() / "args"), "[--service]\n[a b.png]\n[c.pdf]\n");

    ASSERT_EQ(fm.remove(), std::nullopt);
    // uca.xml is not in this list because it can also hold the user's actions; for it, only the
    // absence of this action is checked.
    for (const fs::path& file : {entry, script, serviceMenu})
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(readFile(uca).find("calyxa-convert"), std::string::npos);
    EXPECT_EQ(fm.status(), FileManagerAction::Status::notInstalled);
    EXPECT_FALSE(fm.removable());
}

TEST_F(FileManagerActionTest, EveryDesktopFileWrittenPassesTheValidator) {
    if (!hasProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed";
    FileManagerAction fm = action();
    ASSERT_EQ(fm.install(), std::nullopt);
    for (const fs::path& file : {fm.file(Target::desktopEntry), fm.file(Target::dolphin)}) {
        const Outcome check = capture({"desktop-file-validate", file.string()});
        EXPECT_EQ(check.status, 0) << file;
        // Stricter than the exit status: the validator can print warnings or hints and still
        // return 0.
        EXPECT_EQ(check.out + check.err, "") << file;
    }
}

TEST_F(FileManagerActionTest, OnlyInstalledFileManagersAreTargetsAndPartsCount) {
    FileManagerAction onlyThunar = action({"thunar"});
    EXPECT_EQ(onlyThunar.targets(), (std::vector<Target>{Target::desktopEntry, Target::thunar}));
    ASSERT_EQ(onlyThunar.install(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "data/nautilus"));
    EXPECT_FALSE(fs::exists(folder / "data/kio"));
    EXPECT_TRUE(onlyThunar.complete());
    // Nautilus turns up later: the action is only partly there until installed again.
    FileManagerAction withNautilus = action({"thunar", "nautilus"});
    // A second object recognises what the first one wrote; only the Nautilus script is lacking.
    EXPECT_EQ(withNautilus.status(), FileManagerAction::Status::partlyInstalled);
    ASSERT_EQ(withNautilus.install(), std::nullopt);
    EXPECT_TRUE(withNautilus.complete());
}

TEST_F(FileManagerActionTest, TheUsersOwnActionsAndFilesStay) {
    const fs::path uca = folder.write("config/Thunar/uca.xml",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n"
                                      "<action>\n\t<icon>utilities-terminal</icon>\n\t<name>Open Terminal Here</name>\n"
                                      "\t<unique-id>1234-1</unique-id>\n\t<command>exo-open --working-directory %f "
                                      "--launch TerminalEmulator</command>\n\t<patterns>*</patterns>\n"
                                      "\t<directories/>\n</action>\n</actions>\n");
    // A packaged entry with the action and a script of the user's own under the same name.
    folder.write("system/applications/calyxa.desktop",
                 "[Desktop Entry]\nType=Application\nName=Calyxa\nExec=calyxa %F\nActions=convert;\n\n"
                 "[Desktop Action convert]\nName=Convert with Calyxa\nExec=calyxa --service %F\n");
    // Sits exactly where install() would put its own script, so overwriting or deleting it would
    // lose the user's work.
    const fs::path script = folder.addProgram("data/nautilus/scripts/Convert with Calyxa", "#!/bin/sh\necho mine\n");

    FileManagerAction fm = action({"nautilus", "thunar"});
    // Partly installed before any install(): the packaged entry already offers the action, while
    // Thunar's file lacks it.
    EXPECT_EQ(fm.status(), FileManagerAction::Status::partlyInstalled);
    ASSERT_EQ(fm.install(), std::nullopt);
    EXPECT_TRUE(fm.complete());
    EXPECT_FALSE(fs::exists(folder / "data/applications/calyxa.desktop")) << "the packaged entry serves";
    EXPECT_EQ(readFile(script), "#!/bin/sh\necho mine\n");
    const std::string installed = readFile(uca);
    EXPECT_NE(installed.find("Open Terminal Here"), std::string::npos);
    EXPECT_NE(installed.find("calyxa-convert"), std::string::npos);
    // Installing twice keeps one action.
    ASSERT_EQ(fm.install(), std::nullopt);
    const std::string again = readFile(uca);
    // The first and last match must be at the same position; a second copy would move the last one
    // further on.
    EXPECT_EQ(again.find("calyxa-convert"), again.rfind("calyxa-convert"));

    ASSERT_EQ(fm.remove(), std::nullopt);
    const std::string removed = readFile(uca);
    EXPECT_EQ(removed.find("calyxa-convert"), std::string::npos);
    // The user's command must come back unchanged, with its single %f neither doubled nor
    // expanded.
    EXPECT_NE(removed.find("<command>exo-open --working-directory %f --launch TerminalEmulator</command>"),
              std::string::npos)
        << removed;
    EXPECT_EQ(readFile(script), "#!/bin/sh\necho mine\n");
    // The user's script and the packaged entry are still there, yet neither counts as something to
    // remove.
    EXPECT_FALSE(fm.removable());
}

TEST_F(FileManagerActionTest, AThunarFileItCannotReadIsLeftAlone) {
    // The elements are never closed, so this is not well-formed XML.
    const std::string broken = "<actions><action><name>half";
    const fs::path uca = folder.write("config/Thunar/uca.xml", broken);
    FileManagerAction fm = action({"thunar"});
    const auto error = fm.install();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("Couldn't read " + uca.string()), std::string::npos) << *error;
    EXPECT_EQ(readFile(uca), broken);
    // Unlike install(), remove() reports no error for the unreadable file, and it must not rewrite
    // it either.
    EXPECT_EQ(fm.remove(), std::nullopt);
    EXPECT_EQ(readFile(uca), broken);
}

TEST_F(FileManagerActionTest, AProgramPathWithALineBreakIsRefused) {
    // Built directly because action() always uses the fixture's program path; here every file
    // manager counts as installed.
    FileManagerAction fm(folder / "odd\nname" / "calyxa", [](const std::string&) { return true; });
    const auto error = fm.install();
    ASSERT_TRUE(error.has_value());
    // The data folder must not even be created, so the refusal comes before anything is written
    // there.
    EXPECT_FALSE(fs::exists(folder / "data"));
}

} // namespace

} // namespace FileManagerActionTestsFile
