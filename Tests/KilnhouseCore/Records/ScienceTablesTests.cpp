/*
 * Checks how numbers are written with a point, how EDF recordings, MATLAB v5 matrices and FASTA or
 * FASTQ text become rows, and in which words bad input is refused. The binary inputs are built in
 * memory: edf() and MATOut lay out headers and elements through Out, and samples() and values()
 * supply the numbers. Results are compared with rows parsed from JSON or with the sentence that
 * failure() returns. The closing tests go through the reader class, which looks at extension and
 * first bytes and reads from disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Contributed/ScienceRecordReader.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"
#include "RecordTestSupport.h"
#include "StatsBytes.h"
#include "TestSupport.h"

namespace ScienceTablesTestsFile {

using namespace KilnhouseCore;
using DataTestSupport::json;
using RecordTestSupport::failure;
using RecordTestSupport::span;
using StatsBytes::Out;

namespace {

TEST(SciencePointedNumbers, ShortestWithPointAndExponent) {
    // The change to exponents lies between 1e15 and 1e16 at the top and between 0.0001 and 1e-05
    // at the bottom. In between, whole numbers get .0, so 12.0 can't be taken for an integer.
    const std::vector<std::pair<double, std::string>> doubles{{12.0, "12.0"},
                                                              {-3.0, "-3.0"},
                                                              {0.5, "0.5"},
                                                              {1e-05, "1e-05"},
                                                              {2.5e20, "2.5e+20"},
                                                              {0.0001, "0.0001"},
                                                              {1e15, "1000000000000000.0"},
                                                              {1e16, "1e+16"}};
    for (const auto& [value, text] : doubles)
        EXPECT_EQ(NumberText::pointed(value), text);
    // A float has to be shortened as a float: widened to double first, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(NumberText::pointed(0.1f), "0.1");
    EXPECT_EQ(NumberText::pointed(1.0f), "1.0");
}

// ---- EDF ----

struct EDFSignal {
    std::string label = "EEG Fpz-Cz";
    std::string unit = "uV";
    // Limits are kept as text because the header stores them as ASCII and the refusal tests need
    // values outside 16 bits. The defaults map the full 16-bit range to -100 to 100.
    std::string physicalMin = "-100", physicalMax = "100", digitalMin = "-32768", digitalMax = "32767";
    int samples = 2;
};

std::string edf(const std::vector<EDFSignal>& signals, std::string declaredRecords, const std::string& data,
                std::string reserved = "") {
    const std::size_t n = signals.size();
    Out out;
    out.field("0", 8, ' ').field("patient", 80, ' ').field("recording", 80, ' ').field("01.01.24", 8, ' ');
    // The fixed part is 256 bytes and each signal adds 256 more, so the header length written here
    // is 512 for one signal and 768 for two.
    out.field("10.00.00", 8, ' ').field(std::to_string(256 * (n + 1)), 8, ' ').field(reserved, 44, ' ');
    out.field(declaredRecords, 8, ' ').field("1", 8, ' ').field(std::to_string(n), 4, ' ');
    // From here each field is written for all signals before the next field begins; the header
    // isn't one block per signal. The blank runs of 80, 80 and 32 bytes are needed to reach 256
    // bytes per signal.
    for (const auto& s : signals)
        out.field(s.label, 16, ' ');
    out.field("", 80 * n, ' ');
    for (const auto& s : signals)
        out.field(s.unit, 8, ' ');
    for (const auto& s : signals)
        out.field(s.physicalMin, 8, ' ');
    for (const auto& s : signals)
        out.field(s.physicalMax, 8, ' ');
    for (const auto& s : signals)
        out.field(s.digitalMin, 8, ' ');
    for (const auto& s : signals)
        out.field(s.digitalMax, 8, ' ');
    out.field("", 80 * n, ' ');
    for (const auto& s : signals)
        out.field(std::to_string(s.samples), 8, ' ');
    out.field("", 32 * n, ' ');
    return out.raw(data).bytes;
}

std::string samples(std::initializer_list<int> values) {
    Out out;
    // The cast keeps the two's complement bits, so -1 goes out as 0xFFFF and -32768 as 0x8000.
    for (const int v : values)
        out.uint(static_cast<std::uint16_t>(v), 2);
    return out.bytes;
}

TEST(EDFSignals, ScalesSamplesIntoTimedRows) {
    EDFSignal marker;
    marker.label = "Marker";
    marker.unit = "";
    // Two records of two samples for each signal; signal 1 first within a record.
    const std::string data = samples({-32768, 32767, 0, 1}) + samples({0, 0, 0, 0});
    // -1 declares an unknown number of records, so it has to come from the data: 16 bytes, at 8
    // bytes per record for two signals of two samples, make 2 records.
    const DataValue table = ScienceTables::edf(span(edf({EDFSignal{}, marker}, "-1", data)), nullptr);
    // The 65,535 steps of the digital range cover 200 units, so a raw 0 isn't zero but about
    // 0.0015. The texts are compared in full, so the order of multiplying and adding matters for
    // the last digits.
    const double scale = 200.0 / 65535, offset = -100 - -32768 * scale;
    auto at = [&](int raw) { return NumberText::pointed(raw * scale + offset); };
    // Two samples in a one-second record lie 0.5 s apart, and the second record goes on at 1.0.
    // Headings start with the signal's number, and the marker has no unit, so it gets no brackets.
    EXPECT_EQ(table, json(R"([{"time_seconds":0.0,"1: EEG Fpz-Cz [uV]":-100.0,"2: Marker":)" + at(0) +
                          R"(},)"
                          R"({"time_seconds":0.5,"1: EEG Fpz-Cz [uV]":100.0,"2: Marker":)" +
                          at(1) +
                          R"(},)"
                          R"({"time_seconds":1.0,"1: EEG Fpz-Cz [uV]":)" +
                          at(0) + R"(,"2: Marker":)" + at(0) +
                          R"(},)"
                          R"({"time_seconds":1.5,"1: EEG Fpz-Cz [uV]":)" +
                          at(0) + R"(,"2: Marker":)" + at(0) + "}]"));
}

TEST(EDFSignals, Refusals) {
    const std::string two = samples({1, 2});
    EDFSignal annotations;
    annotations.label = "EDF Annotations";
    EDFSignal slow;
    slow.samples = 1;
    EDFSignal badScale;
    badScale.physicalMax = "-100";
    EDFSignal badDigital;
    badDigital.digitalMin = "-32769";
    EDFSignal accented;
    accented.label = "EEG \xC3\xA9";
    EDFSignal bigScale;
    // Each limit is a finite double, but their difference, 2e308, is beyond the largest double of
    // about 1.8e308.
    bigScale.physicalMin = "-1e308";
    bigScale.physicalMax = "1e308";
    struct Case {
        std::string file;
        std::string sentence;
    };
    // The slow channel comes with three samples in all, just what its header asks for, so the
    // length can't be the reason for that refusal. Replacing the first 8 bytes changes the version
    // field alone.
    const std::vector<Case> cases{
        {"1       " + edf({EDFSignal{}}, "1", two).substr(8), "This isn't a supported EDF recording."},
        {edf({EDFSignal{}}, "1", two).substr(0, 200), "This isn't a supported EDF recording."},
        {edf({EDFSignal{}}, "-2", two), "EDF header dimensions or record duration are invalid."},
        {edf({EDFSignal{}}, "x", two), "EDF header dimensions or record duration are invalid."},
        {edf({EDFSignal{}}, "1", two, "EDF+D"),
         "Discontinuous EDF+ recordings need a timeline-aware exporter."},
        {edf({annotations}, "1", two),
         "EDF+ annotation channels aren't supported; export plain EDF signals first."},
        {edf({EDFSignal{}, slow}, "1", two + samples({3})),
         "EDF channels have unequal sample rates. Resampling is required before a shared-row CSV export."},
        {edf({badScale}, "1", two), "EDF signal scaling or sample count is invalid."},
        {edf({badDigital}, "1", two), "EDF signal scaling or sample count is invalid."},
        {edf({bigScale}, "1", two), "EDF signal scaling overflows."},
        {edf({EDFSignal{}}, "1", two + "x"), "EDF signal records are truncated."},
        {edf({EDFSignal{}}, "1", ""), "EDF record count is invalid or exceeds the 200,000-cell limit."},
        {edf({EDFSignal{}}, "2", two), "EDF record count is invalid or exceeds the 200,000-cell limit."},
        {edf({accented}, "1", two), "EDF has a truncated or non-ASCII header."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { ScienceTables::edf(span(c.file), nullptr); }), c.sentence) << c.sentence;
    // The EDF+C marker itself is fine.
    EXPECT_EQ(ScienceTables::edf(span(edf({EDFSignal{}}, "1", two, "EDF+C")), nullptr).items().size(), 2u);
}

TEST(EDFSignals, CellLimit) {
    // Four signals of 256 samples per one-second record: 156 records fit, 157 don't.
    std::vector<EDFSignal> four(4);
    for (auto& s : four)
        s.samples = 256;
    const std::string record(4 * 256 * 2, '\0');
    std::string data;
    for (int r = 0; r < 156; ++r)
        data += record;
    // The time column counts towards the limit: 156 records give 39,936 rows of 5 cells, 199,680
    // in all, and 157 would give 200,960. The signals alone would stay at 160,768.
    EXPECT_EQ(ScienceTables::edf(span(edf(four, "156", data)), nullptr).items().size(), 156u * 256);
    EXPECT_EQ(failure([&] { ScienceTables::edf(span(edf(four, "-1", data + record)), nullptr); }),
              "EDF record count is invalid or exceeds the 200,000-cell limit.");
}

// ---- MAT ----

struct MATOut {
    Out out;

    explicit MATOut(bool little) {
        out.little = little;
        // The header is 128 bytes: 116 of text, 8 zeros, the version and the order mark. The mark
        // is the number for MI written in the file's own order, so a little-endian file shows IM.
        out.field("MATLAB 5.0 MAT-file, test", 116, ' ').zeros(8).uint(0x0100, 2).raw(little ? "IM" : "MI");
    }
    static void element(Out& into, std::uint32_t type, const std::string& data) {
        // The size in the tag is the true one, without the zeros that bring the data up to a
        // multiple of 8. Five bytes get 3 zeros, and the outer % 8 keeps 8 bytes from getting 8
        // more.
        into.uint(type, 4).uint(data.size(), 4).raw(data).zeros((8 - data.size() % 8) % 8);
    }
    // A matrix of the class with its real part as the given element.
    void matrix(std::uint32_t arrayClass, std::uint32_t rows, std::uint32_t columns, const std::string& name,
                std::uint32_t storage, const std::string& real, std::uint32_t flags = 0,
                bool smallName = false) {
        Out body{{}, out.little};
        Out part{{}, out.little};
        element(body, 6, part.uint(arrayClass | flags, 4).uint(0, 4).bytes);
        // part is used again for the dimensions; without clearing it, the flags would be written a
        // second time in front of them.
        part.bytes.clear();
        element(body, 5, part.uint(rows, 4).uint(columns, 4).bytes);
        // The small form puts size and type into one 4-byte word with up to 4 bytes of data behind
        // it. For the name m the word is 0x00010001.
        if (smallName && name.size() <= 4)
            body.uint(static_cast<std::uint32_t>(name.size()) << 16 | 1, 4).field(name, 4);
        else
            element(body, 1, name);
        element(body, storage, real);
        element(out, 14, body.bytes);
    }
};

// single beats width, and width 8 means a double; other widths write an integer. That goes through
// a signed 64-bit value, so -5 in one byte becomes 0xFB.
std::string values(bool little, int width, std::initializer_list<double> numbers, bool single = false) {
    Out out{{}, little};
    for (const double v : numbers) {
        if (single)
            out.f32(static_cast<float>(v));
        else if (width == 8)
            out.f64(v);
        else
            out.uint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), width);
    }
    return out.bytes;
}

TEST(MATFiles, MatricesBecomeCoordinateRows) {
    for (const bool little : {true, false}) {
        MATOut file(little);
        // Values lie column by column: 1 and 2 are the first column, so row 1 reads 1, 3, 5.
        file.matrix(6, 2, 3, "m", 9, values(little, 8, {1, 2, 3, 4, 5, 6.5}), 0, true);
        file.matrix(7, 1, 1, "s", 7, values(little, 4, {0.1}, true));
        file.matrix(8, 1, 1, "i", 1, values(little, 1, {-5}));
        file.matrix(6, 1, 1, "u", 2, values(little, 1, {200})); // compact storage of a double
        // Letters are stored column by column as well, so adbecf in 2 rows of 3 gives abc and def.
        // Each row of text is one value, hence the null column.
        Out text{{}, little};
        for (const char c : std::string("adbecf"))
            text.uint(static_cast<std::uint8_t>(c), 2);
        file.matrix(4, 2, 3, "t", 17, text.bytes);
        EXPECT_EQ(ScienceTables::mat(span(file.out.bytes), nullptr), json(R"([
            {"variable":"m","row":1,"column":1,"value":1.0},{"variable":"m","row":2,"column":1,"value":2.0},
            {"variable":"m","row":1,"column":2,"value":3.0},{"variable":"m","row":2,"column":2,"value":4.0},
            {"variable":"m","row":1,"column":3,"value":5.0},{"variable":"m","row":2,"column":3,"value":6.5},
            {"variable":"s","row":1,"column":1,"value":0.1},{"variable":"i","row":1,"column":1,"value":-5},
            {"variable":"u","row":1,"column":1,"value":200},
            {"variable":"t","row":1,"column":null,"value":"abc"},{"variable":"t","row":2,"column":null,"value":"def"}])"))
            << little;
    }
    // Characters stored one per byte are widened, not read two bytes at a time.
    MATOut ascii(true);
    ascii.matrix(4, 1, 3, "c", 16, "xyz");
    EXPECT_EQ(ScienceTables::mat(span(ascii.out.bytes), nullptr),
              json(R"([{"variable":"c","row":1,"column":null,"value":"xyz"}])"));
}

TEST(MATFiles, Refusals) {
    auto one = [](auto&& build) {
        MATOut file(true);
        build(file);
        return failure([&] { ScienceTables::mat(span(file.out.bytes), nullptr); });
    };
    const std::string d1 = values(true, 8, {1});
    EXPECT_EQ(one([](MATOut&) {}), "MATLAB file has no supported matrix values.");
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(6, 1, 1, "a", 9, d1, 0x800); }),
              "MATLAB complex, sparse, logical, cell and object arrays aren't supported.");
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(9, 1, 1, "a", 9, d1, 0x200); }),
              "MATLAB complex, sparse, logical, cell and object arrays aren't supported.");
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(1, 1, 1, "a", 9, d1); }),
              "MATLAB complex, sparse, logical, cell and object arrays aren't supported.");
    EXPECT_EQ(one([&](MATOut& f) {
                  f.matrix(6, 1, 1, "a", 9, d1);
                  f.matrix(6, 1, 1, "a", 9, d1);
              }),
              "MATLAB variable names must be unique, nonempty UTF-8 text.");
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(6, 1, 1, "", 9, d1); }),
              "MATLAB variable names must be unique, nonempty UTF-8 text.");
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(10, 1, 1, "a", 5, values(true, 4, {1})); }),
              "MATLAB numeric element length is invalid.");
    // Two bytes for two characters, so the length is right; it is the non-ASCII bytes that are
    // refused.
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(4, 1, 2, "a", 16, "\xC3\xA9"); }),
              "MATLAB multibyte UTF-8 character matrices aren't supported; save as UTF-16.");
    // 0xD800 is the first half of a surrogate pair with no second half. The length is given
    // because the leading zero byte would end the literal.
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(4, 1, 1, "a", 17, std::string("\x00\xD8", 2)); }),
              "MATLAB string contains invalid UTF-16.");
    EXPECT_EQ(one([&](MATOut& f) { f.matrix(6, 1, 1, "a", 9, values(true, 8, {NAN})); }),
              "MATLAB NaN and infinity aren't portable JSON values.");
    EXPECT_EQ(one([&](MATOut& f) { MATOut::element(f.out, 15, "xx"); }),
              "Compressed MATLAB elements aren't supported. Save with '-v6' or disable compression first.");
    EXPECT_EQ(one([&](MATOut& f) {
                  f.matrix(6, 1, 1, "a", 9, d1);
                  f.out.raw("abc");
              }),
              "MATLAB tag is truncated.");
    EXPECT_EQ(one([&](MATOut& f) { MATOut::element(f.out, 2, "x"); }),
              "MATLAB contains unsupported elements or more than 256 matrices.");
    // A three-dimensional array.
    EXPECT_EQ(one([&](MATOut& f) {
                  // matrix() writes two dimensions only, so this one is put together by hand. It
                  // ends after the dimensions, so they must be judged before a name or data is
                  // looked for.
                  Out body, part;
                  MATOut::element(body, 6, part.uint(6, 4).uint(0, 4).bytes);
                  part.bytes.clear();
                  MATOut::element(body, 5, part.uint(1, 4).uint(1, 4).uint(1, 4).bytes);
                  MATOut::element(f.out, 14, body.bytes);
              }),
              "MATLAB exports currently support two-dimensional matrices only.");
    // 100,000 values are fine, one more isn't.
    const std::string many(100000 * 1, '\x01');
    MATOut full(true);
    // The limit is on the whole file and not on each matrix: 99,000 values and 1,000 more reach
    // it, and a third matrix with a single value goes over.
    full.matrix(9, 1000, 99, "a", 2, many.substr(0, 99000));
    full.matrix(9, 1000, 1, "b", 2, many.substr(0, 1000));
    EXPECT_EQ(ScienceTables::mat(span(full.out.bytes), nullptr).items().size(), 100000u);
    full.matrix(9, 1, 1, "c", 2, "\x01");
    EXPECT_EQ(failure([&] { ScienceTables::mat(span(full.out.bytes), nullptr); }),
              "MATLAB matrix exceeds the 100,000-value limit or is empty.");
    std::string version = MATOut(true).out.bytes;
    // Byte 124 comes after the 116 of text and 8 zeros and is the low byte of the version, so
    // 0x0100 becomes 0x0102.
    version[124] = 2;
    EXPECT_EQ(failure([&] { ScienceTables::mat(span(version), nullptr); }),
              "Only MATLAB v5 files are supported.");
}

// ---- Sequences ----

DataValue sequences(std::string_view text, bool fastq) {
    return ScienceTables::sequences(span(text), fastq, nullptr);
}

TEST(Sequences, FASTARecords) {
    // Only the first blank after the id is dropped, so the description of s2 keeps one blank at
    // each end. Line breaks and the carriage return vanish, and letter case stays.
    EXPECT_EQ(
        sequences(">seq1 Homo sapiens chromosome 1\nACGT\nacgt\n\n>s2  two blanks \r\nA*-.\r\n", false),
        json(R"([{"id":"seq1","description":"Homo sapiens chromosome 1","sequence":"ACGTacgt","quality":null},
                      {"id":"s2","description":" two blanks ","sequence":"A*-.","quality":null}])"));
    EXPECT_EQ(sequences(">a\nAC\n\nGT", false),
              json(R"([{"id":"a","description":"","sequence":"ACGT","quality":null}])"));
}

TEST(Sequences, FASTQRecords) {
    const DataValue r1 = json(R"([{"id":"r1","description":"","sequence":"ACGT","quality":"IIII"}])");
    EXPECT_EQ(sequences("@r1\nACGT\n+r1\nIIII\n", true), r1);
    // Quality may run over several lines and is read until it is as long as the sequence. Going by
    // length also lets @@@@ below be quality and not a new header.
    EXPECT_EQ(sequences("@r1\nACGT\n+\nII\nII", true), r1);
    EXPECT_EQ(sequences("@r1 d\nACGT\n+r1 d\n@@@@\n", true),
              json(R"([{"id":"r1","description":"d","sequence":"ACGT","quality":"@@@@"}])"));
}

TEST(Sequences, Refusals) {
    struct Case {
        std::string text;
        bool fastq;
        const char* sentence;
    };
    // Blank lines may stand inside a FASTA sequence but not inside a FASTQ one. Too little quality
    // and too much of it end in different sentences.
    const std::vector<Case> cases{
        {">a\nACGT \n", false, "A sequence contains unsupported characters."},
        {">a\nAC1\n", false, "A sequence contains unsupported characters."},
        {">\n", false, "A sequence has an empty or oversized identifier."},
        {"> \t\nAC", false, "A sequence has an empty or oversized identifier."},
        {">" + std::string(8192, 'a') + "\nAC", false, "A sequence has an empty or oversized identifier."},
        {"", false, "No sequence records were found."},
        {"\n\n\n", true, "No sequence records were found."},
        {"ACGT\n", false, "Malformed sequence header or more than 10,000 records."},
        {">a\n>b\nAC", false, "A sequence record is empty."},
        {"@r1\nACGT\n+r2\nIIII\n", true, "FASTQ '+' identifier differs from its record header."},
        {"@r1\nACGT", true, "FASTQ is missing its '+' separator."},
        {"@r1\nAC\n\nGT\n+\nIIII", true, "FASTQ contains a blank sequence line."},
        {"@r1\nACGT\n+\nIII", true, "FASTQ quality does not match the sequence length."},
        {"@r1\nACGT\n+\nIIIII", true, "FASTQ quality length or characters are invalid."},
        {"@r1\nACGT\n+\nII I", true, "FASTQ quality length or characters are invalid."},
        {">a\n\xFF", false, "Sequence records must be UTF-8 text."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { sequences(c.text, c.fastq); }), c.sentence) << c.text.substr(0, 40);

    // The opening sign counts towards the limit: 8,191 letters after it pass, while the 8,192 in
    // the table above don't.
    const std::string header8192 = ">" + std::string(8191, 'a') + "\nAC";
    EXPECT_EQ(sequences(header8192, false).items().size(), 1u);
    std::string records;
    for (int i = 0; i < 10001; ++i)
        records += ">r\nA\n";
    EXPECT_EQ(failure([&] { sequences(records, false); }),
              "Malformed sequence header or more than 10,000 records.");
    std::string lines = ">a\n";
    // The header and 199,999 sequence lines make 200,000, and the final line break opens one more,
    // empty line, which is over the limit. Taking that break off lets the same text pass.
    for (int i = 1; i < 200000; ++i)
        lines += "A\n";
    EXPECT_EQ(failure([&] { sequences(lines, false); }), "Too many sequence lines (limit 200,000).");
    lines.pop_back();
    EXPECT_EQ(sequences(lines, false).items().size(), 1u);
    EXPECT_EQ(failure([&] { sequences(">a\n" + std::string(1000001, 'A'), false); }),
              "A sequence exceeds one million bases.");
}

// ---- The reader ----

TEST(ScienceRecordReader, ClaimsDescribesAndRoutes) {
    const ScienceRecordReader& reader = ScienceRecordReader::shared;
    struct Case {
        const char* ext;
        std::string head;
        bool claimed;
    };
    // Extension and first bytes must both fit: MATLAB text named txt isn't claimed, nor is a FASTA
    // extension with a FASTQ sign, nor an empty head.
    const std::vector<Case> cases{{"edf", "0       x", true},
                                  {"edf", "1       ", false},
                                  {"mat", "MATLAB 5.0 MAT-file", true},
                                  {"txt", "MATLAB 5.0 MAT-file", false},
                                  {"fasta", ">a", true},
                                  {"faa", "@a", false},
                                  {"fastq", "@r", true},
                                  {"fq", "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(reader.claims(c.ext, span(c.head), "x"), c.claimed) << c.ext;

    // One info serves all the calls, so describe must overwrite what an earlier call left: isText
    // is false after edf and true after fq.
    SourceInfo info("x.edf");
    reader.describe(info, "edf", {});
    EXPECT_EQ(info.detail, "EDF signals · equal sample rates only; physical units in headings");
    EXPECT_FALSE(info.isText);
    reader.describe(info, "mat", {});
    EXPECT_EQ(info.detail, "MATLAB v5 · coordinate records, one-based indices");
    reader.describe(info, "fq", {});
    EXPECT_EQ(info.detail, "Sequence records · id, description, sequence and quality");
    EXPECT_TRUE(info.isText);
    EXPECT_EQ(info.family, FileFamily::data);
    const auto routes = reader.allowedRoutes(info);
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->size(), 11u);
    EXPECT_EQ(routes->front(), OutputFormat::csv);
}

TEST(ScienceRecordReader, ReadsUpToEightMegabytes) {
    TestSupport::TemporaryFolder folder;
    std::string text = ">a\n";
    text += std::string(1000000, 'A');
    text += "\n>b\n";
    // Fills the second record with C up to exactly maxBytes. The refusal then names the long
    // sequence, so the size itself was accepted; a single byte more is refused for its size
    // instead.
    text.resize(ScienceRecordReader::maxBytes, 'C');
    const auto path = folder.write("big.fa", text);
    EXPECT_EQ(failure([&] { ScienceRecordReader::read(path, nullptr); }),
              "A sequence exceeds one million bases.");
    EXPECT_EQ(failure([&] { ScienceRecordReader::read(folder.write("over.fa", text + "C"), nullptr); }),
              "Scientific inputs must be at most 8 MB.");
}

} // namespace

} // namespace ScienceTablesTestsFile
