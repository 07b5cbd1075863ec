// Drives the engine the way the application does; the end-to-end tests use it.
//
//   calyxa-bake inspect FILE…
//   calyxa-bake routes FILE…
//   calyxa-bake plan    [options] FILE…
//   calyxa-bake convert [options] FILE…
//
// Options: --format RAW --max-side N --prefix P --zip --combine --quality Q --dpi D --pages RANGE
//          --fps F --managed ROOT
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ExportPublisher.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/AttributedText.h"
#include "Platform/Places.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

struct Arguments {
    BakeOptions options;
    std::optional<fs::path> managedRoot;
    std::vector<fs::path> files;
};

int usage() {
    std::fputs("usage: calyxa-bake inspect|routes FILE…\n"
               "       calyxa-bake plan|convert --format RAW [--max-side N] [--prefix P] [--zip] [--combine]\n"
               "                   [--quality Q] [--dpi D] [--pages RANGE] [--fps F] [--managed ROOT] FILE…\n",
               stderr);
    return 2;
}

// Local paths become absolute; a web address stays as given so the engine refuses it.
fs::path inputPath(std::string_view argument) {
    if (argument.starts_with("file://"))
        return fs::path(std::string(argument.substr(7)));
    if (argument.find("://") != std::string_view::npos)
        return fs::path(std::string(argument));
    return fs::absolute(fs::path(std::string(argument)));
}

std::int64_t integer(const std::string& text, const char* option) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end)
        throw std::invalid_argument(std::string(option) + " needs a whole number");
    return value;
}

Arguments parse(int argc, char** argv, int first) {
    Arguments arguments;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--format") {
            const std::string raw = value();
            const auto format = OutputFormat::fromRawValue(raw);
            if (!format)
                throw std::invalid_argument("unknown format " + raw);
            arguments.options.format = *format;
        } else if (arg == "--max-side") {
            arguments.options.maxPixelSize = integer(value(), "--max-side");
        } else if (arg == "--prefix") {
            arguments.options.renamePrefix = value();
        } else if (arg == "--zip") {
            arguments.options.makeZIP = true;
        } else if (arg == "--combine") {
            arguments.options.combine = true;
        } else if (arg == "--quality") {
            arguments.options.jpegQuality = std::strtod(value().c_str(), nullptr);
        } else if (arg == "--dpi") {
            arguments.options.pdfDPI = integer(value(), "--dpi");
        } else if (arg == "--pages") {
            arguments.options.pageRange = value();
        } else if (arg == "--fps") {
            arguments.options.frameRate = integer(value(), "--fps");
        } else if (arg == "--managed") {
            arguments.managedRoot = fs::absolute(fs::path(value()));
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                arguments.files.push_back(inputPath(argv[i]));
        } else if (arg.starts_with("--")) {
            throw std::invalid_argument("unknown option " + std::string(arg));
        } else {
            arguments.files.push_back(inputPath(arg));
        }
    }
    return arguments;
}

int inspect(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        const SourceInfo info = SourceInspector::inspect(file);
        std::printf("%s\t%s\t%s\n", std::string(rawValue(info.family)).c_str(), info.detail.c_str(),
                    info.problem.value_or("").c_str());
    }
    return 0;
}

int routes(const std::vector<fs::path>& files) {
    const auto sources = BakeEngine::inspect(files);
    for (OutputFormat format : BakeEngine::commonRoutes(sources))
        std::printf("%s\n", std::string(format.rawValue()).c_str());
    return 0;
}

int plan(const Arguments& arguments) {
    const auto sources = BakeEngine::inspect(arguments.files);
    const BakePlan plan = BakeEngine::plan(sources, arguments.options);
    const auto names = arguments.managedRoot ? plan.names()
                                             : ExportPublisher::predictedNames(plan, arguments.files);
    for (const std::string& name : names)
        std::printf("%s\n", name.c_str());
    return 0;
}

// SIGTERM and SIGINT, blocked in every thread from the start and taken by one waiting thread.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

int convert(const Arguments& arguments) {
    std::mutex progressLock;
    auto job = std::make_shared<BakeJob>(
        [&](double value) {
            std::lock_guard guard(progressLock);
            std::fprintf(stderr, "progress %.3f\n", value);
        },
        // A step of unknown length says so once; the next fraction follows when it ends.
        [&](bool started) {
            std::lock_guard guard(progressLock);
            if (started)
                std::fprintf(stderr, "progress busy\n");
        });
    // A terminate request cancels the batch, as quitting the application does: its helpers end and
    // its staging folder goes.
    std::thread([job] {
        const sigset_t signals = terminationSignals();
        int received = 0;
        if (::sigwait(&signals, &received) == 0)
            job->cancel();
    }).detach();
    const fs::path root = arguments.managedRoot.value_or(Platform::Places::exportsFolder());
    const BakeResult result = BakeEngine::process(arguments.files, arguments.options, root, job);
    std::vector<fs::path> saved;
    if (arguments.managedRoot) {
        saved = result.files();
    } else {
        try {
            saved = ExportPublisher::publish(result, arguments.files);
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(result.directory, ignored);
            throw;
        }
        std::error_code ignored;
        fs::remove_all(result.directory, ignored);
    }
    for (const fs::path& path : saved)
        std::printf("%s\n", path.c_str());
    return 0;
}

// A sentence on one line of the terminal, in the harness's own words: the popup's "Use Original" is the
// --format flag here, and a line break inside a file's name shows as \n instead of breaking the line.
std::string said(std::string sentence) {
    static constexpr std::string_view popupAdvice = "Use Original to copy it.";
    if (const auto at = sentence.find(popupAdvice); at != std::string::npos)
        sentence.replace(at, popupAdvice.size(), "Use --format original to copy it.");
    std::string out;
    for (const char c : sentence) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string_view command = argv[1];
    try {
        const Arguments arguments = parse(argc, argv, 2);
        if (arguments.files.empty() && command != "convert" && command != "plan")
            return usage();
        if (command == "inspect")
            return inspect(arguments.files);
        if (command == "routes")
            return routes(arguments.files);
        if (command == "plan")
            return plan(arguments);
        if (command == "convert") {
            const sigset_t signals = terminationSignals();
            ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            // Documents lay text out with Qt's fonts, which need a GUI application object on this thread.
            Platform::ensureGuiApplication();
            return convert(arguments);
        }
        return usage();
    } catch (const BakeError& error) {
        std::fprintf(stderr, "%s\n", said(error.errorDescription()).c_str());
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "calyxa-bake: %s\n", said(error.what()).c_str());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", said(error.what()).c_str());
    }
    return 1;
}
