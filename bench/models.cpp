// Model conversions to GLB against "assimp export ... -fglb2", each in one run: time, peak memory
// (Calyxa's own and its import helper's) and output size side by side. The goal: no slower, no more
// memory and no bigger files than assimp.
//  1. A generated OBJ of 2,000,000 triangles (a rippled grid of shared corners, no normals).
//  2. A generated binary STL of 1,000,000 triangles (50 MB, the same grid).
//  3. The STL as ASCII FBX (made by "assimp export -ffbxa": assimp can't read back its own binary FBX).
// Usage: calyxa-bench-models [stl-triangles] [obj-triangles]
#include <sys/resource.h>

#include <charconv>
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

// Generates one rippled height grid as binary STL and as OBJ text, has assimp turn the STL into an
// FBX, and converts each of the three to GLB with the library and with assimp. Both writers take
// their heights from this one function, so the surfaces agree wherever their grids overlap. Each
// input goes through the same comparison, which leaves its outputs beside the input, reports both
// sides and tells main whether the library succeeded. The FBX step needs the STL, so that has to
// be written first.
float height(long x, long y) { return float(std::sin(x * 0.05) * std::cos(y * 0.07)); }

void writeSTL(const fs::path& file, long triangles) {
    // Rounding down and adding 1 always leaves enough cells at two triangles each: 1,000,000
    // triangles give 707 + 1 = 708, room for 1,002,528. The loops stop at the exact count, which
    // must match the number already stored after the 80-byte header.
    const long side = long(std::sqrt(double(triangles) / 2)) + 1;
    std::string out(80, '\0');
    std::uint32_t count = std::uint32_t(triangles);
    out.append(reinterpret_cast<const char*>(&count), 4);
    long written = 0;
    for (long y = 0; y < side && written < triangles; ++y)
        for (long x = 0; x < side && written < triangles; ++x)
            for (int half = 0; half < 2 && written < triangles; ++half, ++written) {
                // Twelve floats per triangle: the normal, then three corners. The normal is a
                // constant (0, 0, 1) and doesn't follow the ripples.
                float v[12] = {0, 0, 1};
                // Both halves share the diagonal from (0, 0) to (1, 1) and run counter-clockwise
                // seen from above, in keeping with the upward normal.
                const long corners[2][3][2] = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
                for (int k = 0; k < 3; ++k) {
                    const long cx = x + corners[half][k][0], cy = y + corners[half][k][1];
                    v[3 + k * 3] = float(cx);
                    v[4 + k * 3] = float(cy);
                    v[5 + k * 3] = height(cx, cy);
                }
                out.append(reinterpret_cast<const char*>(v), sizeof v);
                // Two attribute bytes end each record, making it 48 + 2 = 50 bytes. They are
                // appended separately because a struct holding both could be padded to 52.
                out.append(2, '\0');
            }
    std::ofstream(file, std::ios::binary).write(out.data(), std::streamsize(out.size()));
}

// The same grid as OBJ text: every grid point once, faces referring to them.
void writeOBJ(const fs::path& file, long triangles) {
    // Rounded up, so the cells suffice: 2,000,000 triangles give a side of exactly 1000, with 1001
    // × 1001 points.
    const long side = long(std::ceil(std::sqrt(double(triangles) / 2)));
    std::string out;
    char number[32];
    // One helper writes both whole numbers and floats. The conversion ignores the locale, gives
    // the shortest text that reads back to the same value and adds no terminator, so the returned
    // end pointer bounds the append.
    auto put = [&](auto value) {
        out.append(number, std::to_chars(number, number + sizeof number, value).ptr);
    };
    // Runs up to and including the side, since a row of cells needs one more point than it has
    // cells. The face indices below depend on this order, row by row.
    for (long y = 0; y <= side; ++y)
        for (long x = 0; x <= side; ++x) {
            out += "v ";
            put(x);
            out += ' ';
            put(y);
            out += ' ';
            put(height(x, y));
            out += '\n';
        }
    long written = 0;
    for (long y = 0; y < side && written < triangles; ++y)
        for (long x = 0; x < side && written < triangles; ++x) {
            // OBJ counts vertices from 1. With a side of 1000 the first cell has a = 1, b = 2, c =
            // 1003 and d = 1002, the last two lying in the next row of 1001 points.
            const long a = y * (side + 1) + x + 1, b = a + 1, c = a + side + 2, d = a + side + 1;
            const long faces[2][3] = {{a, b, c}, {a, c, d}};
            for (int half = 0; half < 2 && written < triangles; ++half, ++written) {
                out += 'f';
                for (long corner : faces[half]) {
                    out += ' ';
                    put(corner);
                }
                out += '\n';
            }
        }
    std::ofstream(file, std::ios::binary).write(out.data(), std::streamsize(out.size()));
}

