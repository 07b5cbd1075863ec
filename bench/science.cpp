// About 50 MB of N-Triples to CSV against rapper reading and writing the same statements, and a
// 1,000,000-row SQLite table to CSV against sqlite3's own CSV output of that table (Calyxa runs sqlite3
// itself), each peer in the same run; the database case takes turns with its peer for the given
// rounds and prints medians. Prints times, ratios and Calyxa's peak memory against the input size.
// Usage: calyxa-bench-science [megabytes] [rows] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Records/Database.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Gives each item three statements that cover the kinds of object: text with a language tag, an
// IRI and a typed literal. The size is tested only between items, so every item is complete and
// the file can pass the requested size by up to one group of three.
void makeNTriples(const fs::path& file, std::uintmax_t bytes) {
    std::ofstream out(file, std::ios::binary);
    for (long i = 0; static_cast<std::uintmax_t>(out.tellp()) < bytes; ++i) {
        out << "<http://example.org/item/" << i << "> <http://purl.org/dc/terms/title> \"Item number " << i
            << "\"@en .\n";
        out << "<http://example.org/item/" << i << "> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> "
            << "<http://example.org/Thing> .\n";
        // The price repeats every 1,000 items: item 1234 gets "234.5".
        out << "<http://example.org/item/" << i << "> <http://example.org/price> \"" << i % 1000
            << ".5\"^^<http://www.w3.org/2001/XMLSchema#decimal> .\n";
    }
}

// Takes its own copy, so sorting leaves the caller's vector in round order. An even count averages
// the two middle values, so 1, 2, 4, 10 gives 3; an empty list gives -1.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? -1 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(argc > 1 ? std::atof(argv[1]) : 50.0) * 1'000'000;
    const long rows = argc > 2 ? std::atol(argv[2]) : 1'000'000;
    // At least one round runs, even when the argument is zero, negative or not a number.
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-science-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    const fs::path nt = folder / "statements.nt";
    makeNTriples(nt, bytes);
    const Measure ntOurs = timeInChild([&] { DataConverter::convert(nt, OutputFormat::csv, folder / "statements.csv"); });
    const Measure ntPeer = measurePeer("rapper -q -i ntriples -o ntriples '" + nt.string() + "' > '" +
                                       (folder / "rapper.nt").string() + "' 2>/dev/null");
    report("N-Triples → CSV", "rapper", ntOurs, ntPeer, fs::file_size(nt));

    const fs::path db = folder / "shop.db";
    // The recursive query counts up from 1 and stops adding once i reaches the row count, so 3
    // rows get the ids 1, 2 and 3. The whole statement sits in single quotes for the shell, so the
    // text constant uses double quotes, which SQLite takes as a string when no column has that
    // name.
    const std::string make = "/usr/bin/sqlite3 '" + db.string() +
                             "' 'CREATE TABLE items AS WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                             "WHERE i < " +
                             std::to_string(rows) +
                             ") SELECT i AS id, \"name \" || i AS name, i * 0.25 AS price, i % 7 AS qty FROM c;'";
    // Making the table doubles as the test for sqlite3: if this command fails, there is neither an
    // input nor a peer, and the case is skipped.
    if (timePeer(make) < 0) {
        std::printf("SQLite table → CSV: sqlite3 not available\n");
    } else {
        // These lists grow together, once per round in which both sides succeeded, so the same
        // index means the same round in all of them.
        std::vector<double> ours, peers, ratios, oursCPU, peerCPU, oursMB, peerMB;
        // Taking turns spreads a slow spell of the machine over both programs instead of charging
        // it to one.
        for (int round = 0; round < rounds; ++round) {
            const fs::path target = folder / "items.csv";
            std::error_code ignored;
            // Each round starts without the CSV of the round before. The first round has nothing
            // to remove, which isn't an error.
            fs::remove(target, ignored);
            const Measure dbOurs = timeInChild([&] {
                ConversionContext context;
                context.job = std::make_shared<BakeJob>();
                context.work = folder;
                // The export takes ranges of tables and targets, here one of each. They point at
                // these locals, which must stay alive until the call returns.
                const std::int64_t first = 1;
                Database::exportTables(SourceInfo(db), {&first, 1}, {&target, 1}, OutputFormat::csv, context);
            });
            const Measure dbPeer = measurePeer("/usr/bin/sqlite3 -csv -header '" + db.string() +
                                               "' 'SELECT * FROM items;' > '" + (folder / "sqlite3.csv").string() +
                                               "'");
            // The failed pair is reported and not recorded. Rounds finished before it still count
            // in the medians below, which print how many rounds they cover.
            if (dbOurs.seconds < 0 || dbPeer.seconds < 0) {
                report("SQLite table → CSV", "sqlite3", dbOurs, dbPeer, fs::file_size(db));
                break;
            }
            ours.push_back(dbOurs.seconds);
            peers.push_back(dbPeer.seconds);
            // The time ratio is taken within each round and its median printed, which can differ
            // from the ratio of the two medians. Times of 2, 3, 4 against 1, 3, 2 give ratios 2,
            // 1, 2 and so a median of 2, while the medians alone give 3 / 2 = 1.5.
            ratios.push_back(dbOurs.seconds / dbPeer.seconds);
            oursCPU.push_back(dbOurs.cpuSeconds);
            peerCPU.push_back(dbPeer.cpuSeconds);
            oursMB.push_back(dbOurs.peakKiB / 1024.0);
            peerMB.push_back(dbPeer.peakKiB / 1024.0);
        }
        // Empty when the first round already failed; there would be no medians to print then. The
        // CPU and memory ratios below are ratios of medians, unlike the paired time ratio.
        if (!ours.empty())
            std::printf("SQLite table → CSV (%.1f MB in, %d rounds, medians)\n"
                        "  calyxa: %.3f s, CPU %.3f s, peak %.1f MB\n"
                        "  sqlite3 -csv: %.3f s, CPU %.3f s, peak %.1f MB\n"
                        "  ratio calyxa/sqlite3: time %.2f (paired), CPU %.2f, memory %.2f\n",
                        fs::file_size(db) / 1e6, static_cast<int>(ours.size()), median(ours), median(oursCPU),
                        median(oursMB), median(peers), median(peerCPU), median(peerMB), median(ratios),
                        median(oursCPU) / median(peerCPU), median(oursMB) / median(peerMB));
    }

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return ntOurs.seconds < 0 ? 1 : 0;
}
