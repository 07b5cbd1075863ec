// TrueType fonts to WOFF2 and back: Calyxa's codec against the reference woff2_compress and
// woff2_decompress on the same 50 files in one run. Prints times, ratios, output sizes and peak memory.
//
//   calyxa-bench-fonts [COUNT]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "KilnhouseCore/Fonts/FontConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

std::vector<fs::path> sourceFonts(std::size_t count) {
    std::vector<fs::path> found;
    for (const char* folder : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2",
                               "/usr/share/fonts/truetype/katex"}) {
        if (!fs::is_directory(folder))
            continue;
        std::vector<fs::path> here;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".ttf")
                here.push_back(entry.path());
        std::ranges::sort(here);
        found.insert(found.end(), here.begin(), here.end());
    }
    if (found.size() > count)
        found.resize(count);
    return found;
}

std::uintmax_t totalSize(const fs::path& folder, const std::string& extension) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == extension)
            total += entry.file_size();
    return total;
}

void convertAll(const fs::path& from, const std::string& flavor, const std::string& fromExt,
                const fs::path& to, OutputFormat format, const std::string& toExt) {
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.path().extension() != fromExt)
            continue;
        SourceInfo info(entry.path());
        info.fontFlavor = flavor;
        FontConverter::convert(info, to / (entry.path().stem().string() + toExt), format);
    }
}

void row(const char* what, const BenchSupport::Measure& ours, const BenchSupport::Measure& peer,
         std::uintmax_t ourBytes, std::uintmax_t peerBytes) {
    std::printf("%-8s calyxa %7.2f s %7ld KiB peak %10ju bytes | peer %7.2f s %7ld KiB peak %10ju bytes | "
                "time ratio %.2f, size ratio %.2f\n",
                what, ours.seconds, ours.peakKiB, ourBytes, peer.seconds, peer.peakKiB, peerBytes,
                peer.seconds > 0 ? ours.seconds / peer.seconds : 0.0,
                peerBytes ? static_cast<double>(ourBytes) / static_cast<double>(peerBytes) : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    const std::vector<fs::path> fonts = sourceFonts(count);
    if (fonts.empty() || !fs::exists("/usr/bin/woff2_compress")) {
        std::fputs("needs fonts-dejavu, fonts-liberation2 or fonts-katex, and woff2\n", stderr);
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / ("calyxa-bench-fonts-" + std::to_string(::getpid()));
    const fs::path sources = work / "sources", ours = work / "ours", back = work / "back",
                   peer = work / "peer";
    for (const fs::path& folder : {sources, ours, back, peer})
        fs::create_directories(folder);
    std::uintmax_t sourceBytes = 0;
    for (const fs::path& font : fonts) {
        fs::copy_file(font, sources / font.filename());
        fs::copy_file(font, peer / font.filename());
        sourceBytes += fs::file_size(font);
    }
    std::printf("%zu TrueType fonts, %ju bytes\n", fonts.size(), sourceBytes);

    const auto encode = BenchSupport::timeInChild(
        [&] { convertAll(sources, "ttf", ".ttf", ours, OutputFormat::woff2, ".woff2"); });
    const auto peerEncode = BenchSupport::measurePeer(
        "for f in '" + peer.string() +
        "'/*.ttf; do /usr/bin/woff2_compress \"$f\" >/dev/null 2>&1 || exit 1; done");
    row("encode", encode, peerEncode, totalSize(ours, ".woff2"), totalSize(peer, ".woff2"));

    for (const auto& entry : fs::directory_iterator(peer))
        if (entry.path().extension() == ".ttf")
            fs::remove(entry.path());
    const auto decode = BenchSupport::timeInChild(
        [&] { convertAll(ours, "woff2", ".woff2", back, OutputFormat::sfnt, ".ttf"); });
    const auto peerDecode = BenchSupport::measurePeer(
        "for f in '" + peer.string() +
        "'/*.woff2; do /usr/bin/woff2_decompress \"$f\" >/dev/null 2>&1 || exit 1; done");
    row("decode", decode, peerDecode, totalSize(back, ".ttf"), totalSize(peer, ".ttf"));

    fs::remove_all(work);
    return encode.seconds < 0 || decode.seconds < 0 ? 1 : 0;
}
