// A generated GPX of about 1,000,000 track points with elevation and time (about 95 MB) to GeoJSON,
// Calyxa against ogr2ogr in the same run. Prints both times, the ratio and Calyxa's peak memory.
// Usage: calyxa-bench-geo [points]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Geo/Geo.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

// Builds its input in a temporary folder named after the process id, so parallel runs don't
// collide, then converts that one file twice: by the library inside a child process, and by
// ogr2ogr through a command line. Both results use a negative time to mean failure. Only a failure
// of the library's side turns the exit status to 1; a missing peer just changes the printed text.
int main(int argc, char** argv) {
    const long points = argc > 1 ? std::atol(argv[1]) : 1000000;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-geo-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path gpx = folder / "big.gpx";
    {
        // The block closes the stream before the size is taken and the converters open the file,
        // so no bytes are left in its buffer.
        std::ofstream out(gpx, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
               "<trk><name>Long ride</name><trkseg>\n";
        char line[256];
        for (long i = 0; i < points; ++i) {
            // The point index serves as a count of seconds. For i = 90061, s is 3661 and the day
            // is 1 + 1, giving 2024-05-02T01:01:01Z; the day wraps after 28, so the date stays
            // valid for every index.
            const long s = i % 86400;
            std::snprintf(line, sizeof line,
                          "<trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>%.1f</ele><time>2024-05-%02ldT%02ld:%02ld:%02ldZ</time></trkpt>\n",
                          47.0 + i * 1e-6, 8.0 + i * 1.3e-6, 400 + (i % 1000) * 0.1, 1 + i / 86400 % 28, s / 3600,
                          s / 60 % 60, s % 60);
            out << line;
        }
        out << "</trkseg></trk></gpx>\n";
    }
    const auto inputBytes = fs::file_size(gpx);

    const fs::path ours = folder / "calyxa.geojson";
    const auto calyxa = timeInChild([&] { Geo::write(Geo::read(gpx), OutputFormat::geojson, ours); });
    const double peer = timePeer("ogr2ogr -f GeoJSON '" + (folder / "ogr.geojson").string() + "' '" + gpx.string() +
                                 "' tracks 2>/dev/null");

    std::printf("GPX → GeoJSON, %ld track points (%.1f MB in)\n", points, static_cast<double>(inputBytes) / 1e6);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.1f× the input)\n", calyxa.seconds, calyxa.peakKiB / 1024.0,
                    calyxa.peakKiB * 1024.0 / static_cast<double>(inputBytes));
    if (peer < 0)
        std::printf("  ogr2ogr: not available\n");
    else
        std::printf("  ogr2ogr: %.3f s\n  ratio calyxa/ogr2ogr: %.2f\n", peer,
                    calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer);
    // With an error code the cleanup can't throw, so leftovers don't change the exit status.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return calyxa.seconds < 0 ? 1 : 0;
}
