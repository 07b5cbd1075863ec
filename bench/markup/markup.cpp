// Markdown against its peers in one run, on real changelog Markdown from /usr/share/doc (Node.js's
// changelogs, else any *.md there, repeated to size):
//   1. Markdown::html on 10 MB against cmark on the same file;
//   2. 1 MB of Markdown to LaTeX and to reStructuredText end to end (read, import, write) against
//      pandoc -f gfm.
// Prints the times, the ratios and each side's peak memory.
// Usage: calyxa-bench-markup [folder of Markdown files]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "../BenchSupport.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/AttributedText.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Gathers Markdown files, builds two inputs of fixed size from them and runs each conversion in a
// child process next to a peer command on the same input. The files pass from the folder search,
// sorted by size, through the text builder into two temporary files, which every later step reads.
// Each pair of measurements then goes to one report function, where negative seconds mean failure.
// The exit status is 1 only when no Markdown was found; a failed conversion shows up in the
// printed text.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whole Markdown files, largest first, repeated until the text reaches `size` bytes; cut at a line end.
std::string corpus(const std::vector<fs::path>& files, std::size_t size) {
    std::string text;
    // The list must not be empty, or this loop would never end; main returns before calling it in
    // that case. The two newlines added after each file make the text grow on every pass, even if
    // a file yields nothing, and keep one file's last line apart from the next file's first.
    while (text.size() < size) {
        for (const auto& file : files) {
            text += readAll(file);
            text += "\n\n";
            if (text.size() >= size)
                break;
        }
    }
    // The search runs backwards from index `size`. With "ab\ncd\n\n" and a size of 4 it finds the
    // newline at 2 and keeps the 3 bytes "ab\n". A newline exactly at index `size` is kept too,
    // which makes the result one byte longer than asked; with no newline at all the text is cut at
    // `size`.
    const std::size_t cut = text.rfind('\n', size);
    text.resize(cut == std::string::npos ? size : cut + 1);
    return text;
}

// A folder that is missing or can't be opened gives an empty list rather than an exception, which
// main relies on to try its second folder.
std::vector<fs::path> markdownFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The match on ".md" is case-sensitive, and files of 10,000 bytes or less are left out so
        // that the corpus isn't made of many tiny texts.
        if (it->is_regular_file(ec) && it->path().extension() == ".md" && it->file_size(ec) > 10'000)
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
    return files;
}

// The ratios are the peer's figure over Calyxa's, so above 1 means Calyxa was faster or used less
// memory. A Calyxa time or peak that isn't positive prints as 0.00 instead of being divided by.
void report(const char* what, double inputMB, const Measure& calyxa, const char* peerName,
            const Measure& peer) {
    std::printf("%s (%.2f MB in)\n", what, inputMB);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer.seconds < 0)
        std::printf("  %s: not available\n", peerName);
    else
        std::printf("  %s: %.3f s, peak %.1f MB\n  ratio %s/calyxa: %.2f in time, %.2f in memory\n", peerName,
                    peer.seconds, peer.peakKiB / 1024.0, peerName,
                    calyxa.seconds > 0 ? peer.seconds / calyxa.seconds : 0.0,
                    calyxa.peakKiB > 0 ? static_cast<double>(peer.peakKiB) / calyxa.peakKiB : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    Platform::ensureGuiApplication();
    const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/share/doc/nodejs/changelogs");
    std::vector<fs::path> files = markdownFiles(source);
    // The fallback also applies when a folder was named on the command line but holds no suitable
    // file.
    if (files.empty())
        files = markdownFiles("/usr/share/doc");
    if (files.empty()) {
        std::fprintf(stderr, "no Markdown files found under %s or /usr/share/doc\n", source.c_str());
        return 1;
    }
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-markup-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    const fs::path big = folder / "changelog.md", small = folder / "small.md";
    {
        // Each temporary stream closes at the end of its statement, so the sizes taken below and
        // the children see whole files.
        std::ofstream(big, std::ios::binary) << corpus(files, 10'000'000);
        std::ofstream(small, std::ios::binary) << corpus(files, 1'000'000);
    }
    const double bigMB = fs::file_size(big) / 1e6, smallMB = fs::file_size(small) / 1e6;

    const Measure page = timeInChild([&] {
        // The file is read inside the measured child, because cmark's time also includes reading
        // its input. A result under 100 bytes throws, so a nearly empty page can't pass for a fast
        // run.
        const std::string html = Markdown::html(readAll(big));
        if (html.size() < 100)
            throw std::runtime_error("no page");
    });
    report("Markdown page, Markdown::html against cmark", bigMB, page, "cmark",
           measurePeer("cmark '" + big.string() + "' > /dev/null"));

    for (const auto& [format, name, ext] :
         {std::tuple{OutputFormat::latex, "latex", "tex"}, std::tuple{OutputFormat::rst, "rst", "rst"}}) {
        const fs::path out = folder / (std::string("ours.") + ext);
        const OutputFormat target = format; // a lambda can't capture a structured binding in every compiler
        // Every format reads and imports the small file anew, so each time covers the whole
        // conversion, as pandoc's does.
        const Measure ours = timeInChild([&] {
            ConversionContext context;
            context.work = folder / "Work";
            context.job = std::make_shared<BakeJob>();
            const auto text = DocumentConverter::read(small, context);
            DocumentConverter::write(text, target, out, "small", nullptr);
        });
        const std::string title =
            std::string("1 MB Markdown to ") + name + " end to end, against pandoc -f gfm";
        // With -s pandoc writes a complete document with its preamble, not just a fragment of the
        // body.
        report(title.c_str(), smallMB, ours, "pandoc",
               measurePeer("pandoc -f gfm -t " + std::string(name) + " -s -o '" +
                           (folder / (std::string("pandoc.") + ext)).string() + "' '" + small.string() +
                           "'"));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
