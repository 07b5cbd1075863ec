// Kindle and FictionBook reading against their peers on the same generated books, in one run:
//   a MOBI with 50 MB of PalmDOC text read to its page, against `mobitool -d`;
//   a 100 MB FictionBook read to its page, against `pandoc -f fb2 -t html`.
// A first argument scales both sizes (0.1 for a quick look); a second, "mobi" or "fb2", runs one part.
// Prints times, ratios and peak memory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>

#include "../BenchSupport.h"
#include "KilnhouseCore/Documents/MOBIReader.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "MOBITestSupport.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

std::string paragraphs(std::size_t bytes, std::string_view open, std::string_view close) {
    static constexpr std::string_view words[] = {"river", "lantern", "quiet", "harbour", "Mirror", "caf\xC3\xA9",
                                                 "stone", "window", "August", "thread", "orchard", "signal"};
    std::string text;
    text.reserve(bytes + 256);
    unsigned seed = 7;
    while (text.size() < bytes) {
        text += open;
        for (int w = 0; w < 60; ++w) {
            seed = seed * 1103515245 + 12345;
            text += words[(seed >> 16) % std::size(words)];
            text += w == 59 ? "." : " ";
        }
        text += close;
    }
    return text;
}

void report(const char* what, const BenchSupport::Measure& ours, const BenchSupport::Measure& peer,
            const char* peerName, std::uintmax_t fileBytes) {
    std::printf("%s: %.1f MB file\n", what, fileBytes / 1e6);
    std::printf("  calyxa    %8.3f s  peak %7.1f MB (%.2fx the file)\n", ours.seconds, ours.peakKiB / 1024.0,
                ours.peakKiB * 1024.0 / static_cast<double>(fileBytes));
    if (peer.seconds < 0)
        std::printf("  %-9s failed or missing\n", peerName);
    else
        std::printf("  %-9s %8.3f s  peak %7.1f MB   calyxa is %.1fx faster\n", peerName, peer.seconds,
                    peer.peakKiB / 1024.0, peer.seconds / ours.seconds);
}

} // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    const fs::path work = fs::temp_directory_path() / ("calyxa-bench-ebooks-" + std::to_string(::getpid()));
    fs::create_directories(work);

    if (only.empty() || only == "mobi") {
        TestSupport::MOBIBook book;
        book.text = "<html><body>" + paragraphs(static_cast<std::size_t>(50e6 * scale), "<p>", "</p>\n") +
                    "</body></html>";
        const fs::path file = work / "book.mobi";
        std::ofstream(file, std::ios::binary) << TestSupport::mobiFile(book);
        // The generator's freed buffers would otherwise stay in this process's heap, be inherited by
        // the measured child and counted in its peak.
        std::string().swap(book.text);
        ::malloc_trim(0);
        const auto ours = BenchSupport::timeInChild([&] { MOBIReader::html(file, work / "ours"); });
        fs::create_directories(work / "peer");
        const auto peer = BenchSupport::measurePeer("/usr/bin/mobitool -d -o '" + (work / "peer").string() + "' '" +
                                                    file.string() + "' > /dev/null");
        report("MOBI (PalmDOC) to its page", ours, peer, "mobitool", fs::file_size(file));
    }
    if (only.empty() || only == "fb2") {
        const fs::path file = work / "book.fb2";
        {
            std::ofstream out(file, std::ios::binary);
            out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FictionBook xmlns=\"http://www.gribuser.ru/xml/"
                   "fictionbook/2.0\"><description><title-info><book-title>Bench</book-title></title-info>"
                   "</description><body><section><title><p>One</p></title>"
                << paragraphs(static_cast<std::size_t>(100e6 * scale), "<p>", "</p>\n")
                << "</section></body></FictionBook>\n";
        }
        ::malloc_trim(0);
        const auto ours = BenchSupport::timeInChild([&] {
            if (!MoreDocuments::html(file, "fb2"))
                std::exit(1);
        });
        const auto peer = BenchSupport::measurePeer("/usr/bin/pandoc -f fb2 -t html -o /dev/null '" + file.string() + "'");
        report("FictionBook to its page", ours, peer, "pandoc", fs::file_size(file));
    }
    fs::remove_all(work);
    return 0;
}
