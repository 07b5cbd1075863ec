// The statistics and science readers against the peers that write and read the same files:
// pandas, SciPy, Biopython, PSPP and the Avro library, each run as the Debian package installs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Contributed/ScienceRecordReader.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"
#include "Platform/Text.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace StatsPeersTestsFile {

using namespace KilnhouseCore;
using RecordTestSupport::failure;
namespace fs = std::filesystem;

namespace {

// The JSON a Python script prints; none when Python or a module it needs is missing.
std::optional<DataValue> python(const std::string& script, const std::vector<std::string>& arguments = {}) {
    // Python puts "-c" itself in sys.argv[0], so the first of these arguments is sys.argv[1],
    // which is where the scripts below start reading.
    std::vector<std::string> command{"/usr/bin/python3", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto outcome = TestSupport::capture(command);
    // Only a missing module gives a quiet none, which lets the caller skip. Any other non-zero
    // exit also records a test failure with the script's stderr, and that failure stands even when
    // the caller skips afterwards.
    if (outcome.status != 0) {
        if (outcome.err.find("ModuleNotFoundError") == std::string::npos)
            ADD_FAILURE() << outcome.err;
        return std::nullopt;
    }
    // What the script prints has to be one JSON document and nothing else. Scripts therefore turn
    // NaN into None first, because Python would otherwise print the word NaN, which standard JSON
    // doesn't have.
    return JSONText(outcome.out).parse();
}

// Numbers compare by value (a single-precision peer value may also match at float width); texts,
// nulls and the shape exactly.
bool same(const DataValue& ours, const DataValue& theirs, std::string& where) {
    // Two numbers are settled here, before the kinds are compared, so an integer 3 equals a 3.0
    // from Python.
    if (ours.isNumber() && theirs.isNumber()) {
        // The float comparison is for stored single-precision values: Python widens 0.1 to
        // 0.10000000149011612, while a reader may give the short 0.1, and both round to the same
        // float. It holds for every number, so differences below float precision pass too:
        // 16777217 matches 16777216.
        const double a = *NumberText::strtodValue(ours.text()), b = *NumberText::strtodValue(theirs.text());
        if (a == b || static_cast<float>(a) == static_cast<float>(b))
            return true;
        where = std::string(ours.text()) + " != " + std::string(theirs.text());
        return false;
    }
    // A null against a text or a number stops here, so a missing value never passes as an empty
    // string or a zero.
    if (ours.kind() != theirs.kind()) {
        where = JSONText::write(ours) + " vs " + JSONText::write(theirs);
        return false;
    }
    if (ours.isArray()) {
        // The sizes have to match before the loop, which indexes both arrays with one counter.
        if (ours.items().size() != theirs.items().size()) {
            where = "sizes " + std::to_string(ours.items().size()) + " vs " +
                    std::to_string(theirs.items().size());
            return false;
        }
        // The path in where is built from the inside out as the recursion returns. A wrong value
        // under key d in the third row starts as "1.5 != 2.5", becomes "d: 1.5 != 2.5" in the
        // object and "[2] d: 1.5 != 2.5" here.
        for (std::size_t i = 0; i < ours.items().size(); ++i)
            if (!same(ours.items()[i], theirs.items()[i], where)) {
                where = "[" + std::to_string(i) + "] " + where;
                return false;
            }
        return true;
    }
    if (ours.isObject()) {
        if (ours.members().size() != theirs.members().size()) {
            where = JSONText::write(ours) + " vs " + JSONText::write(theirs);
            return false;
        }
        // Members are compared by position, so their order counts: a, b against b, a fails on the
        // first key. The Python scripts must therefore build their dictionaries in the order in
        // which the reader emits its keys.
        for (std::size_t i = 0; i < ours.members().size(); ++i) {
            if (ours.members()[i].first.view() != theirs.members()[i].first.view()) {
                where = "key " + ours.members()[i].first.str() + " vs " + theirs.members()[i].first.str();
                return false;
            }
            if (!same(ours.members()[i].second, theirs.members()[i].second, where)) {
                where = ours.members()[i].first.str() + ": " + where;
                return false;
            }
        }
        return true;
    }
    // What is left are scalars of one kind, such as texts, which must be equal without any
    // tolerance.
    if (!(ours == theirs)) {
        where = JSONText::write(ours) + " vs " + JSONText::write(theirs);
        return false;
    }
    return true;
}

std::string bytesOf(const fs::path& path) {
    return TestSupport::readFile(path);
}

// The buffer has a name because the span only borrows it, and it has to live until read returns.
// An error thrown by the reader passes straight through, which the refusal tests rely on when they
// wrap this call in failure.
DataValue readStats(const fs::path& path) {
    const std::string bytes = bytesOf(path);
    return *StatsData::read(path, RecordTestSupport::span(bytes));
}

// A macro and not a function, so that a failure is reported at the line of the test that used it.
// The do-while makes it one statement, which keeps it usable as the body of an if or a for without
// braces. The arguments must not mention a variable called where, since the local one would hide
// it.
#define EXPECT_SAME(ours, theirs, label)                                                                     \
    do {                                                                                                     \
        std::string where;                                                                                   \
        EXPECT_TRUE(same(ours, theirs, where)) << (label) << ": " << where;                                  \
    } while (false)

// ---- FASTA and FASTQ: Biopython over the EMBOSS test files ----

// Every path's rows as Biopython reads them, keyed by path; null for a file it refuses.
const char* biopython = R"(
import json, sys
from Bio import SeqIO
out = {}
for path in sys.argv[1:]:
    kind = "fastq" if path.endswith(".fastq") else "fasta"
    rows = []
    try:
        for record in SeqIO.parse(path, kind):
            title = record.description
            rest = title[len(record.id) + 1:] if len(title) > len(record.id) else ""
            quality = None
            if kind == "fastq":
                quality = "".join(chr(q + 33) for q in record.letter_annotations["phred_quality"])
            rows.append({"id": record.id, "description": rest, "sequence": str(record.seq), "quality": quality})
    except ValueError:
        rows = None
    out[path] = rows
print(json.dumps(out))
)";

// Biopython's description is the whole title line, so the script cuts off the identifier and the
// space after it: "seq1 a b" gives id "seq1" and description "a b". Its quality scores are numbers
// and go back to FASTQ characters as score plus 33, so 40 becomes "I". FASTA rows carry a null
// quality.
TEST(SequencePeers, EMBOSSFilesEqualBiopython) {
    const fs::path data = "/usr/share/EMBOSS/test/data";
    if (!fs::exists(data))
        GTEST_SKIP() << "emboss-test is not installed";
    std::vector<std::string> paths;
    // Names that aren't in the folder are passed over, so the test works with whatever part of
    // this list the package holds.
    for (const char* name : {"dna.fasta", "globins.fasta", "hba.fa", "ops.fasta", "ecoli6s.fasta",
                             "dnagap.fasta", "illumina_adapter_primer.fa", "ambigprot.fasta"})
        if (fs::exists(data / name))
            paths.push_back((data / name).string());
    // All FASTQ files of the folder join the comparison except intall.fastq, which has to be
    // refused and is checked at the end.
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().extension() == ".fastq" && entry.path().filename() != "intall.fastq")
            paths.push_back(entry.path().string());
    // One Python run covers all paths, so the interpreter and Biopython load once. The path
    // strings double as the keys of the result.
    const auto theirs = python(biopython, paths);
    if (!theirs)
        GTEST_SKIP() << "Biopython is missing";
    for (const std::string& path : paths) {
        // A path without an entry is a fault of the script and stops the test. An entry that is
        // null means that Biopython raised a ValueError for the file.
        const DataValue* rows = theirs->find(path);
        ASSERT_TRUE(rows) << path;
        if (rows->isNull())
            continue; // Biopython refuses it too
        EXPECT_SAME(ScienceRecordReader::read(path, nullptr), *rows, path);
    }
    EXPECT_EQ(failure([&] { ScienceRecordReader::read(data / "noid.fa", nullptr); }),
              "A sequence has an empty or oversized identifier.");
    // Here "no failure" stands for a read that threw nothing. The check only asks that the file is
    // refused and leaves the wording open.
    EXPECT_NE(failure([&] { ScienceRecordReader::read(data / "intall.fastq", nullptr); }), "no failure");
}

