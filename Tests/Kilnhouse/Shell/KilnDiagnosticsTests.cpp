/*
 * Checks what the event log writes to disk and what its report shows. The fixture points
 * XDG_STATE_HOME at a temporary folder and swaps the failure sink for a vector, so a test can read
 * the log, the previous generation and the messages about dropped events. The helpers split a file
 * into lines and strip the stamp and pid, which leaves the text to compare. Rotation tests prepare
 * files around the size limit, concurrency tests run real threads and forked processes against the
 * same two files, and report tests write the log by hand first.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Kilnhouse/Shell/KilnDiagnostics.h"
#include "TestSupport.h"

namespace KilnDiagnosticsTestsFile {

using namespace TestSupport;
namespace Diagnostics = Kilnhouse::KilnDiagnostics;

namespace {

// Keeps empty lines and marks an unterminated tail, so a torn last line can't pass for a whole
// one: "a\n\nb" gives "a", "" and "b<no line feed>". A final line feed adds no extra empty entry,
// and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "2026-12-15T10:15:36Z pid=123 " with the digits in their places; returns the text after it, or
// nothing when the line does not start that way.
std::optional<std::string> eventText(const std::string& line, pid_t pid) {
    const std::string pattern = "####-##-##T##:##:##Z pid=";
    // The loop below indexes the line by pattern position, so a shorter line has to be turned away
    // first.
    if (line.size() < pattern.size())
        return std::nullopt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The cast matters because isdigit is undefined for a negative char, which a non-ASCII
        // byte can be.
        const bool fits = pattern[i] == '#' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[i];
        if (!fits)
            return std::nullopt;
    }
    // The trailing space is part of the match; without it pid 12 would also accept a line written
    // by pid 123.
    const std::string pidPart = std::to_string(pid) + " ";
    if (line.compare(pattern.size(), pidPart.size(), pidPart) != 0)
        return std::nullopt;
    return line.substr(pattern.size() + pidPart.size());
}

// Gives the same 20-character form as a log stamp. The fields have fixed widths and run from year
// to second, so comparing two stamps as strings compares them in time.
std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    // strftime returns the number of characters written, which becomes the length of the string.
    return {text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc)};
}

class KilnDiagnosticsTest : public ::testing::Test {
  protected:
    // The sink captures this and appends to failures; members are built before this body runs, so
    // the vector already exists.
    KilnDiagnosticsTest() {
        Diagnostics::testing::setFailureSink([this](const std::string& message) { failures.push_back(message); });
    }
    // The sink must go before the members do, or a later event that fails would write into a
    // destroyed vector.
    ~KilnDiagnosticsTest() override { Diagnostics::testing::setFailureSink({}); }

    fs::path folder() const { return state / "Brindlewood" / "Calyxa"; }
    fs::path log() const { return folder() / "events.log"; }
    fs::path previous() const { return folder() / "events.previous.log"; }

    TemporaryFolder state;
    // Must stay below state, because members are initialised in order of declaration and this
    // value is read from it.
    ScopedVariable stateHome{"XDG_STATE_HOME", state.path().string()};
    std::vector<std::string> failures;
};

TEST_F(KilnDiagnosticsTest, FirstEventCreatesTheFolderAndOneLine) {
    const std::string before = utcNow();
    Diagnostics::record("launched");
    const std::string after = utcNow();

    const auto lines = linesOf(readFile(log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(eventText(lines[0], ::getpid()), "launched") << lines[0];
    // The stamp has whole seconds, so it may equal either bound; the comparisons below therefore
    // include equality.
    const std::string stamp = lines[0].substr(0, 20);
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
    EXPECT_TRUE(failures.empty());
}

// A line feed inside an event goes through as it is, so two events make three lines and the middle
// one carries no stamp or pid.
TEST_F(KilnDiagnosticsTest, TextIsWrittenUnescaped) {
    Diagnostics::record("first\nsecond");
    Diagnostics::record("present requested active=true tracking=false");

    const auto lines = linesOf(readFile(log()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(eventText(lines[0], ::getpid()), "first");
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(eventText(lines[2], ::getpid()), "present requested active=true tracking=false");
}

// The size is measured before the new line is added and must exceed the limit. A log of exactly
// rotationLimit bytes still takes the event and ends up larger than the limit.
TEST_F(KilnDiagnosticsTest, RotatesOnlyWhenLargerThanTheLimitBeforeTheAppend) {
    struct Case {
        std::uintmax_t size;
        bool rotates;
    };
    for (const Case& test : {Case{Diagnostics::rotationLimit - 1, false}, Case{Diagnostics::rotationLimit, false},
                             Case{Diagnostics::rotationLimit + 1, true}}) {
        SCOPED_TRACE(test.size);
        // Clears both generations, so a rotation in one case can't leave files for the next.
        fs::remove_all(folder());
        fs::create_directories(folder());
        const std::string old(test.size, 'x');
        writeFile(log(), old);
        writeFile(previous(), "an older generation\n");

        Diagnostics::record("next");

        const std::string current = readFile(log());
        if (test.rotates) {
            EXPECT_EQ(readFile(previous()), old);
            ASSERT_EQ(linesOf(current).size(), 1u);
            EXPECT_EQ(eventText(linesOf(current)[0], ::getpid()), "next");
        } else {
            EXPECT_EQ(readFile(previous()), "an older generation\n");
            EXPECT_EQ(current.substr(0, old.size()), old);
            // The old text has no line feed, so the event starts right behind it. Taking one off
            // the length drops the event's own line feed, which eventText would otherwise return
            // as part of the text.
            EXPECT_EQ(eventText(current.substr(old.size(), current.size() - old.size() - 1), ::getpid()), "next");
        }
    }
}

TEST_F(KilnDiagnosticsTest, TheLineThatPassesTheLimitIsKeptAndTheNextEventRotates) {
    fs::create_directories(folder());
    // The x's and the line feed add up to exactly the limit, so the first event is still appended
    // and the second finds an oversized log.
    writeFile(log(), std::string(Diagnostics::rotationLimit - 1, 'x') + "\n");

    Diagnostics::record("passes the limit");
    EXPECT_FALSE(fs::exists(previous()));
    Diagnostics::record("starts a new log");

    // The filler line and the event that passed the limit moved together.
    EXPECT_EQ(linesOf(readFile(previous())).size(), 2u);
    const auto lines = linesOf(readFile(log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(eventText(lines[0], ::getpid()), "starts a new log");
}

TEST_F(KilnDiagnosticsTest, AFolderThatCannotBeMadeDropsTheEventAndTellsTheSystemLog) {
    const TemporaryFolder other;
    const fs::path blocker = other.write("not-a-folder", "");
    // Overrides the fixture's variable for this test. The state home is now a regular file, so
    // creating a folder under it fails with ENOTDIR, whose text is looked for below.
    const ScopedVariable blocked("XDG_STATE_HOME", blocker.string());

    Diagnostics::record("lost");

    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("Calyxa diagnostics: ")) << failures[0];
    EXPECT_NE(failures[0].find("Not a directory"), std::string::npos) << failures[0];
    EXPECT_EQ(readFile(blocker), "");
}

// Every line in both generations is whole, and none is lost across the one rotation the volume causes.
void expectWholeLines(const fs::path& log, const fs::path& previous, const std::set<pid_t>& pids,
                      std::size_t expected, const std::string& padding) {
    std::size_t count = 0;
    std::set<std::string> seen;
    for (const fs::path& file : {previous, log}) {
        for (const std::string& line : linesOf(readFile(file))) {
            std::optional<std::string> text;
            // Stops parsing once a pid has matched; a line torn by another writer fits none of
            // them and fails the assertion.
            for (pid_t pid : pids)
                if (!text)
                    text = eventText(line, pid);
            ASSERT_TRUE(text) << line.substr(0, 80);
            ASSERT_TRUE(text->ends_with(padding)) << line.substr(0, 80);
            // Leaving out the stamp lets a line written twice in different seconds collapse into
            // one entry.
            seen.insert(line.substr(20)); // the pid and the text
            ++count;
        }
    }
    // The count shows lost or extra lines, and the set shows duplicates that a lost line would
    // otherwise balance out.
    EXPECT_EQ(count, expected);
    EXPECT_EQ(seen.size(), expected);
}

TEST_F(KilnDiagnosticsTest, ThreadsWritingAtOnceProduceOnlyWholeLines) {
    // About 620000 bytes in all, so one rotation happens while the threads write.
    constexpr int threads = 4;
    // 4 threads with 150 events give 600 lines. A much larger volume would rotate twice and
    // discard the first generation, and the count would then fall short.
    constexpr int events = 150;
    const std::string padding(1000, 'p');
    std::vector<std::thread> writers;
    // The thread number is copied because the loop variable changes; padding is shared by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t, &padding] {
            for (int i = 0; i < events; ++i)
                Diagnostics::record("thread " + std::to_string(t) + " event " + std::to_string(i) + " " + padding);
        });
    for (std::thread& writer : writers)
        writer.join();

    EXPECT_TRUE(fs::exists(previous()));
    expectWholeLines(log(), previous(), {::getpid()}, threads * events, padding);
    EXPECT_TRUE(failures.empty());
}

TEST_F(KilnDiagnosticsTest, ProcessesWritingAtOnceProduceOnlyWholeLines) {
    constexpr int processes = 3;
    constexpr int events = 200;
    const std::string padding(1000, 'q');
    std::set<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it runs no destructors or exit handlers and doesn't
        // go on into the rest of the test. Its failures vector is a copy the parent can't see; a
        // dropped event shows up as a missing line instead.
        if (pid == 0) {
            for (int i = 0; i < events; ++i)
                Diagnostics::record("event " + std::to_string(i) + " " + padding);
            ::_exit(0);
        }
        pids.insert(pid);
    }
    // The files are read only after the children have ended, when no more lines can arrive.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    EXPECT_TRUE(fs::exists(previous()));
    expectWholeLines(log(), previous(), pids, processes * events, padding);
}

std::string eventsSection(const std::string& report) {
    const std::size_t start = report.find("\n\nRecent events:\n");
    // Skips the two line feeds that end the head, so the section starts at its heading. The marker
    // makes a missing section fail the comparison.
    return start == std::string::npos ? "<missing>" : report.substr(start + 2);
}

TEST_F(KilnDiagnosticsTest, ReportShowsNoneWithoutReadableEvents) {
    struct Case {
        const char* name;
        std::optional<std::string> log;
    };
    // Without a value the folder itself stays absent, which is a different path from an empty
    // file.
    for (const Case& test : {Case{"no log", std::nullopt}, Case{"empty log", ""}, Case{"only empty lines", "\n\n\n"}}) {
        SCOPED_TRACE(test.name);
        fs::remove_all(folder());
        if (test.log) {
            fs::create_directories(folder());
            writeFile(log(), *test.log);
        }
        EXPECT_EQ(eventsSection(Diagnostics::report()), "Recent events:\n(none)\n");
    }
}

TEST_F(KilnDiagnosticsTest, ReportShowsTheLastSixtyNonEmptyLines) {
    struct Case {
        int lines;
        int emptyLinesBetween;
        int first; // the first line the report keeps
    };
    for (const Case& test : {Case{100, 0, 41}, Case{60, 0, 1}, Case{10, 3, 1}}) {
        SCOPED_TRACE(test.lines);
        fs::create_directories(folder());
        std::string text;
        std::string expected = "Recent events:\n";
        for (int i = 1; i <= test.lines; ++i) {
            text += "line " + std::to_string(i) + "\n";
            if (i <= test.emptyLinesBetween)
                text += "\n";
            if (i >= test.first)
                expected += "line " + std::to_string(i) + "\n";
        }
        writeFile(log(), text);
        // This text is missing from the expected section, so the report must read the current log
        // alone.
        writeFile(previous(), "from the previous generation\n");
        EXPECT_EQ(eventsSection(Diagnostics::report()), expected);
    }
}

TEST_F(KilnDiagnosticsTest, ReportHeadNamesVersionSystemEnginesAndLocation) {
    struct Case {
        bool ffmpeg;
        bool office;
        const char* line;
    };
    for (const Case& test : {Case{false, false, "Media engine: no · Office engine: no"},
                             Case{true, false, "Media engine: yes · Office engine: no"},
                             Case{false, true, "Media engine: no · Office engine: yes"}}) {
        SCOPED_TRACE(test.line);
        const BareMachine machine;
        if (test.ffmpeg)
            machine.addFFmpeg();
        machine.setOfficeSuite(test.office);

        const auto lines = linesOf(Diagnostics::report());
        // Five head lines, the events heading and at least one line below it make seven.
        ASSERT_GE(lines.size(), 7u);
        EXPECT_TRUE(lines[0].starts_with("Calyxa ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(")")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("Linux")) << lines[1];
        EXPECT_EQ(lines[2], test.line);
        // The location is the folder of the running executable, here the test binary, and not the
        // working directory.
        EXPECT_EQ(lines[3], "Location: " + fs::read_symlink("/proc/self/exe").parent_path().string());
        EXPECT_EQ(lines[4], "");
    }
}

} // namespace

} // namespace KilnDiagnosticsTestsFile
