// A generated binary STL of 1,000,000 triangles (50 MB, a rippled grid) to GLB: Calyxa against
// "assimp export in.stl out.glb -fglb2", in one run. Prints both times, the ratio and each side's peak
// memory (Calyxa's own and its import helper's). The goal: no slower and no more memory than assimp.
// Then the same mesh as ASCII FBX (made by "assimp export -ffbxa": assimp can't read back its own
// binary FBX) to GLB, Calyxa's FBX reader against "assimp export in.fbx out.glb -fglb2".
// Usage: calyxa-bench-models [triangles]
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "KilnhouseCore/Models/ModelConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

void writeSTL(const fs::path& file, long triangles) {
    const long side = long(std::sqrt(double(triangles) / 2)) + 1;
    std::string out(80, '\0');
    std::uint32_t count = std::uint32_t(triangles);
    out.append(reinterpret_cast<const char*>(&count), 4);
    long written = 0;
    auto height = [](long x, long y) { return float(std::sin(x * 0.05) * std::cos(y * 0.07)); };
    for (long y = 0; y < side && written < triangles; ++y)
        for (long x = 0; x < side && written < triangles; ++x)
            for (int half = 0; half < 2 && written < triangles; ++half, ++written) {
                float v[12] = {0, 0, 1};
                const long corners[2][3][2] = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
                for (int k = 0; k < 3; ++k) {
                    const long cx = x + corners[half][k][0], cy = y + corners[half][k][1];
                    v[3 + k * 3] = float(cx);
                    v[4 + k * 3] = float(cy);
                    v[5 + k * 3] = height(cx, cy);
                }
                out.append(reinterpret_cast<const char*>(v), sizeof v);
                out.append(2, '\0');
            }
    std::ofstream(file, std::ios::binary).write(out.data(), std::streamsize(out.size()));
}

void report(const char* who, const Measure& measure) {
    if (measure.seconds < 0)
        std::printf("  %s: failed\n", who);
    else
        std::printf("  %s: %.3f s, peak %.1f MB\n", who, measure.seconds, measure.peakKiB / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    const long triangles = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-models-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path stl = folder / "in.stl";
    writeSTL(stl, triangles);
    std::printf("STL of %ld triangles (%.1f MB) to GLB\n", triangles, double(fs::file_size(stl)) / 1e6);

    const Measure ours = timeInChild([&] {
        ModelConverter::convert(SourceInfo(stl), folder / "calyxa.glb", OutputFormat::glb);
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        std::printf("  (Calyxa's import helper: peak %.1f MB)\n", double(usage.ru_maxrss) / 1024.0);
        std::fflush(stdout);
    });
    const Measure peer = measurePeer("/usr/bin/assimp export '" + stl.string() + "' '" + (folder / "assimp.glb").string() +
                                     "' -fglb2 >/dev/null 2>&1");
    report("Calyxa", ours);
    report("assimp export", peer);
    if (ours.seconds > 0 && peer.seconds > 0)
        std::printf("  ratio (Calyxa / assimp): %.2f\n", ours.seconds / peer.seconds);

    const fs::path fbx = folder / "in.fbx";
    if (std::system(("/usr/bin/assimp export '" + stl.string() + "' '" + fbx.string() + "' -ffbxa >/dev/null 2>&1").c_str()) !=
        0) {
        std::printf("FBX: assimp couldn't write the ASCII FBX\n");
        fs::remove_all(folder);
        return ours.seconds < 0 ? 1 : 0;
    }
    std::printf("ASCII FBX of %ld triangles (%.1f MB) to GLB\n", triangles, double(fs::file_size(fbx)) / 1e6);
    const Measure oursFBX = timeInChild([&] {
        ModelConverter::convert(SourceInfo(fbx), folder / "calyxa-fbx.glb", OutputFormat::glb);
    });
    const Measure peerFBX = measurePeer("/usr/bin/assimp export '" + fbx.string() + "' '" +
                                        (folder / "assimp-fbx.glb").string() + "' -fglb2 >/dev/null 2>&1");
    report("Calyxa", oursFBX);
    report("assimp export", peerFBX);
    if (oursFBX.seconds > 0 && peerFBX.seconds > 0)
        std::printf("  ratio (Calyxa / assimp): %.2f\n", oursFBX.seconds / peerFBX.seconds);
    fs::remove_all(folder);
    return ours.seconds < 0 || oursFBX.seconds < 0 ? 1 : 0;
}