// ---- MAT: SciPy's loadmat over its own test files and savemat output ----

// Every path's rows as loadmat reads them, keyed by path.
const char* loadmat = R"(
import json, sys
import numpy as np, scipy.io
out = {}
for path in sys.argv[1:]:
    rows = []
    for name, value in scipy.io.loadmat(path, chars_as_strings=True).items():
        if name.startswith("__"):
            continue
        if value.dtype.kind == "U":
            for r, text in enumerate(value):
                rows.append({"variable": name, "row": r + 1, "column": None, "value": str(text)})
            continue
        for c in range(value.shape[1]):
            for r in range(value.shape[0]):
                x = value[r, c]
                rows.append({"variable": name, "row": r + 1, "column": c + 1,
                             "value": float(x) if value.dtype.kind == "f" else int(x)})
    out[path] = rows
print(json.dumps(out))
)";

// Both outcomes are covered: files that must give the same rows as loadmat, and files that must be
// refused with a fixed sentence. The sentences are compared in full, so rewording one in the
// reader means changing it here.
TEST(MATPeers, SciPyFilesEqualLoadmatOrAreRefused) {
    const fs::path data = "/usr/lib/python3/dist-packages/scipy/io/matlab/tests/data";
    if (!fs::exists(data))
        GTEST_SKIP() << "python3-scipy is not installed";
    const std::string compressed =
        "Compressed MATLAB elements aren't supported. Save with '-v6' or disable compression first.";
    const std::string unsupported =
        "MATLAB complex, sparse, logical, cell and object arrays aren't supported.";
    // An empty sentence marks a file that must be read. Otherwise it is the exact error expected
    // for that file.
    const std::vector<std::pair<const char*, std::string>> files{
        {"testdouble_6.5.1_GLNX86.mat", ""},
        {"testmatrix_6.5.1_GLNX86.mat", ""},
        {"testminus_6.5.1_GLNX86.mat", ""},
        {"testonechar_6.5.1_GLNX86.mat", ""},
        {"big_endian.mat", compressed},
        {"testmulti_7.1_GLNX86.mat", compressed},
        {"testdouble_7.1_GLNX86.mat", compressed},
        {"testmatrix_7.4_GLNX86.mat", compressed},
        {"testcomplex_6.5.1_GLNX86.mat", unsupported},
        {"testsparse_6.5.1_GLNX86.mat", unsupported},
        {"testcell_6.5.1_GLNX86.mat", unsupported},
        {"test3dmatrix_6.5.1_GLNX86.mat", "MATLAB exports currently support two-dimensional matrices only."}};
    std::vector<std::string> equal;
    for (const auto& [name, sentence] : files) {
        const fs::path path = data / name;
        // Refusals are checked on the spot, while readable files are gathered so that a single
        // Python run can load them all.
        if (sentence.empty())
            equal.push_back(path.string());
        else
            EXPECT_EQ(failure([&] { ScienceRecordReader::read(path, nullptr); }), sentence) << name;
    }
    // This asserts where other tests skip: the data folder lies inside the SciPy package, so once
    // it exists a missing module isn't an expected outcome.
    const auto theirs = python(loadmat, equal);
    ASSERT_TRUE(theirs);
    for (const std::string& path : equal)
        EXPECT_SAME(ScienceRecordReader::read(path, nullptr), *theirs->find(path), path);
}

