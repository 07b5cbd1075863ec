// A 4000 × 4000 QOI picture to PNG: Calyxa's QOI reader and PNG writer against qoiconv on the same file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "../BenchSupport.h"
#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Contributed/SmallRasterReader.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/Bitmap.h"
#include "Platform/Vips.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

// Smooth gradients with noise and a few flat areas, so every QOI chunk kind shows up.
std::vector<std::uint8_t> picture(int side) {
    // The cast comes first, so the whole product is computed as size_t and not as int. A side of
    // 4000 needs 64,000,000 bytes.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4);
    // The fixed seed makes the same picture for the same side on every run. The generator relies
    // on unsigned arithmetic wrapping at 32 bits, and it advances on flat pixels too.
    std::uint32_t noise = 12345;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            noise = noise * 1103515245 + 12345;
            std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * side + x) * 4;
            // Works on squares of 500 pixels, of which every third diagonal is flat: the square at
            // (0, 0) is flat, the one at (500, 0) isn't, and the one at (1000, 500) is, since 2 +
            // 1 = 3.
            const bool flat = (x / 500 + y / 500) % 3 == 0;
            // The top four bits add 0 to 15 to the gradient, and the cast wraps past 255: at x =
            // 3999 of 4000 the gradient is 254, so noise of 15 gives 13.
            p[0] = flat ? 40 : static_cast<std::uint8_t>(x * 255 / side + (noise >> 28));
            p[1] = flat ? 90 : static_cast<std::uint8_t>(y * 255 / side);
            p[2] = flat ? 200 : static_cast<std::uint8_t>((x + y) * 127 / side + (noise >> 29));
            // Alpha changes in bands 250 pixels wide, narrower than the flat squares, so it also
            // changes inside flat areas.
            p[3] = (x / 250) % 5 == 0 ? 180 : 255;
        }
    return rgba;
}

} // namespace

int main(int argc, char** argv) {
    const int side = argc > 1 ? std::stoi(argv[1]) : 4000;
    if (!fs::exists("/usr/bin/qoiconv")) {
        std::printf("qoiconv is missing (package qoi)\n");
        return 1;
    }
    // The image library starts only in the children: its threads would not survive a fork.
    const fs::path folder =
        fs::temp_directory_path() / ("calyxa-bench-smallraster-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path png = folder / "source.png", qoi = folder / "source.qoi";
    // The picture is first written as PNG because qoiconv makes the QOI file from it. This step
    // isn't part of the comparison, so light compression is enough.
    const BenchSupport::Measure made = BenchSupport::timeInChild([&] {
        Platform::ensureVips();
        const std::vector<std::uint8_t> rgba = picture(side);
        if (vips_pngsave(Platform::Bitmap::fromRGBA(side, side, rgba).image(), png.c_str(), "compression", 1,
                         nullptr) != 0)
            throw BakeError::image("The source PNG couldn't be written.");
    });
    // The order matters: qoiconv runs only once the PNG it reads has been written.
    if (made.seconds < 0 ||
        BenchSupport::timePeer("/usr/bin/qoiconv " + png.string() + " " + qoi.string()) < 0) {
        std::printf("couldn't make the QOI file\n");
        return 1;
    }

    // Loading, decoding and writing the PNG all fall inside the measured call, to match the peer,
    // whose whole process is measured on the same file.
    const BenchSupport::Measure calyxa = BenchSupport::timeInChild([&] {
        const auto bytes = ContributedRaster::load(qoi, ContributedRaster::rasterByteLimit);
        const Platform::Bitmap image = SmallRasterReader::qoi(bytes, std::make_shared<BakeJob>());
        ImageConverter::write(image, "public.png", folder / "calyxa.png", 1.0);
    });
    const BenchSupport::Measure peer = BenchSupport::measurePeer("/usr/bin/qoiconv " + qoi.string() + " " +
                                                                 (folder / "qoiconv.png").string());
    std::printf("QOI %d × %d (%.1f MB) → PNG\n", side, side, fs::file_size(qoi) / 1048576.0);
    std::printf("  calyxa:  %.2f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    std::printf("  qoiconv: %.2f s, peak %.1f MB\n", peer.seconds, peer.peakKiB / 1024.0);
    // The peer's time is on top, so a value above 1 means Calyxa was faster: 1.5 s against 0.5 s
    // prints 3.00.
    if (calyxa.seconds > 0 && peer.seconds > 0)
        std::printf("  qoiconv/calyxa time: %.2f×\n", peer.seconds / calyxa.seconds);
    fs::remove_all(folder);
    return calyxa.seconds > 0 ? 0 : 1;
}
