// Archive re-packing against bsdtar unpacking and packing the same archive in the same run: a zip of
// 20,000 small files and a tar of 50,000 files of 10 kB (about 500 MB), each to tar and to tar.gz.
// The two take turns for the given number of rounds; prints the median times, peak memory, output
// sizes and ratios.
// Usage: calyxa-bench-archives [rounds] [zip files] [tar files] [bytes per tar file]
//        (a count of 0 leaves that source out)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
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

using Writer = std::unique_ptr<struct archive, int (*)(struct archive*)>;

std::string generatedText(long bytes) {
    std::string body;
    for (long i = 0; static_cast<long>(body.size()) < bytes; ++i)
        body += "line " + std::to_string(i * 7919 % 100003) + " of a generated file\n";
    body.resize(static_cast<std::size_t>(bytes));
    return body;
}

// Files of mixed text, folders of 500 each, so that both the names and the contents matter. A
// `bytes` of 0 gives sizes from 200 to 3,000 bytes, as a folder of small documents has. Zip holds
// whole seconds; the tar keeps the fractions a file system gives (pax, as GNU tar --format=pax).
void makeArchive(const fs::path& file, bool zip, long count, long bytes) {
    Writer writer(archive_write_new(), archive_write_free);
    if (zip)
        archive_write_set_format_zip(writer.get());
    else
        archive_write_set_format_pax(writer.get());
    archive_write_open_filename(writer.get(), file.c_str());
    // One body serves every file, so it must be at least as long as the largest size used below.
    // The fallback of 3000 also keeps it from being empty, which the write to body[0] needs.
    std::string body = generatedText(bytes > 0 ? bytes : 3000);
    archive_entry* entry = archive_entry_new();
    for (long i = 0; i < count; ++i) {
        archive_entry_clear(entry);
        // The remainder is taken before the addition, so mixed sizes run from 200 to 2,999 and
        // stay within the body. File 1 gets 200 + 7919 % 2800 = 2,519 bytes.
        const long size = bytes > 0 ? bytes : 200 + i * 7919 % 2800;
        const std::string name = "set" + std::to_string(i / 500) + "/file" + std::to_string(i) + ".txt";
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The tar's fraction is whole microseconds plus one nanosecond: never zero, even for file
        // 0, and at most 999,999,001, which is still under a second. File 1 gets 7,919,001 ns.
        archive_entry_set_mtime(entry, 1700000000 + i, zip ? 0 : i * 7919 % 1000000 * 1000 + 1);
        // The size goes into the header, so it is set before the header is written and has to
        // match the length of the data that follows.
        archive_entry_set_size(entry, size);
        archive_write_header(writer.get(), entry);
        // Without this, all files of a fixed size would hold the same bytes. The letter repeats
        // after 26 files, so files 0 and 26 both start with 'a'.
        body[0] = static_cast<char>('a' + i % 26);
        archive_write_data(writer.get(), body.data(), static_cast<std::size_t>(size));
    }
    archive_entry_free(entry);
    archive_write_close(writer.get());
}

// Sorts its own copy, so the caller's vector keeps the order of the rounds, which report needs to
// pair them. An even count gives the mean of the middle two ({4, 1, 3, 2} gives 2.5), and no
// values give -1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? -1 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One side's results for one source and format. The two vectors grow together, one value per
// successful round, while `bytes` keeps only the latest size.
struct Runs {
    std::vector<double> seconds;
    std::vector<double> peakMB;
    std::uintmax_t bytes = 0;
    bool failed = false;

    void add(const Measure& measure, const fs::path& output) {
        if (measure.seconds < 0) {
            // Nothing resets this, so a single failed round makes report treat the whole side as
            // failed.
            failed = true;
            return;
        }
        seconds.push_back(measure.seconds);
        peakMB.push_back(measure.peakKiB / 1024.0);
        std::error_code ec;
        bytes = fs::file_size(output, ec);
    }
};

