// About 50 MB of variant calls to CSV against bcftools query over the same columns, and about 50 MB of
// chess games to JSON against pgn-extract (which also checks every move), each peer in the same run.
// Prints times, ratios and Calyxa's peak memory against the input size.
// Usage: calyxa-bench-records [megabytes]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Writes a VCF header and then whole records until the stream position reaches the requested size.
// The size is tested before each record, so the last line is never cut and the file overshoots by
// less than one record. The header counts towards the size. If the stream fails, tellp returns -1,
// which becomes the largest unsigned value and ends the loop.
void makeVCF(const fs::path& file, std::uintmax_t bytes) {
    std::ofstream out(file, std::ios::binary);
    out << "##fileformat=VCFv4.2\n##contig=<ID=1>\n##contig=<ID=2>\n"
           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
           "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
    static const char* bases[] = {"A", "C", "G", "T"};
    // REF and ALT are neighbours in the cycle of bases, so they always differ. For i = 5 the row
    // is chromosome 2, position 105, rs5, C to G, quality 35, DP=15 and AF=0.5.
    for (long i = 0; static_cast<std::uintmax_t>(out.tellp()) < bytes; ++i)
        out << (i % 2 + 1) << '\t' << i + 100 << "\trs" << i << '\t' << bases[i % 4] << '\t' << bases[(i + 1) % 4]
            << '\t' << 30 + i % 50 << "\tPASS\tDP=" << 10 + i % 90 << ";AF=0." << i % 10
            << "\tGT:DP\t0/1:" << i % 40 << "\t1/1:" << i % 30 << "\t0/0:" << i % 20 << '\n';
}

// Each game has the same twelve moves, so the file grows by the number of games and not by their
// length. The text mixes brace comments, a $1 annotation and castling, so a reader meets more than
// plain moves. The size is tested between games, which keeps the last one whole.
void makePGN(const fs::path& file, std::uintmax_t bytes) {
    std::ofstream out(file, std::ios::binary);
    for (long i = 0; static_cast<std::uintmax_t>(out.tellp()) < bytes; ++i)
        out << "[Event \"Club " << i << "\"]\n[Site \"Town\"]\n[Date \"2024.03.01\"]\n[Round \"" << i % 9
            << "\"]\n[White \"Player, A.\"]\n[Black \"Player, B.\"]\n[Result \"1/2-1/2\"]\n\n"
               "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 {the Morphy defence} 4. Ba4 Nf6 5. O-O Be7 6. Re1 b5\n"
               "7. Bb3 d6 8. c3 O-O 9. h3 Nb8 $1 10. d4 Nbd7 {Breyer}\n11. Nbd2 Bb7 12. Bc2 Re8 1/2-1/2\n\n";
}

} // namespace

int main(int argc, char** argv) {
    // The cast applies before the multiplication, so only whole megabytes of 1,000,000 bytes
    // count: 2.7 asks for 2,000,000 bytes.
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(argc > 1 ? std::atof(argv[1]) : 50.0) * 1'000'000;
    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-records-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    const fs::path vcf = folder / "calls.vcf";
    makeVCF(vcf, bytes);
    const Measure vcfOurs = timeInChild([&] { DataConverter::convert(vcf, OutputFormat::csv, folder / "calls.csv"); });
    // The single quotes keep the shell away from the format, so bcftools itself expands the
    // percent fields and the \t escapes. The square brackets repeat their part for each sample.
    const Measure vcfPeer = measurePeer(
        "bcftools query -H -f '%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL\\t%FILTER\\t%INFO\\t[%GT:%DP\\t]\\n' '" +
        vcf.string() + "' > '" + (folder / "bcftools.tsv").string() + "' 2>/dev/null");
    report("Variant calls → CSV", "bcftools", vcfOurs, vcfPeer, fs::file_size(vcf));

    const fs::path pgn = folder / "games.pgn";
    makePGN(pgn, bytes);
    const Measure pgnOurs = timeInChild([&] { DataConverter::convert(pgn, OutputFormat::json, folder / "games.json"); });
    const Measure pgnPeer = measurePeer("/usr/games/pgn-extract -s -o '" + (folder / "checked.pgn").string() + "' '" +
                                        pgn.string() + "' 2>/dev/null");
    report("Chess games → JSON", "pgn-extract", pgnOurs, pgnPeer, fs::file_size(pgn));

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // A negative time marks a failure. Only Calyxa's two conversions decide the exit status, so a
    // missing peer doesn't fail the run.
    return vcfOurs.seconds < 0 || pgnOurs.seconds < 0 ? 1 : 0;
}
