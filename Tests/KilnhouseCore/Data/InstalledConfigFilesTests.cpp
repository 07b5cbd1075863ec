// The TOML and YAML files that this machine's packages install, converted to JSON as a user would
// convert them and compared with what python3-tomli and python3-yaml read from the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "TestSupport.h"

namespace InstalledConfigFilesTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

namespace {

// Reads the manifest (source, our JSON file or "!" and our failure sentence, tab-separated) until it
// has compared the number of files asked for, and prints one verdict per source: "equal", "known KIND", "skipped WHY" or "differs at WHERE: PEER / OURS".
//
// Known differences, all from YAML 1.1 (PyYAML) versus the YAML 1.2 core schema we read:
//   bool-word   on/off/yes/no/y/n are booleans to PyYAML, strings to us
//   base-60     1:20 and 0755 style numbers are integers to PyYAML, strings to us
//   timestamp   dates and times are date objects to PyYAML, strings to us (compared by reading ours back)
//   float-form  1e3 and 1_000.5 forms PyYAML leaves as text that YAML 1.2 reads as numbers
//   special     .inf and .nan stay text for us
//   refused     anchors, aliases and tags, which we refuse with a sentence
const char* const compareScript = R"PY(
import datetime, json, math, re, sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
import yaml
Loader = getattr(yaml, 'CSafeLoader', yaml.SafeLoader)

class Known(Exception):
    pass

BOOL_WORDS = {'y', 'yes', 'n', 'no', 'on', 'off'}

def text(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if v is None: return 'null'
    return str(v)

def peer_scalar_matches(p, o, toml):
    # Our JSON gives Python numbers for our number texts; compare by value.
    if isinstance(p, bool) or isinstance(o, bool):
        if isinstance(p, bool) and isinstance(o, str) and o.lower() in BOOL_WORDS and not toml:
            raise Known('bool-word')
        return type(p) is type(o) and p == o
    if isinstance(p, (int, float)) and isinstance(o, (int, float)):
        if isinstance(p, float) and math.isnan(p): return isinstance(o, float) and math.isnan(o)
        return p == o
    if isinstance(p, (datetime.date, datetime.time)) and isinstance(o, str):
        again = tomllib.loads('x = ' + o)['x'] if toml else yaml.load(o, Loader=Loader)
        if again != p: return False
        if toml: return True
        raise Known('timestamp')
    if not toml and isinstance(p, int) and isinstance(o, str) and re.fullmatch(r'[-+]?(0[0-7_]+|[0-9][0-9_]*(:[0-5]?[0-9])+|0b[01_]+|0x[0-9a-fA-F_]+)', o):
        raise Known('base-60')
    if not toml and isinstance(p, float) and isinstance(o, str) and re.fullmatch(r'[-+]?\.(inf|Inf|INF|nan|NaN|NAN)|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*', o):
        raise Known('special')
    if not toml and isinstance(p, str) and isinstance(o, (int, float)) and not isinstance(o, bool):
        raise Known('float-form')
    return type(p) is type(o) and p == o

def compare(p, o, where, toml):
    if isinstance(p, dict):
        if not isinstance(o, dict): return shown(where, p, o)
        pk, ok = list(p.keys()), list(o.keys())
        if len(pk) != len(ok): return shown(where, pk, ok)
        for a, b in zip(pk, ok):
            if text(a) != b:
                if not (isinstance(a, bool) and b.lower() in BOOL_WORDS): return shown(where, a, b)
                raise Known('bool-word')
            found = compare(p[a], o[b], where + '.' + b, toml)
            if found: return found
        return None
    if isinstance(p, list):
        if not isinstance(o, list) or len(p) != len(o): return shown(where, p, o)
        for i, (a, b) in enumerate(zip(p, o)):
            found = compare(a, b, '%s[%d]' % (where, i), toml)
            if found: return found
        return None
    return None if peer_scalar_matches(p, o, toml) else shown(where, p, o)

def shown(where, p, o):
    return '%s: %s / %s' % (where, repr(p)[:100], repr(o)[:100])

def peer(source):
    with open(source, 'rb') as f:
        data = f.read()
    if source.endswith('.toml'):
        return tomllib.loads(data.decode('utf-8'))
    return yaml.load(data, Loader=Loader)

wanted, compared = int(sys.argv[2]), 0
for line in open(sys.argv[1], encoding='utf-8'):
    if compared == wanted: break
    source, ours = line.rstrip('\n').split('\t', 1)
    toml = source.endswith('.toml')
    try:
        expected = peer(source)
    except Exception as error:
        print('skipped peer can\'t read it:', type(error).__name__, '|', source); continue
    compared += 1
    if ours.startswith('!'):
        # Both are our reader's rules: no anchors or tags, and no line that starts with a tab, even
        # inside a flow collection where the peer takes tabs as blanks.
        if 'anchors, aliases and tags' in ours or 'indents with tabs' in ours:
            print('known refused |', source)
        else:
            print('differs we refuse it:', ours[1:], '|', source)
        continue
    with open(ours, encoding='utf-8') as f:
        got = json.load(f)
    try:
        where = compare(expected, got, '$', toml)
    except Known as known:
        print('known', known.args[0], '|', source); continue
    if where is None:
        print('equal |', source)
    else:
        print('differs at', where, '|', source)
)PY";

bool hasPeers() {
    return TestSupport::run({"/usr/bin/python3", "-c", "import yaml\ntry:\n import tomllib\nexcept ImportError:\n import tomli"});
}

// Every TOML and YAML file under 200 KB below the folders, in a fixed shuffled order so that no one
// package's folder fills the sample; at most `limit` of each kind.
std::vector<fs::path> installedFiles(std::size_t limit) {
    std::vector<fs::path> toml, yaml;
    for (const char* top : {"/usr/share", "/usr/lib"}) {
        std::error_code error;
        fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error), end;
        for (; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            const std::string ext = path.extension().string();
            if (ext != ".toml" && ext != ".yaml" && ext != ".yml")
                continue;
            std::error_code ignored;
            if (!it->is_regular_file(ignored) || it->is_symlink(ignored))
                continue;
            const auto size = it->file_size(ignored);
            if (ignored || size == 0 || size > 200 * 1024)
                continue;
            (ext == ".toml" ? toml : yaml).push_back(path);
        }
    }
    std::vector<fs::path> picked;
    std::mt19937 order(13);
    for (std::vector<fs::path>* files : {&toml, &yaml}) {
        std::sort(files->begin(), files->end());
        std::shuffle(files->begin(), files->end(), order);
        files->resize(std::min(limit, files->size()));
        picked.insert(picked.end(), files->begin(), files->end());
    }
    return picked;
}

} // namespace

