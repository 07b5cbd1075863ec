/*
 * Feeds command lines through the argument reader and checks the action chosen for each, then the
 * exact refusal message and how the help and version texts begin. A second test pins which option
 * names count as checks.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "Kilnhouse/Shell/LaunchArguments.h"

namespace LaunchArgumentsTestsFile {

namespace LaunchArguments = Kilnhouse::LaunchArguments;
using Action = LaunchArguments::Action;

namespace {

TEST(LaunchArguments, TellsHelpVersionFilesAndUnknownOptionsApart) {
    // The mixed rows fix the precedence: help wins even after an unknown option, while "--version"
    // followed by "-x" is still refused. A lone "-" is refused too, not taken as a file.
    const struct {
        QStringList arguments;
        Action action;
    } cases[] = {
        {{}, Action::run},
        {{"a.png", "notes-check"}, Action::run},
        {{"--help"}, Action::help},
        {{"-h", "a.png"}, Action::help},
        {{"--bogus", "--help"}, Action::help},
        {{"--version"}, Action::version},
        {{"--service", "a.png"}, Action::run},
        {{"--launched-at-login"}, Action::run},
        {{"--popup-check", "/tmp/shots", "--dark", "--format", "yaml", "a.png"}, Action::run},
        {{"--menubar-check"}, Action::run},
        // Qt's own options, with their values.
        {{"-platform", "offscreen", "--style=fusion", "-reverse"}, Action::run},
        {{"--bogus"}, Action::refuse},
        {{"--foo-check"}, Action::refuse},
        {{"--version", "-x"}, Action::refuse},
        {{"-"}, Action::refuse},
    };
    for (const auto& c : cases) {
        // The program name goes first, as in argv, so the empty row reads as a bare "calyxa".
        const auto reading = LaunchArguments::read(QStringList{"calyxa"} + c.arguments);
        EXPECT_EQ(reading.action, c.action) << c.arguments.join(' ').toStdString();
    }
    // With two unknown options the message names just the first.
    EXPECT_EQ(LaunchArguments::read({"calyxa", "a.png", "--bogus", "--other"}).refusal,
              QStringLiteral("calyxa: unknown option “--bogus”. Run “calyxa --help” to see the options."));
    EXPECT_TRUE(LaunchArguments::helpText().startsWith(QStringLiteral("Usage: calyxa [FILE]...\n")));
    EXPECT_TRUE(LaunchArguments::versionText().startsWith(QStringLiteral("Calyxa ")));
}

TEST(LaunchArguments, OnlyTheChecksOwnNamesAreChecks) {
    for (const char* name :
         {"--popup-check", "--menu-conversion-check", "--menu-lifecycle-check", "--menubar-check"})
        EXPECT_TRUE(LaunchArguments::isCheck(QString::fromUtf8(name))) << name;
    // Near misses: an unlisted name, one without dashes, a path with the right ending, and a
    // listed name with a value attached.
    for (const char* name : {"--foo-check", "report-check", "/home/me/-check", "--popup-check=x"})
        EXPECT_FALSE(LaunchArguments::isCheck(QString::fromUtf8(name))) << name;
}

} // namespace

} // namespace LaunchArgumentsTestsFile