// Numeric rows run down the columns, as MATLAB stores them: "i" gives 1, 3, -2, 4 with row and
// column counted from 1. The text array "t" gives one row per string with a null column. The value
// 4000000000 doesn't fit a signed 32-bit integer and would come out as -294967296 if "u" were read
// as one.
TEST(MATPeers, SavematOutputEqualsLoadmat) {
    TestSupport::TemporaryFolder folder;
    const fs::path path = folder.path() / "saved.mat";
    // The file is the real product of this script. It prints "1" only because python() parses the
    // output as JSON. savemat doesn't compress unless asked to, so the refusal of compressed
    // elements doesn't come into play.
    const auto made = python(R"(
import sys, numpy as np, scipy.io
scipy.io.savemat(sys.argv[1], {"m": np.array([[1.5, -2.0, 3.0], [4.0, 5.25, 1e-5]]), "s": np.float32([[0.1, 2.5e20]]),
                               "i": np.int16([[1, -2], [3, 4]]), "u": np.uint32([[4000000000]]),
                               "t": np.array(["abc", "xyz"])})
print("1")
)",
                             {path.string()});
    if (!made)
        GTEST_SKIP() << "SciPy is missing";
    // The expected rows come from loading the file again and not from the arrays above, so type or
    // shape changes made by savemat count for both sides alike.
    const auto theirs = python(loadmat, {path.string()});
    ASSERT_TRUE(theirs);
    EXPECT_SAME(ScienceRecordReader::read(path, nullptr), *theirs->find(path.string()), "savemat");
}

