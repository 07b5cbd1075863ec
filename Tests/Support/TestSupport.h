#pragma once

// Small helpers shared by the test suites: temporary folders, environment variables, fixtures
// written on the spot and outside programs run without a shell.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

namespace fs = std::filesystem;

// Whether the sanitizers are built in. Each step is many times slower there, so a test that times a
// large input reads a smaller one: that build looks for memory errors, the normal build for time.
#ifdef CALYXA_SANITIZED
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}
inline std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Writes the bytes to the file, replacing what was there, and returns its path.
inline fs::path writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

// The whole file; empty when it can't be read. A read that fails midway (a process's /proc file
// after it ended) makes the stream buffer throw whatever its exception mask says.
inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// A fresh folder under the temporary directory, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "calyxa-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

    // Writes the bytes to a file in the folder, making the folders on the way, and returns its path.
    fs::path write(const fs::path& name, std::string_view bytes) const {
        const fs::path file = path_ / name;
        fs::create_directories(file.parent_path());
        return writeFile(file, bytes);
    }

    // An executable shell script; lookups only check that it is there and executable.
    fs::path addProgram(std::string_view name, std::string_view script = "#!/bin/sh\nexit 0\n") const {
        const fs::path program = write(fs::path(std::string(name)), script);
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

  private:
    fs::path path_;
};

// Sets or clears an environment variable and puts the previous value back afterwards.
class ScopedVariable {
  public:
    explicit ScopedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name))
            saved_ = value;
    }
    ScopedVariable(const char* name, const std::optional<std::string>& value) : ScopedVariable(name) {
        set(value);
    }
    ~ScopedVariable() { set(saved_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    void set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

struct Outcome {
    int status = -1; // the exit status; -1 when the program never ran or was ended by a signal
    std::string out;
    std::string err;
};

// Runs a program with its arguments, without a shell, and collects both outputs. A name without a
// slash is looked up on PATH; a program that can't start exits with 127.
inline Outcome capture(const std::vector<std::string>& arguments) {
    const TemporaryFolder outputs;
    const fs::path outFile = outputs / "out";
    const fs::path errFile = outputs / "err";
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Opened before the fork: the child only duplicates them, which is safe in a threaded process.
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = out >= 0 && err >= 0 ? ::fork() : -1;
    if (pid == 0) {
        if (::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(err, STDERR_FILENO) >= 0)
            ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (out >= 0)
        ::close(out);
    if (err >= 0)
        ::close(err);
    Outcome outcome;
    if (pid < 0)
        return outcome;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = readFile(outFile);
    outcome.err = readFile(errFile);
    return outcome;
}

// Runs a program with its arguments, output discarded; true when it exits with 0.
inline bool run(const std::vector<std::string>& arguments) {
    return capture(arguments).status == 0;
}

inline bool hasProgram(const std::string& name) {
    return run({"sh", "-c", "command -v " + name});
}

// The "-env:UserInstallation" argument for an office suite run as an independent reader, with a profile
// made in the folder. The profile says it last ran a later version than the suite's own: a fresh profile
// otherwise makes every run spend seconds on the suite's graphics self-tests.
inline std::string officeProfile(const fs::path& folder) {
    fs::create_directories(folder / "user");
    std::ofstream(folder / "user" / "registrymodifications.xcu")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">\n"
           "<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" "
           "oor:op=\"fuse\"><value>99.9</value></prop></item>\n"
           "</oor:items>\n";
    return "-env:UserInstallation=file://" + folder.string();
}

// Makes a fixture with FFmpeg: the arguments (usually a generated "-f lavfi" input), then the output,
// replaced if there. "file:" keeps a name that starts with "-" or holds ":" from reading as an option
// or a protocol. False when FFmpeg is missing or fails, so the test decides whether to skip or fail.
inline bool makeWithFFmpeg(const fs::path& output, const std::vector<std::string>& arguments,
                           const std::string& program = "ffmpeg") {
    std::vector<std::string> command = {program, "-nostdin", "-v", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back("file:" + output.string());
    return run(command) && fs::exists(output);
}

// A small PDF of blank pages. No xref table: readers rebuild it, and trailer checks only look for
// the markers.
inline std::string pdfBytes(int pages) {
    std::string kids, objects;
    for (int i = 0; i < pages; ++i) {
        kids += std::to_string(3 + i) + " 0 R ";
        objects += std::to_string(3 + i) + " 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n";
    }
    const std::string body =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[" + kids +
        "]/Count " + std::to_string(pages) + ">>endobj\n" + objects;
    return body + "trailer<</Size " + std::to_string(3 + pages) + "/Root 1 0 R>>\nstartxref\n0\n%%EOF\n";
}

// The sentence the work fails with, or "(no error)"; Error is the failure the user sees, which carries
// its sentence in errorDescription().
template <class Error> std::string sentenceOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.errorDescription();
    }
    return "(no error)";
}

// Processor time this process has used since it was made. Tests that guard against runaway work
// (quadratic parsing, decompression bombs) compare this with their limit rather than the clock,
// which a loaded machine stretches while the work stays the same.
class ProcessorTimer {
  public:
    ProcessorTimer() : start_(now()) {}
    std::chrono::duration<double> elapsed() const { return std::chrono::duration<double>(now() - start_); }

  private:
    static double now() {
        timespec time{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    }
    double start_;
};

} // namespace TestSupport

// Only suites built against the core can hide its outside programs.
#if __has_include("KilnhouseCore/Engine/ProcessRunner.h")
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"

namespace TestSupport {

// The sentence a conversion step fails with, or "(no error)".
inline std::string bakeSentence(const std::function<void()>& work) {
    return sentenceOf<KilnhouseCore::BakeError>(work);
}

// A machine with neither FFmpeg nor the office suite, whatever the computer running the tests has:
// the program lookup searches one empty system folder and the variables naming helpers are cleared,
// until the test adds stand-ins. Everything is put back when it goes.
class BareMachine {
  public:
    BareMachine() { KilnhouseCore::ProcessRunner::testing::setSystemFolders({system_.path()}); }
    ~BareMachine() { KilnhouseCore::ProcessRunner::testing::setSystemFolders({}); }
    BareMachine(const BareMachine&) = delete;
    BareMachine& operator=(const BareMachine&) = delete;

    // The only system folder the lookup searches; empty unless the test puts a program there.
    const fs::path& systemFolder() const { return system_.path(); }

    // A stand-in FFmpeg in the helpers folder, which KILNHOUSE_HELPERS then names.
    void addFFmpeg() const { helpersVariable_.set(helpers_.addProgram("ffmpeg").parent_path().string()); }

    // A stand-in office suite named by KILNHOUSE_LIBREOFFICE, or none.
    void setOfficeSuite(bool present) const {
        officeVariable_.set(present ? std::optional(helpers_.addProgram("soffice").string()) : std::nullopt);
    }

  private:
    TemporaryFolder system_;
    TemporaryFolder helpers_;
    ScopedVariable helpersVariable_{"KILNHOUSE_HELPERS", std::nullopt};
    ScopedVariable officeVariable_{"KILNHOUSE_LIBREOFFICE", std::nullopt};
};

} // namespace TestSupport
#endif
