// Statistics files to CSV against their peers in the same run: a 1,000,000-row Stata file made by
// pandas against pandas read_stata(...).to_csv(...), and SPSS files made by PSPP (uncompressed and
// compressed) against pspp-convert. Prints both times, the ratio and both peak memories.
// Usage: calyxa-bench-statistics [rows] [spss]   (spss: the SPSS files only)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>

#include "BenchSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

void report(const char* what, const fs::path& input, Measure calyxa, const char* peerName, Measure peer) {
    std::printf("%s (%.1f MB in)\n", what, static_cast<double>(fs::file_size(input)) / 1e6);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB\n", calyxa.seconds, calyxa.peakKiB / 1024.0);
    if (peer.seconds < 0) {
        std::printf("  %s: not available\n", peerName);
        return;
    }
    std::printf("  %s: %.3f s, peak %.1f MB\n", peerName, peer.seconds, peer.peakKiB / 1024.0);
    if (calyxa.seconds >= 0)
        std::printf("  ratio calyxa/peer: time %.2f, memory %.2f\n", calyxa.seconds / peer.seconds,
                    static_cast<double>(calyxa.peakKiB) / static_cast<double>(peer.peakKiB));
}

Measure toCSV(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    return timeInChild([&] { DataConverter::convert(from, OutputFormat::csv, to); });
}

} // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const bool spssOnly = argc > 2 && std::string(argv[2]) == "spss";
    const fs::path folder =
        fs::temp_directory_path() / ("calyxa-bench-statistics-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path dta = folder / "rows.dta", sav = folder / "rows.sav", out = folder / "out.csv";
    const std::string py = "/usr/bin/python3 -c ";
    const std::string rowText = std::to_string(rows);

    if (!spssOnly) {
        // Six columns: integers of three widths, a float, a double and a short string.
        if (timePeer(py +
                     "'import sys, numpy as np, pandas as pd; n = int(sys.argv[2]); r = np.arange(n); "
                     "pd.DataFrame({\"id\": r.astype(np.int32), \"group\": (r % 100).astype(np.int8), "
                     "\"code\": (r % 30000).astype(np.int16), \"ratio\": (r / 7).astype(np.float32), "
                     "\"score\": r * 0.001, \"city\": np.where(r % 2 == 0, \"Zurich\", \"Basel\")})"
                     ".to_stata(sys.argv[1], write_index=False, version=118)' '" +
                     dta.string() + "' " + rowText) < 0) {
            std::fprintf(stderr, "pandas couldn't make the Stata file\n");
            return 1;
        }
        report(
            "Stata → CSV", dta, toCSV(dta, out), "pandas read_stata + to_csv",
            measurePeer(
                py +
                "'import sys, pandas as pd; pd.read_stata(sys.argv[1]).to_csv(sys.argv[2], index=False)' '" +
                dta.string() + "' '" + (folder / "peer.csv").string() + "'"));
    }

    // PSPP writes the SPSS files from a CSV of the same shape, uncompressed and in bytecode compression.
    const fs::path csv = folder / "rows.csv", syntax = folder / "make.sps", packed = folder / "packed.sav";
    {
        std::ofstream c(csv);
        for (long i = 0; i < rows; ++i)
            c << i << ',' << i % 100 << ',' << i % 30000 << ',' << i / 7.0 << ',' << i * 0.001 << ','
              << (i % 2 ? "Basel" : "Zurich") << '\n';
        std::ofstream s(syntax);
        s << "DATA LIST LIST (\",\") FILE=\"" << csv.string()
          << "\" /id group code ratio score (F12.4) city (A8).\nSAVE OUTFILE=\"" << sav.string()
          << "\" /UNCOMPRESSED.\nSAVE OUTFILE=\"" << packed.string() << "\" /COMPRESSED.\n";
    }
    if (timePeer("pspp -b '" + syntax.string() + "' > /dev/null") < 0) {
        std::printf("SPSS → CSV: pspp not available\n");
    } else {
        for (const auto& [what, file] :
             {std::pair{"SPSS → CSV", sav}, std::pair{"SPSS (compressed) → CSV", packed}})
            report(
                what, file, toCSV(file, out), "pspp-convert",
                measurePeer("pspp-convert '" + file.string() + "' '" + (folder / "peer.csv").string() + "'"));
    }
    fs::remove_all(folder);
    return 0;
}