// ---- NetCDF: SciPy's netcdf_file ----

const char* netcdfFile = R"(
import json, math, sys
import numpy as np
from scipy.io import netcdf_file
def number(x):
    return None if isinstance(x, float) and math.isnan(x) else x
def plain(value):
    if isinstance(value, bytes):
        return value.split(b"\0")[0].decode().strip()
    value = np.asarray(value)
    if value.dtype.kind == "S":
        return b"".join(value.flatten().tolist()).split(b"\0")[0].decode().strip()
    items = [number(x.item()) for x in value.flatten()]
    return items[0] if len(items) == 1 else items
f = netcdf_file(sys.argv[1], "r", mmap=False, maskandscale=False)
out = {"dimensions": {k: (f._recs if v is None else v) for k, v in f.dimensions.items()},
       "attributes": {k: plain(v) for k, v in f._attributes.items()}, "variables": {}}
for name, var in f.variables.items():
    data = var.data
    values = [plain(data)] if data.dtype.kind == "S" else [number(x.item()) for x in np.asarray(data).flatten()]
    out["variables"][name] = {"dimensions": list(var.dimensions),
                              "attributes": {k: plain(v) for k, v in var._attributes.items()}, "values": values}
print(json.dumps(out))
)";

// The script brings SciPy's view into the reader's shape. The record dimension, which SciPy gives
// as None, becomes the number of records; an attribute with one number becomes that number instead
// of a list; text ends at its first NUL and is trimmed; NaN becomes null. With maskandscale off
// the values stay as stored, without scale factors or masks applied.
TEST(NetCDFPeers, SciPyFilesEqualNetcdfFile) {
    const fs::path data = "/usr/lib/python3/dist-packages/scipy/io/tests/data";
    if (!fs::exists(data / "example_1.nc"))
        GTEST_SKIP() << "python3-scipy is not installed";
    for (const char* name : {"example_1.nc", "example_2.nc", "example_3_maskedvals.nc"}) {
        // This script takes one file per run, unlike those for FASTA and MAT, so its result is the
        // document itself and needs no lookup by path.
        const auto theirs = python(netcdfFile, {(data / name).string()});
        ASSERT_TRUE(theirs) << name;
        EXPECT_SAME(readStats(data / name), *theirs, name);
    }
}

// One CDL text is built in four formats. The three classic ones must give the same document, and
// NetCDF-4 must be refused by name.
TEST(NetCDFPeers, NcgenKindsReadAlikeAndNetCDF4IsRefused) {
    if (!fs::exists("/usr/bin/ncgen"))
        GTEST_SKIP() << "netcdf-bin is not installed";
    TestSupport::TemporaryFolder folder;
    // The data is small but reaches the special cases. The 12 values of temp over 2 * 3 cells make
    // two records of the unlimited dimension. The three shorts of code take 6 bytes and are padded
    // to 8, so a reader that ignores the padding loses its place. An attribute with two numbers
    // stays a list.
    const fs::path cdl = folder.write("t.cdl", R"(netcdf t {
dimensions:
    time = UNLIMITED ; lat = 2 ; lon = 3 ;
variables:
    float temp(time, lat, lon) ; temp:units = "K" ;
    double lat(lat) ;
    short code(lon) ;
    char name(lon) ;
    :title = "ncgen test" ; :scale = 1.5f, 2.5f ;
data:
    temp = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5 ;
    lat = -45, 45.5 ;
    code = -3, 0, 32767 ;
    name = "abc" ;
})");
    // Holds the document of the first kind, against which the later kinds are compared with plain
    // equality, without the float tolerance of same.
    std::optional<DataValue> classic;
    // SciPy's netcdf_file doesn't read CDF-5, so only the classic file goes to Python below. The
    // other two are tied to it through this loop.
    for (const char* kind : {"classic", "64-bit-offset", "cdf5"}) {
        const fs::path nc = folder.path() / (std::string(kind) + ".nc");
        ASSERT_TRUE(TestSupport::run({"/usr/bin/ncgen", "-k", kind, "-o", nc.string(), cdl.string()}))
            << kind;
        const DataValue ours = readStats(nc);
        if (!classic)
            classic = ours;
        else
            EXPECT_EQ(ours, *classic) << kind;
    }
    // A char variable is one text and not three letters, yet its values are still an array, here
    // with the single item "abc". The loop has filled classic by now, since each failed ncgen run
    // ends the test.
    EXPECT_EQ(classic->find("variables")->find("name")->find("values")->items().front(),
              DataValue::string("abc"));
    const auto theirs = python(netcdfFile, {(folder.path() / "classic.nc").string()});
    ASSERT_TRUE(theirs);
    EXPECT_SAME(*classic, *theirs, "ncgen classic");
    // NetCDF-4 shares the .nc extension with the classic kinds, so the refusal has to come from
    // the file's content. The sentence starts with the file name, hence the fixed "four.nc".
    const fs::path nc4 = folder.path() / "four.nc";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/ncgen", "-k", "netCDF-4", "-o", nc4.string(), cdl.string()}));
    EXPECT_EQ(failure([&] { readStats(nc4); }),
              "four.nc is NetCDF-4, which is stored as HDF5. Calyxa reads classic NetCDF files.");
}

