#include "KilnhouseCore/Engine/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/FileDescriptor.h"
#include "Platform/UTF8.h"

extern char** environ;

namespace fs = std::filesystem;

namespace KilnhouseCore::ProcessRunner {
namespace {

#ifndef CALYXA_HELPERS_DIR
#define CALYXA_HELPERS_DIR "/usr/local/libexec/calyxa"
#endif

std::mutex foldersLock;
std::vector<fs::path> systemFolderOverride;

std::vector<fs::path> systemFolders() {
    std::lock_guard guard(foldersLock);
    if (!systemFolderOverride.empty())
        return systemFolderOverride;
    return {"/usr/local/bin", "/usr/bin", "/bin"};
}

bool isExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return fs::path(value);
}

} // namespace

std::optional<fs::path> tool(std::string_view name) {
    std::vector<fs::path> candidates;
    if (auto helpers = environmentPath("KILNHOUSE_HELPERS"))
        candidates.push_back(*helpers / name);
    candidates.push_back(fs::path(CALYXA_HELPERS_DIR) / name);
    for (const auto& folder : systemFolders())
        candidates.push_back(folder / name);
    for (const auto& candidate : candidates)
        if (candidate.is_absolute() && isExecutableFile(candidate))
            return candidate;
    return std::nullopt;
}

std::optional<fs::path> ffmpeg() {
    return tool("ffmpeg");
}
std::optional<fs::path> ffprobe() {
    return tool("ffprobe");
}

std::optional<fs::path> soffice() {
    if (auto named = environmentPath("KILNHOUSE_LIBREOFFICE")) {
        for (const fs::path& candidate : {*named, *named / "program" / "soffice", *named / "soffice"})
            if (candidate.is_absolute() && isExecutableFile(candidate))
                return candidate;
    }
    return tool("soffice");
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto pollInterval = 20ms;
// After the child has exited, something it started may still hold the pipes open: wait this long
// for them to close, less when the run was being stopped anyway.
constexpr auto drainAfterExit = 5s;
constexpr auto drainAfterTerminate = 1500ms;
constexpr auto drainAfterKill = 500ms;
constexpr std::size_t errorTailBytes = 16384;
constexpr std::size_t chunkBytes = 65536;

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A descriptor numbered 0 to 2 would be dup2'ed onto itself in the child and so keep its
// close-on-exec flag; ours always live above the standard three.
Platform::FileDescriptor aboveStandardDescriptors(Platform::FileDescriptor fd) {
    if (fd.get() > 2)
        return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        throwErrno(errno, "fcntl");
    return Platform::FileDescriptor(moved);
}

struct Pipe {
    Platform::FileDescriptor read;
    Platform::FileDescriptor write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throwErrno(errno, "pipe2");
    Platform::FileDescriptor read(fds[0]);
    Platform::FileDescriptor write(fds[1]);
    return {aboveStandardDescriptors(std::move(read)), aboveStandardDescriptors(std::move(write))};
}

// Only our ends become non-blocking: each end of a pipe is its own open file description.
void makeNonBlocking(const Platform::FileDescriptor& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throwErrno(errno, "fcntl");
}

void signalStop(int eventFd) {
    const std::uint64_t one = 1;
    while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Invalid sequences become U+FFFD.
std::string decodeUTF8(std::span<const std::uint8_t> bytes) {
    return Platform::lossyUTF8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The child as the job sees it. The leader is only observed (waitid with WNOWAIT) until reap():
// as a zombie it keeps its process-group number ours, so signals to the group can't reach a
// stranger that reused the number.
class SpawnedChild final : public ChildProcess {
  public:
    explicit SpawnedChild(pid_t pid) : pid_(pid) {}

    bool isRunning() const override {
        std::lock_guard guard(lock_);
        return !exited_;
    }

    // SIGTERM to the whole group; the waiting thread follows up with SIGKILL after the grace.
    void terminate() override {
        std::lock_guard guard(lock_);
        if (reaped_)
            return;
        ::kill(-pid_, SIGTERM);
        if (!terminatedAt_)
            terminatedAt_ = Clock::now();
    }

    void killGroup() {
        std::lock_guard guard(lock_);
        if (!reaped_)
            ::kill(-pid_, SIGKILL);
    }

    bool hasExited() {
        std::lock_guard guard(lock_);
        if (exited_)
            return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                return false;
            // Someone else in this process reaped it; its number is no longer ours to signal.
            exited_ = reaped_ = true;
            status_ = -1;
            return true;
        }
        if (info.si_pid == 0)
            return false;
        exited_ = true;
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return true;
    }

    // Blocks until the leader has exited; only called once it has or after SIGKILL.
    void reap() {
        std::lock_guard guard(lock_);
        if (reaped_)
            return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (!exited_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        exited_ = reaped_ = true;
    }

    std::optional<Clock::time_point> terminatedAt() const {
        std::lock_guard guard(lock_);
        return terminatedAt_;
    }

    std::int32_t status() const {
        std::lock_guard guard(lock_);
        return status_;
    }

  private:
    mutable std::mutex lock_;
    const pid_t pid_;
    bool exited_ = false;
    bool reaped_ = false;
    std::int32_t status_ = 0;
    std::optional<Clock::time_point> terminatedAt_;
};

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (!additions.contains(name))
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : additions)
        entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& string : strings)
        out.push_back(string.data());
    out.push_back(nullptr);
    return out;
}

