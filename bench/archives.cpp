// A generated tar of about 50,000 small files (about 500 MB) re-packed as tar and as tar.gz, against
// bsdtar unpacking and packing the same archive in the same run. Prints times, ratios and peak memory.
// Usage: calyxa-bench-archives [files] [bytes per file]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Engine/BakeJob.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Files of mixed text, folders of 500 each, so that both the names and the contents matter.
void makeTar(const fs::path& file, long count, long bytes) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_open_filename(writer.get(), file.c_str());
    std::string body;
    for (long i = 0; static_cast<long>(body.size()) < bytes; ++i)
        body += "line " + std::to_string(i * 7919 % 100003) + " of a generated file\n";
    body.resize(static_cast<std::size_t>(bytes));
    archive_entry* entry = archive_entry_new();
    for (long i = 0; i < count; ++i) {
        archive_entry_clear(entry);
        const std::string name = "set" + std::to_string(i / 500) + "/file" + std::to_string(i) + ".txt";
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, bytes);
        archive_write_header(writer.get(), entry);
        body[0] = static_cast<char>('a' + i % 26);
        archive_write_data(writer.get(), body.data(), body.size());
    }
    archive_entry_free(entry);
    archive_write_close(writer.get());
}

void report(const char* what, const Measure& calyxa, const Measure& peer) {
    std::printf("%s\n", what);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer.seconds < 0)
        std::printf("  bsdtar: not available\n");
    else
        std::printf("  bsdtar -xf then -c: %.3f s, peak %.1f MB\n  ratio calyxa/bsdtar: %.2f (goal 1.2)\n",
                    peer.seconds, peer.peakKiB / 1024.0, calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer.seconds);
}

} // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 50000;
    const long bytes = argc > 2 ? std::atol(argv[2]) : 10000;
    const fs::path work = fs::temp_directory_path() / ("calyxa-bench-archives-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path source = work / "source.tar";
    makeTar(source, count, bytes);
    std::printf("%ld files of %ld bytes: %.1f MB of tar\n", count, bytes, fs::file_size(source) / 1e6);

    for (const auto& [format, flag, name] : {std::tuple{OutputFormat(OutputFormat::tar), "", "tar"},
                                             std::tuple{OutputFormat(OutputFormat::tgz), "z", "tar.gz"}}) {
        const fs::path target = work / ("out." + std::string(name));
        const Measure calyxa = timeInChild([&] {
            ConversionContext context;
            context.job = std::make_shared<BakeJob>();
            context.work = work / "calyxa-work";
            fs::create_directories(context.work);
            ArchiveConverter::convert(SourceInfo(source), target, format, context);
        });
        const std::string peerFolder = (work / "peer").string();
        const Measure peer = measurePeer("rm -rf '" + peerFolder + "' && mkdir '" + peerFolder +
                                         "' && /usr/bin/bsdtar -xf '" + source.string() + "' -C '" + peerFolder +
                                         "' && /usr/bin/bsdtar -c" + flag + "f '" + (work / "peer-out").string() +
                                         "' -C '" + peerFolder + "' .");
        report(("tar to " + std::string(name)).c_str(), calyxa, peer);
        std::error_code ignored;
        fs::remove_all(work / "calyxa-work", ignored);
        fs::remove_all(work / "peer", ignored);
        fs::remove(work / "peer-out", ignored);
    }
    fs::remove_all(work);
    return 0;
}