// ---- Stata: pandas to_stata and read_stata ----

const char* readStata = R"(
import json, sys, math
import pandas as pd
frame = pd.read_stata(sys.argv[1], convert_dates=False, convert_categoricals=False)
rows = []
for record in frame.to_dict("records"):
    rows.append({k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in record.items()})
print(json.dumps(rows, default=lambda v: v.item()))
)";

TEST(StataPeers, PandasVersionsAndByteOrdersEqualReadStata) {
    // The frame has to fit the oldest format as well. "Zürich" can be written in Latin-1, which
    // versions 114 and 117 use, and the long note has 30 * 5 + 29 = 179 characters, below the 244
    // that version 114 allows. 100 is the largest value of a Stata byte, since higher ones mean
    // missing. The strl files keep note in the separate long-string section, and each NaN has to
    // come back as null.
    TestSupport::TemporaryFolder folder;
    // Each file written by pandas, then read back by pandas, in one run.
    const auto theirs = python(R"(
import json, math, os, sys
import numpy as np, pandas as pd
frame = pd.DataFrame({"i8": np.int8([1, -5, 100]), "i16": np.int16([300, -2, 7]), "i32": np.int32([70000, 0, -1]),
                      "f": np.float32([0.1, 1.5, np.nan]), "d": [2.25, np.nan, -1e300],
                      "city": ["Z\u00fcrich", "Basel", ""], "note": ["first", " ".join(["hello"] * 30), ""]})
kinds = {"v114le.dta": dict(version=114, byteorder="<"), "v114be.dta": dict(version=114, byteorder=">"),
         "v117.dta": dict(version=117), "v118.dta": dict(version=118), "v119.dta": dict(version=119),
         "strl117.dta": dict(version=117, convert_strl=["note"]), "strl118.dta": dict(version=118, convert_strl=["note"])}
out = {}
for name, options in kinds.items():
    path = os.path.join(sys.argv[1], name)
    frame.to_stata(path, write_index=False, **options)
    back = pd.read_stata(path, convert_dates=False, convert_categoricals=False)
    out[name] = [{k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in r.items()}
                 for r in back.to_dict("records")]
print(json.dumps(out, default=lambda v: v.item()))
)",
                               {folder.path().string()});
    if (!theirs)
        GTEST_SKIP() << "pandas is missing";
    // The keys of the result are the file names, so a version added to the script's table is
    // compared here without another change.
    for (const auto& [name, rows] : theirs->members())
        EXPECT_SAME(readStats(folder.path() / name.str()), rows, name.str());
}

TEST(StataPeers, HavenIris) {
    for (const char* file : {"/usr/lib/R/site-library/haven/examples/iris.dta"}) {
        if (!fs::exists(file))
            GTEST_SKIP() << "r-cran-haven is not installed";
        // With dates and categories left unconverted, pandas returns the stored numbers and not
        // labels, which is the form the reader's table is held to.
        const auto theirs = python(readStata, {file});
        ASSERT_TRUE(theirs);
        EXPECT_SAME(readStats(file), *theirs, file);
    }
}

// ---- SPSS: PSPP's own files and the files its syntax saves ----