void report(const std::string& what, const Runs& calyxa, const Runs& peer) {
    std::printf("%s\n", what.c_str());
    if (calyxa.failed)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB, %.2f MB out\n", median(calyxa.seconds), median(calyxa.peakMB),
                    calyxa.bytes / 1e6);
    if (peer.failed) {
        std::printf("  bsdtar: not available\n");
        return;
    }
    std::printf("  bsdtar -xf then -c: %.3f s, peak %.1f MB, %.2f MB out\n", median(peer.seconds),
                median(peer.peakMB), peer.bytes / 1e6);
    if (calyxa.failed)
        return;
    // Dividing round by round cancels slowness that hits both sides: times of 2, 6 and 2 s against
    // 4, 12 and 4 s give 0.5 each time. Values below 1 favour Calyxa.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(calyxa.seconds.size(), peer.seconds.size()); ++i)
        ratios.push_back(calyxa.seconds[i] / peer.seconds[i]);
    std::printf("  ratio calyxa/bsdtar: time %.2f (paired median), memory %.2f, size %.3f\n", median(ratios),
                median(calyxa.peakMB) / median(peer.peakMB),
                static_cast<double>(calyxa.bytes) / static_cast<double>(peer.bytes));
}

} // namespace

int main(int argc, char** argv) {
    // Text that isn't a number reads as 0, which is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const long zipCount = argc > 2 ? std::atol(argv[2]) : 20000;
    const long tarCount = argc > 3 ? std::atol(argv[3]) : 50000;
    const long tarBytes = argc > 4 ? std::atol(argv[4]) : 10000;
    // The process id keeps runs going on at the same time out of each other's folders.
    const fs::path work = fs::temp_directory_path() / ("calyxa-bench-archives-" + std::to_string(::getpid()));
    fs::create_directories(work);

    std::vector<std::tuple<fs::path, std::string>> sources;
    if (zipCount > 0) {
        const fs::path zip = work / "source.zip";
        makeArchive(zip, true, zipCount, 0);
        sources.emplace_back(zip, std::to_string(zipCount) + " small files in a zip (" +
                                      std::to_string(fs::file_size(zip) / 1000000.0).substr(0, 4) + " MB)");
    }
    if (tarCount > 0) {
        const fs::path tar = work / "source.tar";
        makeArchive(tar, false, tarCount, tarBytes);
        sources.emplace_back(tar, std::to_string(tarCount) + " files of " + std::to_string(tarBytes) +
                                      " bytes in a tar (" +
                                      std::to_string(fs::file_size(tar) / 1000000.0).substr(0, 5) + " MB)");
    }

    int failures = 0;
    for (const auto& [source, title] : sources) {
        // The flag is spliced between "-c" and "f" in the bsdtar command, giving "-cf" or "-czf".
        for (const auto& [format, flag, name] : {std::tuple{OutputFormat(OutputFormat::tar), "", "tar"},
                                                 std::tuple{OutputFormat(OutputFormat::tgz), "z", "tar.gz"}}) {
            const fs::path target = work / ("out." + std::string(name));
            const fs::path peerOut = work / ("peer-out." + std::string(name));
            const fs::path peerFolder = work / "peer";
            Runs calyxa, peer;
            for (int round = 0; round < rounds; ++round) {
                std::error_code ignored;
                // Both outputs go before the round, so neither side starts with an old file in
                // place and a size can't come from an earlier round.
                fs::remove(target, ignored);
                fs::remove(peerOut, ignored);
                // The work runs in a forked child, so nothing it changes in memory reaches this
                // process; only files and the measure come back.
                calyxa.add(timeInChild([&] {
                               ConversionContext context;
                               context.job = std::make_shared<BakeJob>();
                               context.work = work / "calyxa-work";
                               fs::create_directories(context.work);
                               ArchiveConverter::convert(SourceInfo(source), target, format, context);
                           }),
                           target);
                // Removed here, outside the measured work, so the clean-up isn't charged to
                // Calyxa.
                fs::remove_all(work / "calyxa-work", ignored);
                // bsdtar writes its default format, restricted pax.
                peer.add(measurePeer("rm -rf '" + peerFolder.string() + "' && mkdir '" + peerFolder.string() +
                                     "' && /usr/bin/bsdtar -xf '" + source.string() + "' -C '" +
                                     peerFolder.string() + "' && cd '" + peerFolder.string() +
                                     "' && /usr/bin/bsdtar -c" + flag + "f '" + peerOut.string() + "' -- *"),
                         peerOut);
                // Leaves the next command's own rm, which is inside the peer's measured time,
                // nothing to delete.
                fs::remove_all(peerFolder, ignored);
            }
            report(title + " to " + name, calyxa, peer);
            // Adds 1 when any Calyxa round failed. A missing or failing bsdtar doesn't affect the
            // exit status.
            failures += calyxa.failed;
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return failures > 0 ? 1 : 0;
}
