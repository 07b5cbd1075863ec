// Inspects 10,000 mixed small files and runs `file --mime-type` over the same files.
// Usage: calyxa-bench-inspect [count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KilnhouseCore/Engine/SourceInspector.h"

namespace fs = std::filesystem;

namespace {

// Writes a folder of tiny files by cycling through a fixed table of samples, then times two passes
// over the same paths: the library's inspector called in this process, and one run of the file
// tool reading the paths from a list. Each sample pairs an extension, without its dot and possibly
// empty, with the exact bytes to write. One untimed call on each side comes first, so that
// start-up costs stay out of the first measurement. The list must be complete on disk before the
// tool runs.
struct Sample {
    const char* extension;
    std::string bytes;
};

// The cross-reference entries are byte offsets of the objects: the header line takes 9 bytes and
// object 1 takes 43, so the objects start at 9, 52 and 101. Changing the text of an object moves
// those after it, and their offsets must follow.
std::string pdf() {
    return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
           "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
           "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
           "xref\n0 4\n0000000000 65535 f \n0000000009 00000 n \n0000000052 00000 n \n0000000101 00000 n \n"
           "trailer<</Size 4/Root 1 0 R>>\nstartxref\n165\n%%EOF\n";
}

std::vector<Sample> samples() {
    // Binary samples pass their length explicitly, here 70, because a string built from a plain
    // literal would end at the first zero byte. The number has to change together with the bytes.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
                          "\0\0\0\rIDATx\x9c\x63\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d"
                          "\0\0\0\0IEND\xae\x42\x60\x82",
                          70);
    const std::string gif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02"
                          "\x02\x44\x01\0;",
                          43);
    return {
        {"png", png},
        {"gif", gif},
        {"pdf", pdf()},
        {"json", "{\"name\": \"Calyxa\", \"values\": [1, 2, 3]}\n"},
        {"csv", "name,count\napples,3\npears,5\n"},
        {"yaml", "name: Calyxa\nvalues:\n  - 1\n  - 2\n"},
        {"txt", "Plain text notes about nothing in particular.\n"},
        {"md", "# Title\n\nSome *Markdown* text.\n"},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"16\"><rect width=\"24\" height=\"16\"/></svg>\n"},
        {"zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
        {"gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20)},
        {"mid", std::string("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14)},
        {"ttf", std::string("\0\x01\0\0\0\0\0\0", 8)},
        {"eml", "From: a@example.com\nSubject: Hello\nMIME-Version: 1.0\n\nBody\n"},
        {"vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:Ada\nEND:VCARD\n"},
        {"ics", "BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR\n"},
        {"xml", "<?xml version=\"1.0\"?><root><item>1</item></root>\n"},
        {"bin", std::string("\x00\x01\x02\x03\xfe\xff", 6)},
        {"", "no extension, just text\n"},
        {"html", "<!doctype html><p>Hello</p>\n"},
    };
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-inspect-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto kinds = samples();
    std::vector<fs::path> files;
    files.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Taking the kinds in turn spreads them evenly: the table has 20 entries, so 10,000 files
        // hold 500 of each. File 18 gets the sample with the empty extension and is named
        // "file18", with no dot, while file 20 starts over as "file20.png".
        const Sample& sample = kinds[static_cast<std::size_t>(i) % kinds.size()];
        fs::path file = folder / ("file" + std::to_string(i) + (*sample.extension ? "." : "") + sample.extension);
        // The temporary stream closes at the end of this statement, so each file is complete
        // before anything reads it.
        std::ofstream(file, std::ios::binary) << sample.bytes;
        files.push_back(std::move(file));
    }
    const fs::path list = folder / "list.txt";
    {
        // The block closes the list before the tool reads it; a path still in the buffer would be
        // missing from its run.
        std::ofstream out(list);
        for (const auto& file : files)
            out << file.string() << '\n';
    }

    // Warm both: the first calls load libraries and the MIME database.
    (void)KilnhouseCore::SourceInspector::inspect(files.front());
    // Reading the names from a list lets one process handle all the files, with no limit from the
    // length of a command line.
    const std::string peer = "file --mime-type -b -f '" + list.string() + "' > /dev/null";
    (void)std::system(("file --mime-type -b '" + files.front().string() + "' > /dev/null").c_str());

    auto start = std::chrono::steady_clock::now();
    std::size_t recognised = 0;
    // The comparison adds 1 for every file whose family isn't "other", so the printed count shows
    // how many samples were told apart from unknown data.
    for (const auto& file : files)
        recognised += KilnhouseCore::SourceInspector::inspect(file).family != KilnhouseCore::FileFamily::other;
    const double calyxa = seconds(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    // This time includes starting a shell and the tool itself, whereas the inspector above ran in
    // a process that was already up.
    const int status = std::system(peer.c_str());
    const double file = seconds(std::chrono::steady_clock::now() - start);

    std::printf("inspect %d mixed small files (%zu recognised)\n", count, recognised);
    std::printf("  calyxa inspect:     %.3f s\n", calyxa);
    // The ratio is the inspector's time over the tool's, so a value below 1 means the inspector
    // was faster.
    if (status == 0)
        std::printf("  file --mime-type:   %.3f s\n  ratio calyxa/file:  %.2f\n", file, calyxa / file);
    else
        std::printf("  file --mime-type:   not available\n");
    fs::remove_all(folder);
    return 0;
}