// Ours against pspp-convert's CSV: numbers by value, texts as written; cells PSPP shows in a date or
// time format are left out, since the table keeps the stored seconds.
void expectSameAsPSPP(const fs::path& sav, const fs::path& folder) {
    // The CSV takes the stem of the .sav file, so a second file with the same stem overwrites it.
    // That does no harm because each CSV is read before the next call. A failed ASSERT leaves only
    // this helper, and the calling test goes on with its next file.
    const fs::path csv = folder / (sav.stem().string() + ".csv");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/pspp-convert", sav.string(), csv.string()})) << sav;
    // DictReader takes the keys from the header line and gives every cell as text, so the types
    // are decided below by our own value.
    const auto theirs = python(R"(
import csv, json, sys
print(json.dumps(list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))))
)",
                               {csv.string()});
    ASSERT_TRUE(theirs);
    const DataValue ours = readStats(sav);
    ASSERT_EQ(ours.items().size(), theirs->items().size()) << sav;
    for (std::size_t r = 0; r < ours.items().size(); ++r) {
        const auto& row = ours.items()[r].members();
        const auto& other = theirs->items()[r].members();
        // Rows must have equally many cells before the loop indexes both. The names are then
        // compared in column order.
        ASSERT_EQ(row.size(), other.size()) << sav;
        for (std::size_t c = 0; c < row.size(); ++c) {
            EXPECT_EQ(row[c].first.view(), other[c].first.view()) << sav;
            const DataValue& mine = row[c].second;
            const std::string_view text = Platform::trimmed(other[c].second.text());
            // Our value picks the comparison. A null must face an empty cell or a lone dot, a text
            // must match after trimming, and a number is compared only if PSPP's cell parses as
            // one.
            if (mine.isNull()) {
                EXPECT_TRUE(text.empty() || text == ".") << sav << " " << text;
            } else if (mine.isString()) {
                EXPECT_EQ(mine.text(), text) << sav;
            } else if (const auto value = NumberText::strtodValue(text)) {
                // The tolerance is relative for large numbers and fixed for small ones, as the CSV
                // carries decimal text and not the stored double: 5000 may differ by 0.000005, and
                // anything up to 1 by 0.000000001.
                EXPECT_NEAR(*NumberText::strtodValue(mine.text()), *value,
                            1e-9 * std::max(1.0, std::fabs(*value)))
                    << sav << " row " << r << " " << row[c].first.view();
            }
        }
    }
}

// The haven file is an extra: without it the test still runs over PSPP's own examples.
TEST(SPSSPeers, ExamplesAndIrisEqualPSPPConvert) {
    if (!fs::exists("/usr/bin/pspp-convert"))
        GTEST_SKIP() << "pspp is not installed";
    TestSupport::TemporaryFolder folder;
    for (const auto& entry : fs::directory_iterator("/usr/share/pspp/examples"))
        if (entry.path().extension() == ".sav")
            expectSameAsPSPP(entry.path(), folder.path());
    if (fs::exists("/usr/lib/R/site-library/haven/examples/iris.sav"))
        expectSameAsPSPP("/usr/lib/R/site-library/haven/examples/iris.sav", folder.path());
}

TEST(SPSSPeers, SavedCompressedUncompressedAndZCompressed) {
    if (!fs::exists("/usr/bin/pspp"))
        GTEST_SKIP() << "pspp is not installed";
    TestSupport::TemporaryFolder folder;
    // One syntax file saves the same data three times, so the three results differ in storage
    // alone. The paths stand in quotes, as PSPP needs for file names.
    const fs::path syntax =
        folder.write("save.sps", "GET FILE=\"/usr/share/pspp/examples/personnel.sav\".\n"
                                 "SAVE OUTFILE=\"" +
                                     (folder.path() / "c.sav").string() +
                                     "\" /COMPRESSED.\n"
                                     "SAVE OUTFILE=\"" +
                                     (folder.path() / "u.sav").string() +
                                     "\" /UNCOMPRESSED.\n"
                                     "SAVE OUTFILE=\"" +
                                     (folder.path() / "z.sav").string() + "\" /ZCOMPRESSED.\n");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/pspp", "-b", syntax.string()}));
    const DataValue compressed = readStats(folder.path() / "c.sav");
    EXPECT_EQ(compressed, readStats(folder.path() / "u.sav"));
    // Two empty tables would be equal as well, so this makes sure that the comparison above had
    // rows to work on.
    EXPECT_GT(compressed.items().size(), 10u);
    // The .sav extension says nothing about the compression, so the reader has to notice it in the
    // file and refuse it instead of returning wrong rows.
    EXPECT_EQ(failure([&] { readStats(folder.path() / "z.sav"); }),
              "z.sav uses SPSS's newer compressed format. Save it from SPSS as an uncompressed or standard "
              ".sav file.");
    // One comparison with PSPP is enough, since the uncompressed table was just found equal to
    // this one.
    expectSameAsPSPP(folder.path() / "c.sav", folder.path());
}

