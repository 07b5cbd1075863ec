/*
 * Reads the desktop entry from the source tree and checks what a desktop would act on: the launch
 * command, the convert action and the accepted file types. A small parser splits the text into
 * groups for the first test, and the second gives the file to the system's own validator where
 * there is one.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include "BuildPaths.h"

namespace DesktopEntryTestsFile {

namespace {

const std::filesystem::path desktopFile =
    std::filesystem::path(BuildPaths::sourceDir) / "Sources" / "Kilnhouse" / "Shell" / "calyxa.desktop";

// Groups of keys and values, as a desktop entry is laid out.
std::map<std::string, std::map<std::string, std::string>> readEntry(const std::string& text) {
    // A key that comes twice in a group keeps its last value.
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::string group, line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        // For "[Desktop Action convert]" the bracket is found at 23, so 22 characters are taken
        // from position 1.
        if (line.front() == '[') {
            group = line.substr(1, line.find(']') - 1);
            continue;
        }
        // Splits at the first equals sign, so later ones stay in the value.
        if (const auto equals = line.find('='); equals != std::string::npos)
            groups[group][line.substr(0, equals)] = line.substr(equals + 1);
    }
    return groups;
}

TEST(DesktopEntry, OffersCalyxaAndItsConvertAction) {
    auto entry = readEntry(TestSupport::readFile(desktopFile));
    const struct {
        const char* group;
        const char* key;
        const char* value;
    } expected[] = {
        {"Desktop Entry", "Type", "Application"},
        {"Desktop Entry", "Name", "Calyxa"},
        {"Desktop Entry", "Exec", "calyxa %F"},
        {"Desktop Entry", "Actions", "convert;"},
        {"Desktop Action convert", "Name", "Convert with Calyxa"},
        {"Desktop Action convert", "Exec", "calyxa --service %F"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(entry[e.group][e.key], e.value) << e.group << " " << e.key;
    // Any file at all can be handed over.
    EXPECT_EQ(entry["Desktop Entry"]["MimeType"].rfind("application/octet-stream;", 0), 0u);
}

TEST(DesktopEntry, Validates) {
    if (!TestSupport::hasProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed";
    const auto outcome = TestSupport::capture({"desktop-file-validate", desktopFile.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // Expecting silence as well makes a mere warning fail.
    EXPECT_EQ(outcome.out + outcome.err, "");
}

} // namespace

} // namespace DesktopEntryTestsFile
