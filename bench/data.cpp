// Data conversions on generated inputs of about 50 MB, each against a peer tool in the same run.
// Prints each side's time and peak memory, and the ratio of the times.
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
    Measure peer = measurePeer(
        py +
        "'import json,yaml,sys; yaml.dump(json.load(open(sys.argv[1])), open(sys.argv[2], \"w\"), "
        "Dumper=yaml.CDumper, allow_unicode=True)' '" +
        json.string() + "' '" + (folder / "peer.yaml").string() + "'");
    report("JSON → YAML", "PyYAML (C dumper)", calyxa, peer, fs::file_size(json));

    calyxa = timeInChild([&] { convert(yaml, out, OutputFormat::json); });
    peer = measurePeer(py +
                       "'import json,yaml,sys; json.dump(yaml.load(open(sys.argv[1]), Loader=yaml.CLoader), "
                       "open(sys.argv[2], \"w\"))' '" +
                       yaml.string() + "' '" + (folder / "peer.json").string() + "'");
    report("YAML → JSON", "PyYAML (C loader)", calyxa, peer, fs::file_size(yaml));

    calyxa = timeInChild([&] { convert(csv, out, OutputFormat::json); });
    peer = measurePeer("mlr --icsv --ojson cat '" + csv.string() + "' > '" + (folder / "peer.json").string() +
                       "'");
    report("CSV → JSON", "miller", calyxa, peer, fs::file_size(csv));

    calyxa = timeInChild([&] { convert(json, out, OutputFormat::json); });
    peer = measurePeer("jq . '" + json.string() + "' > '" + (folder / "peer.json").string() + "'");
    report("JSON → JSON (pretty)", "jq", calyxa, peer, fs::file_size(json));

    fs::remove_all(folder);
    return 0;
}