// A .sav file splits a string wider than 255 bytes into several segments that look like separate
// variables. The reader has to join them again, and the short variable after them shows whether it
// still finds the right column.
TEST(SPSSPeers, StringsLongerThan255BytesAreOneValue) {
    if (!fs::exists("/usr/bin/pspp"))
        GTEST_SKIP() << "pspp is not installed";
    TestSupport::TemporaryFolder folder;
    const fs::path syntax = folder.write(
        "long.sps", "DATA LIST FREE / id (F2.0).\nBEGIN DATA\n1 2\nEND DATA.\nSTRING long (A600) /after (A5).\n"
                    "COMPUTE long = CONCAT(RPAD(\"start\", 300, \"x\"), \"middle\", RPAD(\"y\", 200, \"z\"), \"end\","
                    " STRING(id, F1.0)).\nCOMPUTE after = \"tail\".\n"
                    "SAVE OUTFILE=\"" + (folder.path() / "c.sav").string() + "\" /COMPRESSED.\n"
                    "SAVE OUTFILE=\"" + (folder.path() / "u.sav").string() + "\" /UNCOMPRESSED.\n");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/pspp", "-b", syntax.string()}));
    for (const char* file : {"c.sav", "u.sav"}) {
        const DataValue table = readStats(folder.path() / file);
        ASSERT_EQ(table.items().size(), 2u) << file;
        // "1 2" under DATA LIST FREE makes two cases with one value each. This is the second, with
        // id 2, so its text ends in "end2".
        const auto& row = table.items()[1].members();
        // Three columns are id, long and after. A segment that came through as a column of its own
        // would raise the count.
        ASSERT_EQ(row.size(), 3u) << file;
        // The parts add up to 300 + 6 + 200 + 3 + 1 = 510 bytes, so the text runs past the first
        // segment. The blanks that fill it up to 600 must be gone.
        EXPECT_EQ(row[1].second.text(), "start" + std::string(295, 'x') + "middley" + std::string(199, 'z') + "end2");
        EXPECT_EQ(row[2].second.text(), "tail");
        expectSameAsPSPP(folder.path() / file, folder.path());
    }
}

// The same file goes through both ways of reading: converted straight from its path, and loaded
// whole and then written. Cases and long strings that lie across the border between two pieces
// must not change the result.
TEST(SPSSPeers, ManyCasesOfLongStringsStreamToTheSameTable) {
    if (!fs::exists("/usr/bin/pspp"))
        GTEST_SKIP() << "pspp is not installed";
    TestSupport::TemporaryFolder folder;
    // About 3 MB of cases, so that the file is read in several pieces.
    const fs::path syntax = folder.write(
        "many.sps", "INPUT PROGRAM.\nLOOP #i = 1 TO 5000.\nCOMPUTE id = #i.\nCOMPUTE ratio = #i / 7.\nEND CASE.\n"
                    "END LOOP.\nEND FILE.\nEND INPUT PROGRAM.\nSTRING long (A600) /city (A8).\n"
                    "COMPUTE long = CONCAT(RPAD(\"start\", 300, \"x\"), STRING(id, F4.0), RPAD(\"y\", 200, \"z\")).\n"
                    "COMPUTE city = \"Basel\".\n"
                    "SAVE OUTFILE=\"" + (folder.path() / "c.sav").string() + "\" /COMPRESSED.\n"
                    "SAVE OUTFILE=\"" + (folder.path() / "u.sav").string() + "\" /UNCOMPRESSED.\n");
    ASSERT_TRUE(TestSupport::run({"/usr/bin/pspp", "-b", syntax.string()}));
    for (const char* file : {"c.sav", "u.sav"}) {
        const fs::path sav = folder.path() / file;
        // The full name with ".csv" added gives "c.sav.csv", which keeps it apart from the "c.csv"
        // that expectSameAsPSPP writes into the same folder.
        const fs::path streamed = folder.path() / (std::string(file) + ".csv");
        const fs::path whole = folder.path() / (std::string(file) + ".whole.csv");
        // The first call is given only the path and does its own reading, the second writes a
        // table that is already in memory. Comparing bytes also covers number text, where ratio
        // with its sevenths has long fractions.
        DataConverter::convert(sav, OutputFormat::csv, streamed);
        DataConverter::write(readStats(sav), OutputFormat::csv, whole);
        const std::string csv = bytesOf(streamed);
        EXPECT_EQ(csv, bytesOf(whole)) << file;
        // Equal files could still share a mistake, so one late row is spelled out. 4999 fills the
        // four places of F4.0 and has no blanks in front, the comma before "start" shows where the
        // cell begins, and rows end in CRLF.
        EXPECT_NE(csv.find(",start" + std::string(295, 'x') + "4999y" + std::string(199, 'z') + ",Basel\r\n"),
                  std::string::npos)
            << file;
        expectSameAsPSPP(sav, folder.path());
    }
}

