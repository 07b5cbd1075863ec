// A large file as a hex dump and as Base64, against xxd and base64 on the same file in one run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "KilnhouseCore/Utilities/CodeEmbed.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Prints one comparison, with a negative time marking a side that failed. The ratio puts Calyxa on
// top, so below 1 means Calyxa was faster: 0.5 s against 1.0 s prints 0.50. The peak is also given
// as a multiple of the input: 256 MB for a 128 MB input prints 2.0×.
void report(const char* what, const Measure& calyxa, const Measure& peer, const char* peerName,
            double inputMB) {
    std::printf("%s (%.0f MB in)\n", what, inputMB);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.1f× the input)\n", calyxa.seconds,
                    calyxa.peakKiB / 1024.0, calyxa.peakKiB / 1024.0 / inputMB);
    if (peer.seconds < 0)
        std::printf("  %s: not available\n", peerName);
    else
        std::printf("  %s: %.3f s, peak %.1f MB\n  ratio calyxa/%s: %.2f\n", peerName, peer.seconds,
                    peer.peakKiB / 1024.0, peerName,
                    calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer.seconds);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-embed-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path input = folder / "input.bin";
    {
        // Mixed bytes: printable runs and random data, as real binaries hold.
        std::mt19937_64 random(42);
        // One block of 1,048,576 bytes is refilled for each megabyte, so this process's memory
        // doesn't grow with the input. The fixed seed gives the same file on every run of the same
        // size.
        std::vector<char> block(1 << 20);
        std::ofstream out(input, std::ios::binary);
        for (std::size_t n = 0; n < megabytes; ++n) {
            // The block's size is a multiple of 8, so the last value fills its final eight bytes
            // exactly.
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t value = random();
                // Stores the lowest byte first through shifts, so the file doesn't depend on the
                // machine's byte order.
                for (int b = 0; b < 8; ++b)
                    block[i + static_cast<std::size_t>(b)] = static_cast<char>(value >> (8 * b));
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Counts in units of 1024 × 1024 bytes, the same unit the peaks are printed in, so the two can
    // be divided.
    const double inputMB = static_cast<double>(fs::file_size(input)) / (1024.0 * 1024.0);

    const Measure hex =
        timeInChild([&] { CodeEmbed::convert(SourceInfo(input), folder / "ours.hex", OutputFormat::hex); });
    const Measure xxd = measurePeer("xxd '" + input.string() + "' > '" + (folder / "xxd.hex").string() + "'");
    report("Hex dump", hex, xxd, "xxd", inputMB);
    // Compared only when both sides finished. cmp returns 0 for identical files; a difference or a
    // file it can't read prints NO.
    if (hex.seconds >= 0 && xxd.seconds >= 0)
        std::printf("  same bytes: %s\n", std::system(("cmp -s '" + (folder / "ours.hex").string() + "' '" +
                                                       (folder / "xxd.hex").string() + "'")
                                                          .c_str()) == 0
                                              ? "yes"
                                              : "NO");
    // A dump line of 68 characters holds 16 bytes, so 128 MB of input makes about 544 MB per side.
    // Both dumps go before the next step needs disk space.
    fs::remove(folder / "ours.hex");
    fs::remove(folder / "xxd.hex");

    const Measure b64 = timeInChild(
        [&] { CodeEmbed::convert(SourceInfo(input), folder / "ours.b64", OutputFormat::base64); });
    // The width must match Calyxa's lines for the byte comparison below to hold. 76 characters
    // carry 57 bytes.
    const Measure base64 =
        measurePeer("base64 -w 76 '" + input.string() + "' > '" + (folder / "peer.b64").string() + "'");
    report("Base64, 76 columns", b64, base64, "base64", inputMB);
    if (b64.seconds >= 0 && base64.seconds >= 0)
        std::printf("  same bytes: %s\n", std::system(("cmp -s '" + (folder / "ours.b64").string() + "' '" +
                                                       (folder / "peer.b64").string() + "'")
                                                          .c_str()) == 0
                                              ? "yes"
                                              : "NO");
    fs::remove_all(folder);
    return 0;
}
