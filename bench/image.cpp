// Photos through the image path: generated 4000 × 3000 JPEG photos, fitted within 1280 pixels as JPEG,
// PNG and WebP by one batch, as the application runs it (inspection included), against vipsthumbnail
// (all photos in one run, as its users run it) and ImageMagick's convert ("-resize 1280x1280>", once
// per photo) on the same files in the same run. Prints the times, CPU times, peak memories, the
// outputs' total sizes and the ratios.
// Usage: calyxa-bench-image [photos] [--without-imagemagick]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include "BenchPhotos.h"
#include "BenchSupport.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "Platform/Vips.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

constexpr int side = 1280;
constexpr int quality = 90;

// ImageMagick once per photo, as a user would run it; the peak is the largest of its runs.
Measure timeImageMagick(const std::vector<fs::path>& photos, const fs::path& folder, const std::string& ext) {
    fs::create_directories(folder);
    const auto start = std::chrono::steady_clock::now();
    long peak = 0;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const std::string input = photos[i].string();
        const std::string output = (folder / ("im-" + std::to_string(i) + "." + ext)).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/bin/convert", "convert", input.c_str(), "-resize", "1280x1280>", "-quality",
                    std::to_string(quality).c_str(), output.c_str(), static_cast<char*>(nullptr));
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

// vipsthumbnail over all photos in one run, at the same quality for the lossy formats; it strips
// metadata as Calyxa does.
Measure timeVipsThumbnail(const std::vector<fs::path>& photos, const fs::path& folder, const std::string& ext) {
    fs::create_directories(folder);
    const std::string options = ext == "png" ? "[strip]" : "[Q=" + std::to_string(quality) + ",strip]";
    std::string command = "vipsthumbnail -s " + std::to_string(side) + " -o '" + (folder / "%s.").string() +
                          ext + options + "'";
    for (const fs::path& photo : photos)
        command += " '" + photo.string() + "'";
    return measurePeer(command);
}

// One batch over all photos, inspected as they are loaded; the staged outputs stay for their sizes.
void bake(const std::vector<fs::path>& photos, const fs::path& exports, OutputFormat format) {
    BakeOptions options;
    options.format = format;
    options.maxPixelSize = side;
    options.jpegQuality = quality / 100.0;
    BakeEngine::process(photos, options, exports, std::make_shared<BakeJob>());
}

// Bytes of every regular file below the folder.
std::uintmax_t totalBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            total += it->file_size();
    return total;
}

void line(const char* name, const Measure& measure, std::uintmax_t bytes, const Measure& calyxa) {
    if (measure.seconds < 0) {
        std::printf("  %-14s failed or not available\n", name);
        return;
    }
    std::printf("  %-14s %6.2f s, CPU %6.2f s, peak %6.1f MB, outputs %6.2f MB", name, measure.seconds,
                measure.cpuSeconds, measure.peakKiB / 1024.0, static_cast<double>(bytes) / 1e6);
    if (&measure != &calyxa && calyxa.seconds > 0)
        std::printf("  (calyxa/%s time %.2f, memory %.2f)", name, calyxa.seconds / measure.seconds,
                    static_cast<double>(calyxa.peakKiB) / static_cast<double>(measure.peakKiB));
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    int count = 40;
    bool withImageMagick = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-imagemagick") == 0)
            withImageMagick = false;
        else
            count = std::max(1, std::atoi(argv[i]));
    }
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-image-" + std::to_string(::getpid()));
    fs::create_directories(folder / "photos");
    // A few distinct photos, copied to the count: every run still reads and decodes each file.
    constexpr int distinct = 4;
    std::vector<fs::path> photos;
    for (int i = 0; i < count; ++i)
        photos.push_back(folder / "photos" / ("photo-" + std::to_string(i) + ".jpg"));
    // The image library starts threads; only children use it, so that every fork comes from a
    // process without them.
    const Measure made = timeInChild([&] {
        Platform::ensureVips();
        for (int i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(i);
            if (i >= distinct)
                fs::copy_file(photos[at % distinct], photos[at]);
            else if (!makePhoto(photos[at], 4000, 3000, i))
                throw std::runtime_error("couldn't make the photos");
        }
    });
    if (made.seconds < 0)
        return 1;

    const OutputFormat formats[] = {OutputFormat::jpeg, OutputFormat::png, OutputFormat::webp};
    const char* titles[] = {"JPEG", "PNG", "WebP"};
    for (std::size_t f = 0; f < std::size(formats); ++f) {
        const std::string ext(formats[f].fileExtension());
        const fs::path out = folder / ext;
        const Measure calyxa = timeInChild([&] { bake(photos, out / "calyxa", formats[f]); });
        const Measure thumbnail = timeVipsThumbnail(photos, out / "vipsthumbnail", ext);
        const Measure magick = withImageMagick ? timeImageMagick(photos, out / "imagemagick", ext) : Measure{};
        std::printf("%d photos 4000 × 3000 → %s within %d px\n", count, titles[f], side);
        line("calyxa", calyxa, totalBytes(out / "calyxa"), calyxa);
        line("vipsthumbnail", thumbnail, totalBytes(out / "vipsthumbnail"), calyxa);
        if (withImageMagick)
            line("ImageMagick", magick, totalBytes(out / "imagemagick"), calyxa);
        fs::remove_all(out);
    }
    fs::remove_all(folder);
    return 0;
}
