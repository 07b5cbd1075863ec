// Real fonts to WOFF2 and back: Calyxa's codec against the reference woff2_compress and woff2_decompress,
// font by font in one run. Prints each side's time, output size and peak memory, and their ratios.
//
//   calyxa-bench-fonts [--runs N] [FONT...]
//
// Without fonts: DejaVu Sans, Liberation Serif, the largest CJK font installed and Cantarell (CFF). Each
// step runs N times (3 by default), alternating with the peer; times are medians, memory the largest peak.
// The first line gives the peak of a Calyxa child that does nothing: the libraries' share of its figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "../BenchSupport.h"
#include "KilnhouseCore/Fonts/FontConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

// Each group names its candidates in order of preference; the first one installed is taken.
std::vector<fs::path> defaultFonts() {
    const std::vector<std::vector<const char*>> groups = {
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        {"/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"},
        {"/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
         "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
         "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
         "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"},
        {"/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf"},
    };
    std::vector<fs::path> found;
    for (const auto& group : groups) {
        const auto first = std::ranges::find_if(group, [](const char* path) { return fs::exists(path); });
        if (first != group.end())
            found.emplace_back(fs::canonical(*first));
    }
    return found;
}

// One side's figures: median wall and CPU seconds (the CPU time of its processes, which a loaded
// machine disturbs less), the largest peak, the output's size.
struct Side {
    double seconds = -1; // negative when the work failed
    double cpu = 0;
    long peakKiB = 0;
    std::uintmax_t bytes = 0;
};

double childrenCPU() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Totals {
    Side sum{0};
    void add(const Side& side) {
        sum.seconds += side.seconds;
        sum.cpu += side.cpu;
        sum.peakKiB = std::max(sum.peakKiB, side.peakKiB);
        sum.bytes += side.bytes;
    }
};

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

void row(const std::string& what, const Side& ours, const Side& peer) {
    std::printf(
        "  %-7s calyxa %6.2f s (cpu %6.2f) %6ld KiB %8ju B | peer %6.2f s (cpu %6.2f) %6ld KiB %8ju B | "
        "time %.2f (cpu %.2f), size %.3f, memory %.2f\n",
        what.c_str(), ours.seconds, ours.cpu, ours.peakKiB, ours.bytes, peer.seconds, peer.cpu, peer.peakKiB,
        peer.bytes, ratio(ours.seconds, peer.seconds), ratio(ours.cpu, peer.cpu),
        ratio(static_cast<double>(ours.bytes), static_cast<double>(peer.bytes)),
        ratio(static_cast<double>(ours.peakKiB), static_cast<double>(peer.peakKiB)));
}

// Runs both sides `runs` times, taking turns so both meet the same load: median times, largest peaks.
std::pair<Side, Side> alternate(int runs, const std::function<BenchSupport::Measure()>& ours,
                                const std::function<BenchSupport::Measure()>& peer) {
    std::vector<Side> a, b;
    auto measured = [](const std::function<BenchSupport::Measure()>& work) {
        const double before = childrenCPU();
        const BenchSupport::Measure measure = work();
        return Side{measure.seconds, childrenCPU() - before, measure.peakKiB};
    };
    for (int i = 0; i < runs; ++i) {
        a.push_back(measured(ours));
        b.push_back(measured(peer));
    }
    auto summary = [](std::vector<Side> all) {
        Side result{0};
        for (const Side& one : all) {
            if (one.seconds < 0)
                return Side{};
            result.peakKiB = std::max(result.peakKiB, one.peakKiB);
        }
        std::ranges::sort(all, {}, &Side::seconds);
        result.seconds = all[all.size() / 2].seconds;
        std::ranges::sort(all, {}, &Side::cpu);
        result.cpu = all[all.size() / 2].cpu;
        return result;
    };
    return {summary(a), summary(b)};
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

} // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<fs::path> fonts;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            fonts.emplace_back(argv[i]);
    }
    if (fonts.empty())
        fonts = defaultFonts();
    if (fonts.empty() || !fs::exists("/usr/bin/woff2_compress")) {
        std::fputs("needs fonts-dejavu-core (or fonts given as arguments) and woff2\n", stderr);
        return 1;
    }
    std::printf("calyxa child doing nothing: %ld KiB peak; %d runs per step\n",
                BenchSupport::timeInChild([] {}).peakKiB, runs);
    const fs::path work = fs::temp_directory_path() / ("calyxa-bench-fonts-" + std::to_string(::getpid()));
    fs::create_directories(work);
    Totals ourEncode, peerEncode, ourDecode, peerDecode;
    bool failed = false;
    for (const fs::path& font : fonts) {
        const std::string stem = font.stem().string();
        const std::string flavor = font.extension() == ".otf" ? "otf" : "ttf";
        std::printf("%s (%ju bytes)\n", font.filename().c_str(), fs::file_size(font));
        // The peer writes beside its input, so it works on a copy of its own.
        const fs::path peerSource = work / ("peer-" + font.filename().string());
        fs::copy_file(font, peerSource, fs::copy_options::overwrite_existing);
        const fs::path ours = work / (stem + ".woff2"),
                       back = work / (stem + "-back" + font.extension().string());
        const fs::path peerOut = work / ("peer-" + stem + ".woff2");

        Side encode, peer;
        std::tie(encode, peer) = alternate(
            runs,
            [&] {
                fs::remove(ours);
                return BenchSupport::timeInChild([&] {
                    SourceInfo info(font);
                    info.fontFlavor = flavor;
                    FontConverter::convert(info, ours, OutputFormat::woff2);
                });
            },
            [&] {
                return BenchSupport::measurePeer("/usr/bin/woff2_compress " + quoted(peerSource) +
                                                 " >/dev/null 2>&1");
            });
        encode.bytes = fs::exists(ours) ? fs::file_size(ours) : 0;
        peer.bytes = fs::exists(peerOut) ? fs::file_size(peerOut) : 0;
        row("encode", encode, peer);
        ourEncode.add(encode);
        peerEncode.add(peer);

        // The peer decodes beside its file, to the name of its source; a CFF font comes back as .ttf.
        fs::remove(peerSource);
        Side decode, peerBack;
        std::tie(decode, peerBack) = alternate(
            runs,
            [&] {
                fs::remove(back);
                return BenchSupport::timeInChild([&] {
                    SourceInfo info(ours);
                    info.fontFlavor = "woff2";
                    FontConverter::convert(info, back, OutputFormat::sfnt);
                });
            },
            [&] {
                return BenchSupport::measurePeer("/usr/bin/woff2_decompress " + quoted(peerOut) +
                                                 " >/dev/null 2>&1");
            });
        decode.bytes = fs::exists(back) ? fs::file_size(back) : 0;
        peerBack.bytes = fs::exists(work / ("peer-" + stem + ".ttf"))
                             ? fs::file_size(work / ("peer-" + stem + ".ttf"))
                             : 0;
        row("decode", decode, peerBack);
        ourDecode.add(decode);
        peerDecode.add(peerBack);
        failed = failed || encode.seconds < 0 || decode.seconds < 0;
    }
    std::printf("all %zu fonts (memory: the largest peak)\n", fonts.size());
    row("encode", ourEncode.sum, peerEncode.sum);
    row("decode", ourDecode.sum, peerDecode.sum);
    fs::remove_all(work);
    return failed ? 1 : 0;
}