TEST(InstalledConfigFiles, ConvertToTheValuesThePeersRead) {
    if (!hasPeers())
        GTEST_SKIP() << "python3-yaml or python3-tomli is not installed";
    // Many installed YAML files use tags that neither reader takes, so more are converted than the
    // peers are asked to compare.
    const std::vector<fs::path> files = installedFiles(1200);
    if (files.empty())
        GTEST_SKIP() << "no TOML or YAML files are installed";

    const TestSupport::TemporaryFolder folder;
    std::ostringstream manifest;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path out = folder / (std::to_string(i) + ".json");
        std::string ours = out.string();
        try {
            DataConverter::convert(files[i], OutputFormat::json, out);
        } catch (const BakeError& error) {
            ours = "!" + error.errorDescription();
        } catch (const std::exception& error) {
            ours = std::string("!") + error.what();
        }
        for (char& c : ours)
            if (c == '\t' || c == '\n')
                c = ' ';
        manifest << files[i].string() << '\t' << ours << '\n';
    }
    const fs::path list = folder.write("manifest.tsv", manifest.str());
    const TestSupport::Outcome outcome = TestSupport::capture({"/usr/bin/python3", "-c", compareScript, list.string(), "300"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    std::map<std::string, int> tally;
    std::istringstream verdicts(outcome.out);
    for (std::string line; std::getline(verdicts, line);) {
        const std::string kind = line.substr(0, line.find(" |"));
        if (line.starts_with("differs"))
            ADD_FAILURE() << line;
        ++tally[kind.starts_with("differs") ? "differs" : kind.starts_with("skipped") ? "skipped" : kind];
    }
    std::string summary;
    for (const auto& [kind, count] : tally)
        summary += " " + kind + ": " + std::to_string(count) + ";";
    std::cout << "installed files compared with the peers:" << summary << '\n';
    EXPECT_GT(tally["equal"], 0) << outcome.out;
}

} // namespace InstalledConfigFilesTestsFile