// A fresh empty folder for a child that names none: nothing a helper resolves against its working
// folder reaches the user's files. Removed with whatever the child left in it.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "calyxa-run-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throwErrno(errno, "Couldn't make a working folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Everything the child needs, made before it starts: after that only async-signal-safe calls are made.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* directory;
    int stdinFd; // -1: /dev/null
    int stdoutFd;
    int stderrFd;
    int failureFd; // receives errno when the child can't start
    pid_t parent;
};

[[noreturn]] void failStart(int failureFd, int error) {
    [[maybe_unused]] const auto written = ::write(failureFd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void startChild(const ChildSetup& setup) {
    const auto fail = [&](int error) { failStart(setup.failureFd, error); };
    // Dies with us however we end; if we are already gone, so is the reason to run.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail(errno);
    if (::getppid() != setup.parent)
        ::_exit(127);
    // Its own process group, so a terminate reaches whatever the child starts.
    if (::setpgid(0, 0) != 0)
        fail(errno);
    // Default dispositions whatever this process handles or ignores; the mask opens at the end.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &defaults, nullptr);
    int input = setup.stdinFd;
    if (input < 0 && (input = ::open("/dev/null", O_RDONLY)) < 0)
        fail(errno);
    if ((input != STDIN_FILENO && ::dup2(input, STDIN_FILENO) < 0) || ::dup2(setup.stdoutFd, STDOUT_FILENO) < 0 ||
        ::dup2(setup.stderrFd, STDERR_FILENO) < 0)
        fail(errno);
    // Descriptors other threads opened without close-on-exec must not reach the child either; the
    // failure pipe closes itself on exec.
    if (setup.failureFd > 3)
        ::close_range(3, static_cast<unsigned>(setup.failureFd) - 1, 0);
    ::close_range(static_cast<unsigned>(setup.failureFd) + 1, ~0U, 0);
    if (::chdir(setup.directory) != 0)
        fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    failStart(setup.failureFd, errno);
}

int childEntry(void* setup) {
    startChild(*static_cast<const ChildSetup*>(setup));
}

// The child's own stack while it shares our memory; it only makes system calls.
constexpr std::size_t childStackBytes = 64 * 1024;

pid_t spawn(const fs::path& executable, const std::vector<std::string>& arguments, const RunOptions& options,
            const fs::path& directory, int stdinFd, int stdoutFd, int stderrFd) {
    std::vector<std::string> argumentStrings{executable.string()};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers(argumentStrings);

    std::vector<std::string> environmentStrings;
    std::vector<char*> envp;
    char** childEnvironment = environ;
    if (!options.environment.empty()) {
        environmentStrings = mergedEnvironment(options.environment);
        envp = pointers(environmentStrings);
        childEnvironment = envp.data();
    }

    Pipe failure = makePipe();
    ChildSetup setup{argv[0],  argv.data(), childEnvironment,    directory.c_str(), stdinFd,
                     stdoutFd, stderrFd,    failure.write.get(), ::getpid()};
    const std::unique_ptr<char[]> stack(new char[childStackBytes]);
    // No handler of ours may run in the child before it has reset them all.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // The child borrows our memory until it execs, and this thread waits till then: a fork would
    // copy the page tables of everything a converter holds, tens of milliseconds per helper run.
    const pid_t pid = ::clone(childEntry, stack.get() + childStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throwErrno(forkError, "Couldn't start " + executable.string());
    failure.write.reset();
    int childError = 0;
    ssize_t got = 0;
    while ((got = ::read(failure.read.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throwErrno(childError, "Couldn't start " + executable.string());
    }
    return pid;
}

// Reads until end of file or until the stop descriptor fires, handing each chunk to the sink.
template <typename Sink> void pump(int fd, int stopFd, Sink&& sink) {
    std::vector<std::uint8_t> buffer(chunkBytes);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            sink(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
            continue;
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return;
    }
}

// Writes standard input from its own thread. SIGPIPE is blocked in this thread only, so a child
// that stops reading can't kill the whole application; a pending one is consumed after EPIPE.
void feed(Platform::FileDescriptor fd, std::span<const std::uint8_t> data, int stopFd) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t offset = 0;
    while (offset < data.size()) {
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        const ssize_t count =
            ::write(fd.get(), data.data() + offset, std::min(data.size() - offset, chunkBytes));
        if (count > 0) {
            offset += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count < 0 && errno == EPIPE) {
            const timespec now{};
            ::sigtimedwait(&pipeSignal, nullptr, &now);
        }
        break;
    }
}

struct LockedData {
    std::mutex lock;
    std::vector<std::uint8_t> data;
};

struct LockedFlag {
    std::mutex lock;
    bool flag = false;
};

// What the readers hand back to the calling thread.
struct Captured {
    LockedData output;
    LockedData errors;
    LockedFlag capExceeded;
    std::exception_ptr lineError; // written by the output reader only, read after it is joined
};

void readOutput(int fd, int stopFd, std::size_t limit, Captured& captured, ChildProcess& child) {
    bool capped = false;
    pump(fd, stopFd, [&](std::span<const std::uint8_t> chunk) {
        if (capped)
            return; // the run fails anyway: keep draining without holding the bytes
        {
            std::lock_guard guard(captured.output.lock);
            auto& data = captured.output.data;
            data.insert(data.end(), chunk.begin(), chunk.end());
            capped = data.size() > limit;
            if (capped)
                std::vector<std::uint8_t>().swap(data);
        }
        if (!capped)
            return;
        bool first = false;
        {
            std::lock_guard guard(captured.capExceeded.lock);
            first = !std::exchange(captured.capExceeded.flag, true);
        }
        if (first)
            child.terminate();
    });
}

void readLines(int fd, int stopFd, const std::function<void(const std::string&)>& onLine, Captured& captured,
               ChildProcess& child) {
    std::vector<std::uint8_t> pending;
    pump(fd, stopFd, [&](std::span<const std::uint8_t> chunk) {
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        auto lineStart = pending.begin();
        for (auto lineFeed = std::find(lineStart, pending.end(), '\n'); lineFeed != pending.end();
             lineFeed = std::find(lineStart, pending.end(), '\n')) {
            const std::string line = decodeUTF8(std::span(lineStart, lineFeed));
            lineStart = lineFeed + 1;
            if (captured.lineError)
                continue;
            try {
                onLine(line);
            } catch (...) {
                // The caller gets this after the run; the child's work is no longer wanted.
                captured.lineError = std::current_exception();
                child.terminate();
            }
        }
        pending.erase(pending.begin(), lineStart);
    });
}

// Standard output as it arrives, undecoded, for a caller that parses a large output itself.
void readChunks(int fd, int stopFd, const std::function<void(std::span<const std::uint8_t>)>& onOutput,
                Captured& captured, ChildProcess& child) {
    pump(fd, stopFd, [&](std::span<const std::uint8_t> chunk) {
        if (captured.lineError)
            return;
        try {
            onOutput(chunk);
        } catch (...) {
            captured.lineError = std::current_exception();
            child.terminate();
        }
    });
}

void readErrors(int fd, int stopFd, Captured& captured) {
    pump(fd, stopFd, [&](std::span<const std::uint8_t> chunk) {
        std::lock_guard guard(captured.errors.lock);
        auto& data = captured.errors.data;
        data.insert(data.end(), chunk.begin(), chunk.end());
        if (data.size() > errorTailBytes)
            data.erase(data.begin(), data.end() - static_cast<std::ptrdiff_t>(errorTailBytes));
    });
}

// Counts the output readers still running; the caller waits on it with a deadline.
class Drain {
  public:
    explicit Drain(int readers) : remaining_(readers) {}
    void readerFinished() {
        {
            std::lock_guard guard(lock_);
            --remaining_;
        }
        changed_.notify_all();
    }
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, deadline, [&] { return remaining_ == 0; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int remaining_;
};

// The helper threads of one run. Whatever way run() leaves, they are stopped and joined and the
// child reaped; leaving by an unexpected exception kills the group first.
class Workers {
  public:
    Workers(SpawnedChild& child, int stopFd) : child_(child), stopFd_(stopFd) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        if (finished_)
            return;
        child_.killGroup();
        finish();
    }

    template <typename Function> void start(Function&& function) {
        threads_.emplace_back(std::forward<Function>(function));
    }

    void finish() {
        if (std::exchange(finished_, true))
            return;
        signalStop(stopFd_);
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
        child_.reap();
    }

  private:
    SpawnedChild& child_;
    int stopFd_;
    std::vector<std::thread> threads_;
    bool finished_ = false;
};

struct Attachment {
    std::shared_ptr<BakeJob> job;
    std::shared_ptr<ChildProcess> child;
    ~Attachment() {
        if (job)
            job->detach(child);
    }
};

constexpr auto noDeadline = Clock::time_point::max();

Clock::time_point deadlineFor(std::optional<double> seconds) {
    // A limit of more than thirty years, or no number at all, is no limit.
    if (!seconds || std::isnan(*seconds) || *seconds > 1e9)
        return noDeadline;
    const auto limit = std::chrono::duration<double>(std::max(*seconds, 0.0));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

// Polls until the child has exited, terminating it at the deadline and killing its group when
// a terminate request has gone unheeded for the grace.
void waitForExit(SpawnedChild& child, const Platform::FileDescriptor& pidFd, Clock::time_point deadline,
                 Clock::duration terminateGrace) {
    bool killed = false;
    while (!child.hasExited()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            deadline = noDeadline;
            child.terminate();
        }
        const auto terminatedAt = child.terminatedAt();
        if (!killed && terminatedAt && now - *terminatedAt >= terminateGrace) {
            child.killGroup();
            killed = true;
        }
        if (pidFd.get() < 0) {
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        pollfd fd{pidFd.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(pollInterval.count()));
    }
}

// After the exit, gives the readers time to reach the end of the pipes; whatever of the group
// still holds them then is killed. A run being stopped leaves nothing of its group behind.
void settle(SpawnedChild& child, Drain& drain, const std::function<bool()>& cancelled) {
    const auto exitedAt = Clock::now();
    bool drained = false;
    for (;;) {
        const bool stopping = child.terminatedAt() || cancelled();
        const auto limit = exitedAt + (stopping ? drainAfterTerminate : drainAfterExit);
        drained = drain.waitUntil(std::min(limit, Clock::now() + pollInterval));
        if (drained || Clock::now() >= limit || cancelled())
            break;
    }
    if (!drained || child.terminatedAt() || cancelled())
        child.killGroup();
    if (!drained)
        drain.waitUntil(Clock::now() + drainAfterKill);
}

} // namespace

RunResult run(const fs::path& executable, const std::vector<std::string>& arguments,
              const RunOptions& options) {
    if (!executable.is_absolute())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "Not an absolute program path: " + executable.string());

    Pipe out = makePipe();
    Pipe err = makePipe();
    std::optional<Pipe> in;
    if (options.stdinData)
        in = makePipe();
    Platform::FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.get() < 0)
        throwErrno(errno, "eventfd");
    makeNonBlocking(out.read);
    makeNonBlocking(err.read);
    if (in)
        makeNonBlocking(in->write);

    std::optional<ScratchFolder> scratch;
    if (!options.directory)
        scratch.emplace();
    const pid_t pid = spawn(executable, arguments, options, options.directory ? *options.directory : scratch->path(),
                            in ? in->read.get() : -1, out.write.get(), err.write.get());
    out.write.reset();
    err.write.reset();
    if (in)
        in->read.reset();

    auto child = std::make_shared<SpawnedChild>(pid);
    // Falls back to plain sleeping where pidfds aren't available. (The glibc 2.36 wrapper's header
    // lacks C linkage for C++.) A pidfd is always close-on-exec.
    Platform::FileDescriptor pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    Captured captured;
    Drain drain(2);
    Workers workers(*child, stop.get());
    if (in) {
        std::span<const std::uint8_t> data(*options.stdinData);
        workers.start([fd = std::move(in->write), data, stopFd = stop.get()]() mutable {
            feed(std::move(fd), data, stopFd);
        });
    }
    workers.start([&, stopFd = stop.get()] {
        if (options.onOutput)
            readChunks(out.read.get(), stopFd, options.onOutput, captured, *child);
        else if (options.onLine)
            readLines(out.read.get(), stopFd, options.onLine, captured, *child);
        else
            readOutput(out.read.get(), stopFd, options.outputLimit, captured, *child);
        drain.readerFinished();
    });
    workers.start([&, stopFd = stop.get()] {
        readErrors(err.read.get(), stopFd, captured);
        drain.readerFinished();
    });

    Attachment attachment{options.job, child};
    if (options.job)
        options.job->attach(child);
    // After the attach, so a cancel prompted by the news reaches the child.
    const IndeterminateStep step(options.indeterminate ? options.job.get() : nullptr);

    waitForExit(*child, pidFd, deadlineFor(options.timeout), options.terminateGrace);
    auto cancelled = [&] { return options.job && options.job->isCancelled(); };
    settle(*child, drain, cancelled);
    workers.finish();

    if (cancelled())
        throw BakeError::cancelled();
    {
        std::lock_guard guard(captured.capExceeded.lock);
        if (captured.capExceeded.flag)
            throw BakeError::invalid("A helper produced more data than Calyxa allows.");
    }
    if (captured.lineError)
        std::rethrow_exception(captured.lineError);

    RunResult result;
    result.status = child->status();
    {
        std::lock_guard guard(captured.output.lock);
        result.output = std::move(captured.output.data);
    }
    {
        std::lock_guard guard(captured.errors.lock);
        result.errors = decodeUTF8(captured.errors.data);
    }
    return result;
}

namespace testing {
void setSystemFolders(std::vector<fs::path> folders) {
    std::lock_guard guard(foldersLock);
    systemFolderOverride = std::move(folders);
}
} // namespace testing

} // namespace KilnhouseCore::ProcessRunner
