// Data conversions on generated inputs of about 50 MB, each against a peer tool in the same run.
// Prints both times, the ratio and Calyxa's peak memory for each.
// Usage: calyxa-bench-data [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

void report(const char* what, std::uintmax_t inputBytes, BenchSupport::Measure calyxa, const char* peerName,
            double peer) {
    std::printf("%s (%.1f MB in)\n", what, static_cast<double>(inputBytes) / 1e6);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.1f× the input)\n", calyxa.seconds, calyxa.peakKiB / 1024.0,
                    calyxa.peakKiB * 1024.0 / static_cast<double>(inputBytes));
    if (peer < 0)
        std::printf("  %s: not available\n", peerName);
    else
        std::printf("  %s: %.3f s\n  ratio calyxa/peer: %.2f\n", peerName, peer,
                    calyxa.seconds < 0 ? 0.0 : calyxa.seconds / peer);
}

void convert(const fs::path& from, const fs::path& to, OutputFormat format) {
    fs::remove(to);
    DataConverter::convert(from, format, to);
}

} // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 50;
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-data-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path json = folder / "records.json", yaml = folder / "records.yaml", csv = folder / "records.csv";
    {
        std::ofstream j(json), c(csv);
        c << "id,name,score,active,city\n";
        j << "[\n";
        const auto target = static_cast<std::uintmax_t>(megabytes * 1e6);
        for (long i = 0;; ++i) {
            const std::string name = "person " + std::to_string(i * 7919 % 100003);
            if (i)
                j << ",\n";
            j << "  {\"id\": " << i << ", \"name\": \"" << name << "\", \"score\": " << (i % 1000) / 10.0
              << ", \"active\": " << (i % 3 ? "true" : "false") << ", \"tags\": [\"a\", \"b" << i % 17
              << "\"], \"city\": \"Zürich\"}";
            c << i << "," << name << "," << (i % 1000) / 10.0 << "," << (i % 3 ? "true" : "false") << ",Zürich\n";
            if (static_cast<std::uintmax_t>(j.tellp()) > target)
                break;
        }
        j << "\n]\n";
    }
    // The YAML input is Calyxa's own output of the JSON, so both sides read the same document. Made in
    // a child, so the memory it took doesn't stay with this process and count in every child's peak.
    if (timeInChild([&] { convert(json, yaml, OutputFormat::yaml); }).seconds < 0)
        return 1;

    const std::string py = "/usr/bin/python3 -c ";
    const fs::path out = folder / "out";

    auto calyxa = timeInChild([&] { convert(json, out, OutputFormat::yaml); });
    double peer = timePeer(py + "'import json,yaml,sys; yaml.dump(json.load(open(sys.argv[1])), open(sys.argv[2], \"w\"), "
                                "Dumper=yaml.CDumper, allow_unicode=True)' '" + json.string() + "' '" +
                           (folder / "peer.yaml").string() + "'");
    report("JSON → YAML", fs::file_size(json), calyxa, "PyYAML (C dumper)", peer);

    calyxa = timeInChild([&] { convert(yaml, out, OutputFormat::json); });
    peer = timePeer(py + "'import json,yaml,sys; json.dump(yaml.load(open(sys.argv[1]), Loader=yaml.CLoader), "
                         "open(sys.argv[2], \"w\"))' '" + yaml.string() + "' '" + (folder / "peer.json").string() + "'");
    report("YAML → JSON", fs::file_size(yaml), calyxa, "PyYAML (C loader)", peer);

    calyxa = timeInChild([&] { convert(csv, out, OutputFormat::json); });
    peer = timePeer("mlr --icsv --ojson cat '" + csv.string() + "' > '" + (folder / "peer.json").string() + "'");
    report("CSV → JSON", fs::file_size(csv), calyxa, "miller", peer);

    calyxa = timeInChild([&] { convert(json, out, OutputFormat::json); });
    peer = timePeer("jq . '" + json.string() + "' > '" + (folder / "peer.json").string() + "'");
    report("JSON → JSON (pretty)", fs::file_size(json), calyxa, "jq", peer);

    fs::remove_all(folder);
    return 0;
}