// ---- Avro: the Avro library's writer and reader ----

TEST(AvroPeers, CodecsAndSchemaKindsEqualTheAvroReader) {
    // The schema reaches most kinds at once, with a named record that is used again both as
    // "org.example.Point" and as plain "Point", which needs the namespace to resolve. Each map has
    // a single entry, so the order of its keys can't matter.
    TestSupport::TemporaryFolder folder;
    // The library's values are turned into what the reader gives: fixed and bytes as base64, so 00
    // FF is "AP8=", and a date as days since 1970, so the first record has 19723. With 300 records
    // the first byte of hash has to wrap at 256, and label and near keep switching between null
    // and a value.
    const auto theirs = python(R"(
import base64, datetime, json, os, sys
import avro.schema
from avro.datafile import DataFileReader, DataFileWriter
from avro.io import DatumReader, DatumWriter
schema = avro.schema.parse(json.dumps({"type": "record", "name": "Reading", "namespace": "org.example", "fields": [
    {"name": "id", "type": "long"},
    {"name": "label", "type": ["null", "string"]},
    {"name": "kind", "type": {"type": "enum", "name": "Kind", "symbols": ["A", "B", "C"]}},
    {"name": "tags", "type": {"type": "map", "values": "int"}},
    {"name": "hash", "type": {"type": "fixed", "name": "Hash", "size": 4}},
    {"name": "day", "type": {"type": "int", "logicalType": "date"}},
    {"name": "ratio", "type": "float"}, {"name": "score", "type": "double"}, {"name": "ok", "type": "boolean"},
    {"name": "blob", "type": "bytes"},
    {"name": "where", "type": {"type": "record", "name": "Point", "fields": [{"name": "x", "type": "int"}]}},
    {"name": "near", "type": ["null", "org.example.Point"]},
    {"name": "path", "type": {"type": "array", "items": "Point"}}]}))
records = [{"id": i, "label": None if i % 3 == 0 else "r%d" % i, "kind": "ABC"[i % 3], "tags": {"t": i},
            "hash": bytes([i % 256, 1, 2, 3]), "day": datetime.date(2024, 1, 1) + datetime.timedelta(days=i),
            "ratio": i / 10, "score": i * 1.5, "ok": i % 2 == 0, "blob": b"\x00\xff",
            "where": {"x": i}, "near": None if i % 2 else {"x": -i}, "path": [{"x": 1}, {"x": 2}]}
           for i in range(300)]
out = {}
for codec in ["null", "deflate", "bzip2"]:
    path = os.path.join(sys.argv[1], codec + ".avro")
    with DataFileWriter(open(path, "wb"), DatumWriter(), schema, codec=codec) as writer:
        for record in records:
            writer.append(record)
    rows = []
    with DataFileReader(open(path, "rb"), DatumReader()) as reader:
        for record in reader:
            record["hash"] = base64.b64encode(record["hash"]).decode()
            record["blob"] = base64.b64encode(record["blob"]).decode()
            record["day"] = (record["day"] - datetime.date(1970, 1, 1)).days
            rows.append(record)
    out[codec] = rows
print(json.dumps(out))
)",
                               {folder.path().string()});
    if (!theirs)
        GTEST_SKIP() << "python3-avro is missing";
    // The ratio field is single precision, so tenths such as 0.1 depend on the float comparison in
    // same.
    for (const char* codec : {"null", "deflate"})
        EXPECT_SAME(readStats(folder.path() / (std::string(codec) + ".avro")), *theirs->find(codec), codec);
    // The library wrote this file without trouble, so the refusal concerns the codec alone, and
    // the sentence has to name it.
    EXPECT_EQ(failure([&] { readStats(folder.path() / "bzip2.avro"); }),
              "bzip2.avro uses bzip2 compression, which Calyxa doesn't read.");
}

} // namespace

} // namespace StatsPeersTestsFile
