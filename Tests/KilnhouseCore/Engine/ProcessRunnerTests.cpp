/*
 * Runs real Linux commands through ProcessRunner::run and checks what comes back: exit status,
 * captured bytes, error text, delivered lines, and the exception thrown when a run can't start or
 * is stopped. Many tests go through sh, which hands a script to /bin/sh, with RunOptions carrying
 * whatever the case varies. Where a test measures time, its bound is well below how long the
 * children would run by themselves, so a runner that simply waited would fail. The final test
 * covers the lookup of ffmpeg and ffprobe instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "TestSupport.h"

namespace ProcessRunnerTestsFile {

using namespace KilnhouseCore;
using namespace std::string_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using TestSupport::ScopedVariable;
using TestSupport::TemporaryFolder;

namespace {

const fs::path shell = "/bin/sh";
const std::string capSentence = "A helper produced more data than Calyxa allows.";

ProcessRunner::RunResult sh(const std::string& script, const ProcessRunner::RunOptions& options = {}) {
    return ProcessRunner::run(shell, {"-c", script}, options);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::set<std::string> parentEnvironment() {
    std::set<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        entries.insert(*entry);
    return entries;
}

// Asks env to print what the child really received. With -0 each entry ends in a NUL byte instead
// of a line feed, so a value containing line breaks stays in one piece.
std::set<std::string> childEnvironment(const std::map<std::string, std::string>& additions) {
    ProcessRunner::RunOptions options;
    options.environment = additions;
    const auto result = ProcessRunner::run("/usr/bin/env", {"-0"}, options);
    std::set<std::string> entries;
    const std::string output = TestSupport::text(result.output);
    // For A=1, NUL, B=2, NUL the first pass finds the NUL at 3, stores characters 0 to 2 and moves
    // start to 4; the second ends at 7 and start becomes 8, the size, which ends the loop. This
    // relies on the NUL after the last entry.
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = output.find('\0', start);
        entries.insert(output.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

struct CancelOutcome {
    bool threwCancelled = false;
    double secondsAfterCancel = 0;
    std::vector<std::string> lines;
};

// Runs the script, cancels the job from another thread once the script prints its first line,
// and measures how long the run takes to give up after that.
CancelOutcome cancelWhenReady(const std::string& script) {
    auto job = std::make_shared<BakeJob>();
    std::promise<void> ready;
    // Both the line callback and the code after the run may try to fulfil the promise. A second
    // set_value would throw, so the flag lets just one of them through.
    std::once_flag once;
    std::mutex linesLock;
    CancelOutcome outcome;
    ProcessRunner::RunOptions options;
    options.job = job;
    options.onLine = [&](const std::string& line) {
        {
            std::lock_guard guard(linesLock);
            outcome.lines.push_back(line);
        }
        std::call_once(once, [&] { ready.set_value(); });
    };
    Clock::time_point cancelledAt;
    std::thread canceller([&, readyFuture = ready.get_future()]() mutable {
        readyFuture.wait();
        cancelledAt = Clock::now();
        job->cancel();
    });
    try {
        sh(script, options);
    } catch (const BakeError& error) {
        outcome.threwCancelled = error.isCancelled();
    }
    // Taken before join so that waiting for the thread isn't counted. If the script ended without
    // printing a line, the cancel comes after this moment and the difference is negative.
    const auto returnedAt = Clock::now();
    std::call_once(once, [&] { ready.set_value(); }); // never leave the canceller waiting
    canceller.join();
    outcome.secondsAfterCancel = std::chrono::duration<double>(returnedAt - cancelledAt).count();
    return outcome;
}

} // namespace

// Output must match byte for byte, while errors is text: the byte 377 (octal) isn't valid UTF-8
// and comes back as U+FFFD. The s suffix on the expected output keeps the NUL and the b after it;
// a plain literal would be cut there.
TEST(ProcessRunnerRun, StatusOutputAndErrors) {
    struct Case {
        std::string script;
        std::int32_t status;
        std::string output;
        std::string errors;
    };
    const Case cases[] = {
        {"printf hello", 0, "hello", ""},
        {"exit 3", 3, "", ""},
        {"printf oops >&2; exit 1", 1, "", "oops"},
        // Output is bytes, kept as they come.
        {"printf 'a\\000b'", 0, "a\0b"s, ""},
        // A signal shows as 128 and its number.
        {"kill -KILL $$", 128 + SIGKILL, "", ""},
        {"printf '\\377ok' >&2", 0, "", "\uFFFDok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = sh(c.script);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(TestSupport::text(result.output), c.output);
        EXPECT_EQ(result.errors, c.errors);
    }
}

// No shell may touch the arguments, or $HOME and * would be expanded. printf repeats its format
// for each remaining argument, so five arguments give five bars, and the empty last one accounts
// for the second of the two closing bars.
TEST(ProcessRunnerRun, ArgumentsReachTheProgramVerbatim) {
    const auto result = ProcessRunner::run("/usr/bin/printf", {"%s|", "a b", "$HOME", "*", "; exit 1", ""});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(TestSupport::text(result.output), "a b|$HOME|*|; exit 1||");
}

TEST(ProcessRunnerRun, StandardInput) {
    // At 3 MiB and 17 bytes this exceeds what a pipe holds by default. cat writes back while it is
    // still being fed, so the runner has to keep reading as it writes; sending all the input first
    // would leave both sides blocked.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // The values repeat every 251 bytes, which shares no factor with power-of-two buffer sizes, so
    // a lost or repeated block would shift the pattern.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 % 251);
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> input;
        std::string output;
    };
    const Case cases[] = {
        {"round trip larger than a pipe", "cat", large, large},
        {"empty input", "cat", "", ""},
        // Writing into a pipe nobody reads must not kill this process with SIGPIPE.
        {"child never reads", "exit 0", large, ""},
        {"no input is the null device", "readlink /proc/$$/fd/0", std::nullopt, "/dev/null\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRunner::RunOptions options;
        if (c.input)
            options.stdinData = TestSupport::bytes(*c.input);
        const auto result = sh(c.script, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(TestSupport::text(result.output) == c.output);
    }
}

TEST(ProcessRunnerRun, EnvironmentIsInheritedOrMerged) {
    ScopedVariable replaced("CALYXA_RUNNER_REPLACED", "original");
    ScopedVariable added("CALYXA_RUNNER_ADDED", std::nullopt);
    const auto parent = parentEnvironment();
    EXPECT_EQ(childEnvironment({}), parent);

    auto expected = parent;
    expected.erase("CALYXA_RUNNER_REPLACED=original");
    expected.insert("CALYXA_RUNNER_REPLACED=new");
    expected.insert("CALYXA_RUNNER_ADDED=yes");
    EXPECT_EQ(childEnvironment({{"CALYXA_RUNNER_REPLACED", "new"}, {"CALYXA_RUNNER_ADDED", "yes"}}),
              expected);
}

TEST(ProcessRunnerRun, WorkingDirectory) {
    const TemporaryFolder folder;
    ProcessRunner::RunOptions options;
    options.directory = folder.path();
    EXPECT_EQ(TestSupport::text(sh("pwd -P", options).output), fs::canonical(folder.path()).string() + "\n");

    // Without one the child works in a fresh empty folder, never ours, and it is gone afterwards.
    const std::string inside = TestSupport::text(sh("pwd -P; ls -A; touch left").output);
    ASSERT_FALSE(inside.empty());
    const fs::path scratch = inside.substr(0, inside.size() - 1);
    EXPECT_NE(scratch, fs::current_path());
    // pwd prints one line and ls -A adds nothing for an empty folder, so the first line feed must
    // also be the last character. The script then leaves a file behind, so the cleanup has to cope
    // with a folder that isn't empty.
    EXPECT_EQ(inside.find('\n'), inside.size() - 1) << inside;
    EXPECT_FALSE(fs::exists(scratch));

    options.directory = folder.path() / "missing";
    EXPECT_THROW(sh("pwd", options), std::system_error);
}

TEST(ProcessRunnerRun, OnlyTheStandardDescriptorsReachTheChild) {
    // Opened without close-on-exec, as a library on another thread might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    const auto result = ProcessRunner::run("/bin/ls", {"/proc/self/fd"});
    ::close(stray);
    // The fourth is the one ls opens to list the folder.
    EXPECT_EQ(TestSupport::text(result.output), "0\n1\n2\n3\n");
}

// The limit is inclusive: 200000 bytes pass a limit of 200000 and one more fails. Zero is a real
// limit, not a way to switch the cap off, so a single byte breaks it.
TEST(ProcessRunnerRun, OutputCap) {
    struct Case {
        std::string script;
        std::size_t limit;
        bool passes;
    };
    const Case cases[] = {
        {"head -c 200000 /dev/zero", 200000, true},
        {"head -c 200001 /dev/zero", 200000, false},
        {"true", 0, true},
        {"printf x", 0, false},
        // An endless writer is stopped at the cap rather than drained forever.
        {"cat /dev/zero", 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessRunner::RunOptions options;
        options.outputLimit = c.limit;
        if (c.passes) {
            EXPECT_EQ(sh(c.script, options).output.size(), c.limit);
            continue;
        }
        try {
            sh(c.script, options);
            ADD_FAILURE() << "the cap didn't end the run";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.kind(), BakeError::Kind::invalid);
            EXPECT_EQ(error.errorDescription(), capSentence);
        }
    }
}

// A line is handed out only once its line feed arrives, so the b after the first line feed is
// never reported. Carriage returns stay, and invalid UTF-8 is replaced per broken sequence: FF and
// the lone C3 give two U+FFFD.
TEST(ProcessRunnerRun, LinesAreHandedOutAndNotStored) {
    struct Case {
        std::string output;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb", {"a"}},
        {"a\r\n", {"a\r"}},
        {"\n\nlast\n", {"", "", "last"}},
        {"\xC3\xA9\n\xFF\xC3\n", {"\xC3\xA9", "\uFFFD\uFFFD"}},
        {"no line feed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> lines;
        ProcessRunner::RunOptions options;
        options.stdinData = TestSupport::bytes(c.output);
        options.outputLimit = 1; // the cap doesn't apply to lines
        options.onLine = [&](const std::string& line) { lines.push_back(line); };
        const auto result = sh("cat", options);
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(result.output.empty());
    }
}

TEST(ProcessRunnerRun, LinesSurviveChunkBoundaries) {
    std::vector<std::string> lines;
    ProcessRunner::RunOptions options;
    options.onLine = [&](const std::string& line) { lines.push_back(line); };
    ProcessRunner::run("/usr/bin/seq", {"1", "200000"}, options);
    ASSERT_EQ(lines.size(), 200000u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != std::to_string(i + 1))
            FAIL() << "line " << i << " is " << lines[i];
}

TEST(ProcessRunnerRun, AFailingLineCallbackStopsTheRun) {
    ProcessRunner::RunOptions options;
    options.onLine = [](const std::string&) { throw std::runtime_error("no more"); };
    const auto start = Clock::now();
    EXPECT_THROW(ProcessRunner::run("/usr/bin/yes", {}, options), std::runtime_error);
    EXPECT_LT(secondsSince(start), 10);
}

TEST(ProcessRunnerRun, StandardErrorKeepsItsTail) {
    struct Case {
        const char* name;
        std::string written;
        std::string errors;
    };
    // errors holds the last 16384 bytes. In the second case 3616 + 16384 = 20000 bytes are written
    // and the a's fall away. In the third, 3615 + 2 + 16383 is also 20000, so the cut drops C3 and
    // keeps its partner A9, which decodes to one U+FFFD.
    const Case cases[] = {
        {"short", "warning", "warning"},
        {"20000 bytes", std::string(3616, 'a') + std::string(16384, 'b'), std::string(16384, 'b')},
        {"character cut at the start", std::string(3615, 'a') + "\xC3\xA9" + std::string(16383, 'b'),
         "\uFFFD" + std::string(16383, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRunner::RunOptions options;
        options.stdinData = TestSupport::bytes(c.written);
        EXPECT_EQ(sh("cat >&2", options).errors, c.errors);
    }
}

TEST(ProcessRunnerRun, TimeLimitTerminatesTheChild) {
    struct Case {
        std::string script;
        double limit;
        std::int32_t status;
    };
    // A run past its time limit returns normally and shows the signal in its status, 143 for
    // SIGTERM or 137 for SIGKILL. A limit of 0 expires at once rather than meaning no limit. exec
    // puts sleep in the shell's place, so the signal reaches sleep directly.
    const Case cases[] = {
        {"exec sleep 30", 0, 128 + SIGTERM},
        {"exec sleep 30", 0.2, 128 + SIGTERM},
        // Ignoring SIGTERM only earns the grace before SIGKILL. (The limit leaves the shell time to
        // set its trap.)
        {"trap '' TERM; sleep 30", 1, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessRunner::RunOptions options;
        options.timeout = c.limit;
        const auto start = Clock::now();
        EXPECT_EQ(sh(c.script, options).status, c.status);
        EXPECT_LT(secondsSince(start), 10);
    }
}

TEST(ProcessRunnerRun, CancelEndsStubbornChildrenAndTheirHeirs) {
    struct Case {
        const char* name;
        std::string script;
    };
    // An ignored SIGTERM is inherited, so the sleeps in the first case ignore it as well. In the
    // second, the $$ printed before exec is still the process id of the escaped sleep, which the
    // cleanup below uses. In the third the child exits with status 0 when asked, and the run must
    // still count as cancelled.
    const Case cases[] = {
        {"ignores SIGTERM, grandchild holds the pipes", "trap '' TERM; sleep 30 & echo ready; sleep 30"},
        // The grandchild reports only once it is out of the group.
        {"grandchild left the group and holds the pipes", "setsid sh -c 'echo $$; exec sleep 30' & sleep 30"},
        {"exits cleanly when asked", "trap 'exit 0' TERM; echo ready; while :; do :; done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = cancelWhenReady(c.script);
        EXPECT_TRUE(outcome.threwCancelled);
        EXPECT_LT(outcome.secondsAfterCancel, 10);
        std::cout << "[ measured ] " << c.name << ": returned " << outcome.secondsAfterCancel
                  << " s after cancel\n";
        // The escaped grandchild is beyond the group's reach; don't leave it behind.
        if (!outcome.lines.empty() && outcome.lines.front() != "ready")
            ::kill(std::stoi(outcome.lines.front()), SIGKILL);
    }
}

// A process that dies mid-run, however it dies, takes its helper with it.
TEST(ProcessRunnerRun, TheChildDiesWithItsParent) {
    const TemporaryFolder folder;
    const fs::path pidFile = folder / "pid";
    // The id is written under another name and moved into place, so whoever sees the pid file
    // finds it complete. exec keeps the process id, so $$ names the sleep that follows.
    const std::string script = "echo $$ > '" + pidFile.string() + ".new' && mv '" + pidFile.string() + ".new' '" +
                               pidFile.string() + "' && exec sleep 600";
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    // The forked copy plays the parent that gets killed. _exit skips destructors, so it can't
    // delete the temporary folder the test process still uses, or carry on with other tests.
    if (parent == 0) {
        try {
            sh(script);
        } catch (...) {
        }
        ::_exit(0);
    }
    while (!fs::exists(pidFile))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t helper = std::stoi(TestSupport::readFile(pidFile));
    // The helper isn't a child of this process, so waitpid can't be used on it. A pidfd becomes
    // readable when its process ends and stays bound to that process even if the number is reused.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    ASSERT_GE(pidFd, 0);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    pollfd ended{pidFd, POLLIN, 0};
    // Generous: the helper ends at once, or never.
    const bool gone = ::poll(&ended, 1, 60000) == 1;
    ::close(pidFd);
    if (!gone)
        ::kill(helper, SIGKILL);
    EXPECT_TRUE(gone) << "the helper outlived its parent";
}

TEST(ProcessRunnerRun, AnUnmeteredRunIsAStepOfUnknownLengthThatCancelStops) {
    std::vector<bool> told;
    bool cancelOnNews = false;
    std::shared_ptr<BakeJob> job;
    // The callback captures job by reference because the pointer is still empty while the object
    // is being built. Holding a shared copy instead would let the job own itself.
    job = std::make_shared<BakeJob>(BakeJob::ProgressCallback{}, [&](bool started) {
        told.push_back(started);
        if (started && cancelOnNews)
            job->cancel();
    });
    ProcessRunner::RunOptions options;
    options.job = job;
    sh("exit 0", options);
    EXPECT_TRUE(told.empty());
    options.indeterminate = true;
    sh("exit 3", options);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    // The news comes once the child is the job's, so a cancel prompted by it stops the child.
    cancelOnNews = true;
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { sh("exec sleep 30", options); }),
              "Cancelled. No files were saved.");
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

TEST(ProcessRunnerRun, JobCancelledBeforeTheRun) {
    auto job = std::make_shared<BakeJob>();
    job->cancel();
    ProcessRunner::RunOptions options;
    options.job = job;
    const auto start = Clock::now();
    try {
        sh("sleep 30", options);
        ADD_FAILURE() << "the run wasn't cancelled";
    } catch (const BakeError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_LT(secondsSince(start), 2);
}

// The background sleep inherits the output pipe, so end of file won't come for thirty seconds
// after the shell exits. The runner has to return without waiting for it, yet keep the "done"
// already written.
TEST(ProcessRunnerRun, GrandchildHoldingThePipesAfterANormalExit) {
    const auto start = Clock::now();
    const auto result = sh("sleep 30 & printf done");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(TestSupport::text(result.output), "done");
    EXPECT_LT(secondsSince(start), 10);
}

TEST(ProcessRunnerRun, LaunchFailures) {
    const TemporaryFolder folder;
    const fs::path notExecutable = folder.write("tool", "#!/bin/sh\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path program;
        std::errc error;
    };
    // Launch problems surface as system_error, not as an exit status. With no execute bit at all
    // even root is refused. The bare name sh is rejected rather than searched for in PATH.
    const Case cases[] = {
        {folder.path() / "missing", std::errc::no_such_file_or_directory},
        {notExecutable, std::errc::permission_denied},
        {"sh", std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        try {
            ProcessRunner::run(c.program, {});
            ADD_FAILURE() << "started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), c.error);
        }
    }
}

TEST(ProcessRunnerLookup, HelpersFolderComesFirstWhenExecutable) {
    const TestSupport::BareMachine machine;
    const TemporaryFolder helpers;
    const fs::path system = machine.systemFolder();
    const auto executable = fs::perms::owner_all;
    const auto readable = fs::perms::owner_read | fs::perms::owner_write;
    // An ffmpeg that can be read but not executed doesn't count, so the lookup first settles on
    // the system folder's copy. Changing the permission alone later changes the answer, so the
    // first result can't be remembered.
    fs::permissions(helpers.write("ffmpeg", "#!/bin/sh\n"), readable);
    fs::permissions(TestSupport::writeFile(system / "ffmpeg", "#!/bin/sh\n"), executable);
    ScopedVariable variable("KILNHOUSE_HELPERS", helpers.path().string());

    EXPECT_EQ(ProcessRunner::ffmpeg(), system / "ffmpeg");
    fs::permissions(helpers.path() / "ffmpeg", executable);
    EXPECT_EQ(ProcessRunner::ffmpeg(), helpers.path() / "ffmpeg");
    EXPECT_EQ(ProcessRunner::ffprobe(), std::nullopt);
}

} // namespace ProcessRunnerTestsFile
