// Photos through the image path: generated 4000 × 3000 JPEG photos, each fitted within 1280 pixels
// as JPEG and as PNG, against ImageMagick's convert ("-resize 1280x1280>") on the same files in the
// same run. Prints both times, the ratio and both peak memories.
// Usage: calyxa-bench-image [photos]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/Vips.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

constexpr int side = 1280;

// ImageMagick once per photo, as a user would run it; the peak is the largest of its runs.
Measure timeImageMagick(const std::vector<fs::path>& photos, const fs::path& folder, const std::string& ext) {
    const auto start = std::chrono::steady_clock::now();
    long peak = 0;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const std::string input = photos[i].string();
        const std::string output = (folder / ("im-" + std::to_string(i) + "." + ext)).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/bin/convert", "convert", input.c_str(), "-resize", "1280x1280>", "-quality", "90",
                    output.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        struct rusage usage {};
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return {};
        peak = std::max(peak, usage.ru_maxrss);
    }
    return {seconds(std::chrono::steady_clock::now() - start), peak};
}

// Smooth noise in three bands with some grain on top, saved as a JPEG: about as hard to decode and
// encode as a camera photo.
bool makePhoto(const fs::path& file, int seed) {
    VipsImage* bands[3] = {};
    for (int band = 0; band < 3; ++band)
        if (vips_perlin(&bands[band], 4000, 3000, "cell_size", 200 + 40 * band, "seed", seed * 3 + band,
                        nullptr) != 0)
            return false;
    VipsImage *joined = nullptr, *grain = nullptr, *sum = nullptr, *scaled = nullptr, *photo = nullptr;
    bool made = vips_bandjoin(bands, &joined, 3, nullptr) == 0 &&
                vips_gaussnoise(&grain, 4000, 3000, "mean", 0.0, "sigma", 0.05, nullptr) == 0 &&
                vips_add(joined, grain, &sum, nullptr) == 0 &&
                vips_linear1(sum, &scaled, 110.0, 128.0, "uchar", TRUE, nullptr) == 0 &&
                vips_copy(scaled, &photo, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
                vips_jpegsave(photo, file.c_str(), "Q", 90, nullptr) == 0;
    for (VipsImage* image : {bands[0], bands[1], bands[2], joined, grain, sum, scaled, photo})
        if (image)
            g_object_unref(image);
    return made;
}

void convertAll(const std::vector<fs::path>& photos, const fs::path& folder, OutputFormat format) {
    ConversionContext context{BakeOptions{}, std::make_shared<BakeJob>(), folder / "Work"};
    context.options.format = format;
    context.options.maxPixelSize = side;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const SourceInfo source = SourceInspector::inspect(photos[i]);
        const fs::path output =
            folder / ("calyxa-" + std::to_string(i) + "." + std::string(format.fileExtension()));
        ImageConverter::convert(source, 1, output, format, context);
    }
}

void report(const char* what, std::size_t count, const Measure& calyxa, const Measure& peer) {
    std::printf("%zu photos 4000 × 3000 → %s within %d px\n", count, what, side);
    if (calyxa.seconds < 0) {
        std::printf("  calyxa: failed\n");
        return;
    }
    std::printf("  calyxa: %.2f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer.seconds < 0) {
        std::printf("  ImageMagick: not available\n");
        return;
    }
    std::printf("  ImageMagick: %.2f s, peak %.1f MB\n", peer.seconds, peer.peakKiB / 1024.0);
    std::printf("  ImageMagick/calyxa time: %.2f×, calyxa/ImageMagick memory: %.2f\n",
                peer.seconds / calyxa.seconds,
                static_cast<double>(calyxa.peakKiB) / static_cast<double>(peer.peakKiB));
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-image-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    // A few distinct photos, copied to the count: every run still reads and decodes each file.
    constexpr int distinct = 4;
    std::vector<fs::path> photos;
    for (int i = 0; i < count; ++i)
        photos.push_back(folder / ("photo-" + std::to_string(i) + ".jpg"));
    // The image library starts threads; only children use it, so that every fork comes from a
    // process without them.
    const Measure made = timeInChild([&] {
        Platform::ensureVips();
        for (int i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(i);
            if (i >= distinct)
                fs::copy_file(photos[at % distinct], photos[at]);
            else if (!makePhoto(photos[at], i))
                throw std::runtime_error("couldn't make the photos");
        }
    });
    if (made.seconds < 0)
        return 1;

    for (const OutputFormat format : {OutputFormat(OutputFormat::jpeg), OutputFormat(OutputFormat::png)}) {
        const std::string ext(format.fileExtension());
        const Measure calyxa = timeInChild([&] { convertAll(photos, folder, format); });
        const Measure peer = timeImageMagick(photos, folder, ext);
        report(ext == "jpg" ? "JPEG" : "PNG", photos.size(), calyxa, peer);
    }
    fs::remove_all(folder);
    return 0;
}
