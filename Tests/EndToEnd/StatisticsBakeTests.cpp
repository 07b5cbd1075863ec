#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace StatisticsBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class StatisticsBake : public BakeTestSupport::BakeTest {
  protected:
    // The text of the one file a conversion saved.
    std::string convert(const std::string& format, const fs::path& source) {
        const Outcome done = run({"convert", "--format", format, source.string()});
        EXPECT_EQ(done.status, 0) << source << ": " << done.err;
        std::string path = done.out;
        while (!path.empty() && path.back() == '\n')
            path.pop_back();
        return TestSupport::readFile(path);
    }
    std::set<std::string> routes(const fs::path& source) {
        std::set<std::string> found;
        std::istringstream lines(run({"routes", source.string()}).out);
        for (std::string line; std::getline(lines, line);)
            found.insert(line.substr(0, line.find('\t')));
        return found;
    }
};

std::string field(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

std::string edfFile() {
    std::string h = field("0", 8) + field("p", 80) + field("r", 80) + field("01.01.24", 8) +
                    field("10.00.00", 8) + field("512", 8) + field("", 44) + field("1", 8) + field("1", 8) +
                    field("1", 4);
    h += field("EEG", 16) + field("", 80) + field("uV", 8) + field("-100", 8) + field("100", 8) +
         field("-32768", 8) + field("32767", 8) + field("", 80) + field("2", 8) + field("", 32);
    return h + std::string("\x00\x80\xFF\x7F", 4);
}

// Two records of one long field; no compression.
std::string avroFile() {
    const std::string schema = R"({"type":"record","name":"R","fields":[{"name":"n","type":"long"}]})";
    std::string out("Obj\x01\x02\x16", 6);
    out += "avro.schema";
    out += std::string("\x84\x01", 2); // the schema's length, 66, as a zigzag varint
    EXPECT_EQ(schema.size(), 66u);
    out += schema;
    out += '\0';
    out += "0123456789abcdef";
    out += std::string("\x04\x04\x02\x54", 4);
    return out + "0123456789abcdef";
}

TEST_F(StatisticsBake, EveryFamilyBecomesCSV) {
    const std::string sav = std::string("$FL2") + field("@(#) test", 60) +
                            std::string("\2\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0", 20) +
                            std::string("\0\0\0\0\0\0\x59\x40", 8) + field("", 84) +
                            std::string("\2\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24) + "AGE     " +
                            std::string("\xE7\x03\0\0\0\0\0\0", 8) + std::string("\0\0\0\0\0\0\x45\x40", 8);
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"people.sav", sav, "AGE\r\n42\r\n"},
        {"signal.edf", edfFile(), "time_seconds,1: EEG [uV]\r\n0.0,-100.0\r\n0.5,100.0\r\n"},
        {"reads.fq", "@r1 first\nACGT\n+\nIIII\n",
         "id,description,sequence,quality\r\nr1,first,ACGT,IIII\r\n"},
        {"genes.fa", ">g1\nAC\nGT\n", "id,description,sequence,quality\r\ng1,,ACGT,\r\n"},
        {"blocks.avro", avroFile(), "n\r\n1\r\n42\r\n"},
    };
    for (const Case& c : cases) {
        const fs::path source = folder.write(c.name, c.bytes);
        EXPECT_EQ(convert("csv", source), c.expected) << c.name;
    }
    EXPECT_EQ(run({"inspect", (folder / "people.sav").string()}).out, "data\tSPSS data\t\n");
    EXPECT_EQ(run({"inspect", (folder / "signal.edf").string()}).out,
              "data\tEDF signals · equal sample rates only; physical units in headings\t\n");
}

TEST_F(StatisticsBake, PeerMadeFilesConvert) {
    const fs::path dta = folder / "made.dta", mat = folder / "made.mat", nc = folder / "made.nc";
    const Outcome made = TestSupport::capture({"/usr/bin/python3", "-c", R"(
import sys
import numpy as np, pandas as pd, scipy.io
pd.DataFrame({"x": [1, 2], "name": ["a", "b"]}).to_stata(sys.argv[1], write_index=False, version=118)
scipy.io.savemat(sys.argv[2], {"m": np.array([[1.5, 2.0]])})
f = scipy.io.netcdf_file(sys.argv[3], "w")
f.createDimension("x", 2)
v = f.createVariable("v", "d", ("x",))
v[:] = [0.5, 3.0]
f.close()
)",
                                               dta.string(), mat.string(), nc.string()});
    if (made.status != 0)
        GTEST_SKIP() << "pandas or SciPy is missing: " << made.err;
    EXPECT_EQ(convert("csv", dta), "x,name\r\n1,a\r\n2,b\r\n");
    EXPECT_EQ(convert("csv", mat), "variable,row,column,value\r\nm,1,1,1.5\r\nm,1,2,2.0\r\n");
    const std::string json = convert("json", nc);
    EXPECT_NE(json.find("\"values\""), std::string::npos) << json;
    EXPECT_NE(json.find("0.5"), std::string::npos) << json;
    EXPECT_EQ(run({"inspect", dta.string()}).out, "data\tStata data\t\n");
}

TEST_F(StatisticsBake, SignalRoutesAreTheTablesAndTheCodeFormats) {
    const fs::path edf = folder.write("signal.edf", edfFile());
    const std::set<std::string> offered = routes(edf);
    const std::vector<std::string> tables{"csv", "json", "xlsx", "tsv", "jsonl", "yaml",
                                          "xml", "html", "pdf",  "md",  "sql"};
    for (const std::string& format : tables)
        EXPECT_TRUE(offered.count(format)) << format;
    // Whatever else is offered is what a source with a problem gets: the code formats.
    const fs::path refused = folder.write("packed.sav", "$FL3 compressed");
    const std::set<std::string> codeOnly = routes(refused);
    for (const std::string& format : offered)
        EXPECT_TRUE(std::count(tables.begin(), tables.end(), format) || codeOnly.count(format)) << format;
}

TEST_F(StatisticsBake, BiosigRewrittenEDFReadsAlike) {
    if (!fs::exists("/usr/bin/save2gdf"))
        GTEST_SKIP() << "biosig-tools is not installed";
    const fs::path ours = folder.write("ours.edf", edfFile());
    const fs::path theirs = folder / "theirs.edf";
    // save2gdf writes EDF+C with its own header texts and a duration of 1.0000001.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/save2gdf", "-f=EDF", ours.string(), theirs.string()}));
    EXPECT_EQ(convert("csv", theirs), convert("csv", ours));
}

TEST_F(StatisticsBake, NetCDF4IsLabelledWithItsProblem) {
    if (!fs::exists("/usr/bin/ncgen"))
        GTEST_SKIP() << "netcdf-bin is not installed";
    const fs::path cdl = folder.write(
        "t.cdl", "netcdf t {\ndimensions:\n x = 2 ;\nvariables:\n int v(x) ;\ndata:\n v = 1, 2 ;\n}\n");
    const fs::path nc = folder / "four.nc";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/ncgen", "-k", "netCDF-4", "-o", nc.string(), cdl.string()}));
    EXPECT_EQ(run({"inspect", nc.string()}).out, "data\tNetCDF-4 data\tfour.nc is NetCDF-4 (HDF5 inside), "
                                                 "which Calyxa doesn't read yet. Classic NetCDF "
                                                 "files work.\n");
}

} // namespace

} // namespace StatisticsBakeTestsFile