double megabytes(const fs::path& file) {
    // A missing output counts as 0 MB, so a report can still be printed for it.
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : double(size) / 1e6;
}

void report(const char* who, const Measure& measure, const fs::path& output) {
    if (measure.seconds < 0)
        std::printf("  %s: failed\n", who);
    else
        std::printf("  %s: %.3f s (CPU %.3f s), peak %.1f MB, output %.1f MB\n", who, measure.seconds,
                    measure.cpuSeconds, measure.peakKiB / 1024.0, megabytes(output));
}

// Calyxa and assimp on one input; false when Calyxa failed.
bool compare(const fs::path& input, const std::string& label) {
    const fs::path folder = input.parent_path();
    const fs::path ours = folder / ("calyxa-" + label + ".glb"), theirs = folder / ("assimp-" + label + ".glb");
    const Measure calyxa = timeInChild([&] {
        ModelConverter::convert(SourceInfo(input), ours, OutputFormat::glb);
        // Read inside the child and after the conversion, so the figure covers just the processes
        // that this child started and waited for. It is the largest single peak among them, not a
        // sum, in KiB on Linux.
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        std::printf("  (Calyxa's import helper: peak %.1f MB)\n", double(usage.ru_maxrss) / 1024.0);
        // Flushed here so that the line is out before the child ends, however it exits.
        std::fflush(stdout);
    });
    const Measure peer = measurePeer("/usr/bin/assimp export '" + input.string() + "' '" + theirs.string() +
                                     "' -fglb2 >/dev/null 2>&1");
    report("Calyxa", calyxa, ours);
    report("assimp export", peer, theirs);
    // Both times must be positive, which keeps failed runs out of the divisions.
    if (calyxa.seconds > 0 && peer.seconds > 0)
        std::printf("  ratio (Calyxa / assimp): time %.2f, CPU %.2f, peak %.2f, size %.2f\n",
                    calyxa.seconds / peer.seconds, calyxa.cpuSeconds / peer.cpuSeconds,
                    double(calyxa.peakKiB) / double(peer.peakKiB), megabytes(ours) / megabytes(theirs));
    // A failure of assimp alone doesn't count against the run.
    return calyxa.seconds >= 0;
}

} // namespace

int main(int argc, char** argv) {
    const long triangles = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const long objTriangles = argc > 2 ? std::atol(argv[2]) : 2'000'000;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-models-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    bool failed = false;

    const fs::path obj = folder / "in.obj";
    writeOBJ(obj, objTriangles);
    std::printf("OBJ of %ld triangles (%.1f MB) to GLB\n", objTriangles, megabytes(obj));
    // The comparison is called whatever the flag already holds, so an earlier failure is
    // remembered without skipping the later inputs.
    failed |= !compare(obj, "obj");

    const fs::path stl = folder / "in.stl";
    writeSTL(stl, triangles);
    std::printf("STL of %ld triangles (%.1f MB) to GLB\n", triangles, megabytes(stl));
    failed |= !compare(stl, "stl");

    const fs::path fbx = folder / "in.fbx";
    // If assimp can't produce this input, the third comparison is skipped and the exit status
    // stays as the first two left it.
    if (std::system(("/usr/bin/assimp export '" + stl.string() + "' '" + fbx.string() + "' -ffbxa >/dev/null 2>&1").c_str()) !=
        0) {
        std::printf("FBX: assimp couldn't write the ASCII FBX\n");
    } else {
        std::printf("ASCII FBX of %ld triangles (%.1f MB) to GLB\n", triangles, megabytes(fbx));
        failed |= !compare(fbx, "fbx");
    }
    fs::remove_all(folder);
    return failed ? 1 : 0;
}
