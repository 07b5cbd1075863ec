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

struct Side {
    BenchSupport::Measure measure;
    std::uintmax_t bytes = 0;
};

struct Totals {
    double seconds = 0;
    long peakKiB = 0;
    std::uintmax_t bytes = 0;
    void add(const Side& side) {
        seconds += side.measure.seconds;
        peakKiB = std::max(peakKiB, side.measure.peakKiB);
        bytes += side.bytes;
    }
};

void row(const std::string& what, const Side& ours, const Side& peer) {
    std::printf(
        "  %-7s calyxa %7.2f s %7ld KiB %9ju B | peer %7.2f s %7ld KiB %9ju B | time %.2f, size %.3f, "
        "memory %.2f\n",
        what.c_str(), ours.measure.seconds, ours.measure.peakKiB, ours.bytes, peer.measure.seconds,
        peer.measure.peakKiB, peer.bytes,
        peer.measure.seconds > 0 ? ours.measure.seconds / peer.measure.seconds : 0.0,
        peer.bytes ? static_cast<double>(ours.bytes) / static_cast<double>(peer.bytes) : 0.0,
        peer.measure.peakKiB ? static_cast<double>(ours.measure.peakKiB) / peer.measure.peakKiB : 0.0);
}

// Runs both sides `runs` times, taking turns so both meet the same load: median times, largest peaks.
std::pair<BenchSupport::Measure, BenchSupport::Measure>
alternate(int runs, const std::function<BenchSupport::Measure()>& ours,
          const std::function<BenchSupport::Measure()>& peer) {
    std::vector<BenchSupport::Measure> a, b;
    for (int i = 0; i < runs; ++i) {
        a.push_back(ours());
        b.push_back(peer());
    }
    auto summary = [](std::vector<BenchSupport::Measure> all) {
        BenchSupport::Measure result{0, 0};
        for (const auto& one : all) {
            if (one.seconds < 0)
                return BenchSupport::Measure{};
            result.peakKiB = std::max(result.peakKiB, one.peakKiB);
        }
        std::ranges::sort(all, {}, &BenchSupport::Measure::seconds);
        result.seconds = all[all.size() / 2].seconds;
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
        std::tie(encode.measure, peer.measure) = alternate(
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
        std::tie(decode.measure, peerBack.measure) = alternate(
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
        failed = failed || encode.measure.seconds < 0 || decode.measure.seconds < 0;
    }
    std::printf("all %zu fonts (memory: the largest peak)\n", fonts.size());
    row("encode", {{ourEncode.seconds, ourEncode.peakKiB}, ourEncode.bytes},
        {{peerEncode.seconds, peerEncode.peakKiB}, peerEncode.bytes});
    row("decode", {{ourDecode.seconds, ourDecode.peakKiB}, ourDecode.bytes},
        {{peerDecode.seconds, peerDecode.peakKiB}, peerDecode.bytes});
    fs::remove_all(work);
    return failed ? 1 : 0;
}
