/*
 * Runs OfficeEngine::convert against a shell script that takes the suite's place, named through
 * the KILNHOUSE_LIBREOFFICE variable. The fixture writes a fresh script for each call; the script
 * records its arguments, finds the output folder and then does what the case asks. The tests read
 * back what is left in the temporary folder: the moved result, the recorded arguments and the
 * profile prepared for the run. Others check that a suite built for another processor is refused
 * and that a missing suite has its own sentence.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "TestSupport.h"

namespace OfficeEngineConvertTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

namespace {

// A stand-in suite: a script that writes its arguments down and behaves as the case says.
class OfficeConvert : public ::testing::Test {
  protected:
    TestSupport::BareMachine machine; // a suite on this computer must not answer instead of the stand-in
    TestSupport::TemporaryFolder folder;

    // Gives the sentence of the BakeError that was thrown, or "(no error)" when the conversion
    // went through. The behaviour is shell code run after the script's common part, so it can
    // write to "$out".
    std::string convert(const std::string& behaviour, const fs::path& destination,
                        const std::optional<std::string>& importFilter = std::nullopt) {
        // Arguments are recorded one to a line, and each run overwrites the last record. The loop
        // shifts until --outdir comes first, which leaves the output folder in $2; the script
        // therefore depends on that switch being passed.
        const auto program = folder.addProgram(
            "suite/soffice", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (folder / "arguments").string() +
                                 "\"\nwhile [ \"$1\" != --outdir ]; do shift; done\nout=\"$2\"\n" +
                                 behaviour + "\n");
        TestSupport::ScopedVariable suite("KILNHOUSE_LIBREOFFICE", program.string());
        ConversionContext context;
        context.work = folder / "work";
        context.job = std::make_shared<BakeJob>();
        // The space in the name shows that the path reaches the suite as one argument. The content
        // doesn't matter, because the script never reads it.
        const auto source = folder.write("in/My Letter.doc", "x");
        return TestSupport::sentenceOf<BakeError>([&] {
            OfficeEngine::convert(source, OfficeEngine::Kind::text, OutputFormat::rtf, destination, context,
                                  importFilter);
        });
    }
};

// An exit status of 0 isn't enough: no file, an empty file or only a hidden one is a failure too.
// A status other than 0 fails even when a file was made. The sentence then ends with the last line
// of the error output that isn't blank, so "first", "last words" and an empty line give "last
// words", and a line of 200 characters is cut to 140.
TEST_F(OfficeConvert, OutcomesAndSentences) {
    const std::string longLine(200, 'z');
    const struct {
        std::string behaviour, sentence;
    } cases[] = {
        {"echo made > \"$out/My Letter.rtf\"", "(no error)"},
        {"exit 0", "My Letter.doc couldn't be converted to RTF. "},
        {": > \"$out/My Letter.rtf\"", "My Letter.doc couldn't be converted to RTF. "},
        {"echo x > \"$out/.hidden\"", "My Letter.doc couldn't be converted to RTF. "},
        {"echo made > \"$out/My Letter.rtf\"; echo 'first' >&2; echo 'last words' >&2; echo >&2; exit 3",
         "My Letter.doc couldn't be converted to RTF. last words"},
        {"echo " + longLine + " >&2; exit 1",
         "My Letter.doc couldn't be converted to RTF. " + longLine.substr(0, 140)},
    };
    // Each case gets a destination of its own, out1.rtf, out2.rtf and so on, so a file left by an
    // earlier case can't satisfy or block a later one.
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const auto destination = folder / ("out" + std::to_string(++run) + ".rtf");
        EXPECT_EQ(convert(c.behaviour, destination), c.sentence);
        // A failed conversion must leave nothing at the destination.
        EXPECT_EQ(fs::exists(destination), c.sentence == "(no error)");
    }
    EXPECT_EQ(TestSupport::readFile(folder / "out1.rtf"), "made\n");
}

TEST_F(OfficeConvert, ArgumentsInOrderWithAProfileOfItsOwn) {
    ASSERT_EQ(convert("echo made > \"$out/x.rtf\"", folder / "a.rtf", "writer_pdf_import"), "(no error)");
    const std::string arguments = TestSupport::readFile(folder / "arguments");
    const std::string profile = "-env:UserInstallation=file://" + (folder / "work").string() + "/";
    // Everything before the profile argument is compared, so a switch added, dropped or moved
    // there fails. If the profile were missing, find would give npos, substr would return the
    // whole record and the comparison would fail as well.
    EXPECT_EQ(arguments.substr(0, arguments.find(profile)),
              "--headless\n--invisible\n--norestore\n--nolockcheck\n--nodefault\n--nologo\n");
    // The run folder's full name isn't known here, so the match starts at its "-office" ending.
    // The filter name with its spaces sits on one line, which shows it was passed as a single
    // argument.
    EXPECT_NE(
        arguments.find("-office/profile/\n--infilter=writer_pdf_import\n--convert-to\nrtf:Rich Text Format\n"
                       "--outdir\n"),
        std::string::npos)
        << arguments;
    EXPECT_TRUE(arguments.ends_with("/in/My Letter.doc\n")) << arguments;
    // The result isn't moved over a file already there.
    const auto taken = folder.write("taken.rtf", "old");
    EXPECT_THROW(convert("echo made > \"$out/x.rtf\"", taken), std::exception);
    EXPECT_EQ(TestSupport::readFile(taken), "old");
}

TEST_F(OfficeConvert, TakesTheFileNamedForTheSourceAndSeedsTheProfile) {
    // An export may leave pictures beside its page; the page is the file named for the source.
    ASSERT_EQ(convert("echo picture > \"$out/a.png\"; echo picture > \"$out/z.png\"; echo page > \"$out/My "
                      "Letter.rtf\"; "
                      "echo \"$HOME\" > \"$out/../home\"",
                      folder / "page.rtf"),
              "(no error)");
    EXPECT_EQ(TestSupport::readFile(folder / "page.rtf"), "page\n");
    // Only one conversion has run in this test so far, so the work folder holds a single run
    // folder. This has to come before the second conversion below. The script wrote
    // "$out/../home", so the output folder must lie directly inside the run folder.
    fs::path run;
    for (const auto& entry : fs::directory_iterator(folder / "work"))
        run = entry.path();
    ASSERT_TRUE(run.filename().string().ends_with("-office"));
    // The suite's HOME is the run's own folder, so nothing lands in the user's.
    EXPECT_EQ(TestSupport::readFile(run / "home"), run.string() + "\n");
    const std::string settings = TestSupport::readFile(run / "profile/user/registrymodifications.xcu");
    // The entries are matched as literal text, so attribute order and spacing count. For the two
    // ports only the property's opening is checked, not its value.
    for (const char* expected :
         {"<prop oor:name=\"DisableMacrosExecution\" oor:op=\"fuse\"><value>true</value>",
          "<prop oor:name=\"MacroSecurityLevel\" oor:op=\"fuse\"><value>3</value>",
          "<prop oor:name=\"ooInetProxyType\" oor:op=\"fuse\"><value>1</value>",
          "<prop oor:name=\"ooInetHTTPProxyName\" oor:op=\"fuse\"><value>127.0.0.1</value>",
          "<prop oor:name=\"ooInetHTTPSProxyPort\"", "<prop oor:name=\"ooInetFTPProxyPort\"",
          "<prop oor:name=\"BlockUntrustedRefererLinks\" oor:op=\"fuse\"><value>true</value>",
          "<prop oor:name=\"SecureURL\" oor:op=\"fuse\"><value/>",
          "<item oor:path=\"/org.openoffice.Office.Writer/Content/Update\"><prop oor:name=\"Link\" "
          "oor:op=\"fuse\"><value>0</value>"})
        EXPECT_NE(settings.find(expected), std::string::npos) << expected;
    // Without a file named for the source, the first that isn't hidden.
    EXPECT_EQ(convert("echo other > \"$out/.x\"; echo other > \"$out/renamed.rtf\"", folder / "other.rtf"),
              "(no error)");
    EXPECT_EQ(TestSupport::readFile(folder / "other.rtf"), "other\n");
}

TEST(OfficeEngineProcessor, ForeignMachinesDontRun) {
    const TestSupport::TemporaryFolder folder;
    // An ELF header naming another machine (AArch64 on x86-64, x86-64 elsewhere).
    std::string header = std::string("\x7F"
                                     "ELF\x02\x01\x01",
                                     7) +
                         std::string(11, '\0');
#if defined(__x86_64__)
    // The 7 bytes and 11 zeros above fill offsets 0 to 17, so these two land at offset 18, the ELF
    // machine field. Read low byte first they give 0x00B7, which is AArch64; the other branch
    // gives 0x003E, x86-64. The explicit length keeps the zero byte, which would otherwise end the
    // string.
    header += std::string("\xB7\x00", 2);
#else
    header += std::string("\x3E\x00", 2);
#endif
    // The launcher itself carries no ELF header; the verdict comes from the soffice.bin beside it.
    const auto foreign = folder.addProgram("foreign/soffice");
    folder.write("foreign/soffice.bin", header + std::string(64, '\0'));
    EXPECT_FALSE(OfficeEngine::runsHere(foreign));
    // A script alone, or a header that can't be read, counts as runnable.
    EXPECT_TRUE(OfficeEngine::runsHere(folder.addProgram("script/soffice")));
    EXPECT_TRUE(OfficeEngine::runsHere(folder / "missing/soffice"));
    if (fs::exists("/usr/lib/libreoffice/program/soffice.bin")) {
        EXPECT_TRUE(OfficeEngine::runsHere("/usr/bin/soffice"));
    }
    EXPECT_FALSE(OfficeEngine::needsIntelDownload());
    // Set up only after the check of a really installed suite above. From here the foreign program
    // is the one on offer, and being named by the variable doesn't make it available.
    TestSupport::BareMachine machine;
    TestSupport::ScopedVariable suite("KILNHOUSE_LIBREOFFICE", foreign.string());
    EXPECT_FALSE(OfficeEngine::isAvailable());
}

// Calls the engine directly, because the fixture's convert would put a script in the suite's
// place. The source a.doc is never written, so the missing suite must be reported ahead of the
// missing file.
TEST_F(OfficeConvert, MissingSuite) {
    ConversionContext context;
    context.work = folder / "work";
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  OfficeEngine::convert(folder / "a.doc", OfficeEngine::Kind::text, OutputFormat::rtf,
                                        folder / "b.rtf", context);
              }),
              "The office engine isn't installed in Calyxa.");
}

} // namespace

} // namespace OfficeEngineConvertTestsFile
