/*
 * Builds small SPSS, Stata, Avro and NetCDF files in memory and checks what StatsData makes of
 * them: either the exact JSON value or the exact failure sentence. Builders such as sav, dta114,
 * tagged, avroFile and netcdf return the file's bytes as a string; readAs or failureOf passes
 * these to the reader under a file name whose extension picks the format. Several tests then
 * overwrite bytes at fixed offsets, so a change to a builder's field order or widths must be
 * carried into those tests. The last group writes files to a temporary folder and checks that
 * DataConverter's direct conversion gives the same text as reading the whole value and writing it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <zlib.h>

#include "DataTestSupport.h"
#include "DeflateTestSupport.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"
#include "RecordTestSupport.h"
#include "StatsBytes.h"
#include "TestSupport.h"

namespace StatsDataTestsFile {

using namespace KilnhouseCore;
using DataTestSupport::json;
using RecordTestSupport::failure;
using RecordTestSupport::span;
using StatsBytes::Out;
using TestSupport::rawDeflate;

namespace {

// StatsData::read returns an empty result when the extension has no reader, which is different
// from failing on damaged bytes. That case becomes a "no reader" error here, so a misspelt
// extension in a test can't pass for a damaged file.
DataValue readAs(const std::string& file, std::string_view bytes) {
    auto value = StatsData::read(file, span(bytes));
    if (!value)
        throw BakeError::document("no reader");
    return std::move(*value);
}

// The value from readAs is dropped; the result is the failure's sentence, which starts with the
// file name as it was passed in.
std::string failureOf(const std::string& file, std::string_view bytes) {
    return failure([&] { readAs(file, bytes); });
}

// The leading space matters: tests join this directly to the file name, and
// AvroFiles.SchemasAndValues uses that space to tell sentences from JSON.
const std::string damagedSentence = " is damaged or uses a variant Calyxa doesn't read.";

// ---- Cursor, numbers and labels ----

TEST(StatsCursor, TakeUintAndText) {
    // The explicit length keeps the zero bytes; built from the literal alone, the string would end
    // after the first byte.
    const std::string bytes("\x01\0\0\0", 4);
    StatsData::Reader reader(span(bytes), "x.sav");
    EXPECT_EQ(reader.uint(4), 1u);
    EXPECT_EQ(reader.take(0).size(), 0u);
    // A take past the end must fail without moving the cursor, which is why the position is still
    // 4 afterwards.
    EXPECT_EQ(failure([&] { reader.take(1); }), "x.sav" + damagedSentence);
    EXPECT_EQ(reader.position(), 4u);
    reader.seek(0);
    // The same four bytes, 01 00 00 00, are 1 in little-endian order and 0x01000000 = 16777216 in
    // big-endian order. The order can be switched on a live reader.
    reader.littleEndian = false;
    EXPECT_EQ(reader.uint(4), 16777216u);

    struct Case {
        std::string field;
        std::string text;
    };
    // In turn: zero padding is dropped; blanks go from both ends; a byte that isn't valid UTF-8
    // (E9) is read as a single-byte character and becomes é; a no-break space and a tab count as
    // blanks; and text ends at the first zero byte, so what follows it is lost.
    const std::vector<Case> cases{{std::string("ab\0\0\0\0\0\0", 8), "ab"},
                                  {"  abcd  ", "abcd"},
                                  {"caf\xE9", "caf\xC3\xA9"},
                                  {"\xC2\xA0x\t", "x"},
                                  {std::string("\0zz", 3), ""}};
    for (const Case& c : cases) {
        StatsData::Reader field(span(c.field), "f");
        EXPECT_EQ(field.text(c.field.size()), c.text) << c.field;
    }
}

TEST(StatsNumbers, WholeValuesAsIntegersOthersShortest) {
    struct Case {
        double value;
        const char* text; // nullptr for null
    };
    // Whole values print as plain digits up to 999999999999999, while 1e15 already takes the
    // exponent form. Negative zero loses its sign. A float widened to double shows the digits of
    // the double, so 0.1f gives 0.10000000149011612 and not 0.1. NaN and both infinities become
    // null.
    const std::vector<Case> cases{{1.0, "1"},
                                  {-7.0, "-7"},
                                  {-0.0, "0"},
                                  {0.1, "0.1"},
                                  {2.25, "2.25"},
                                  {1e15, "1e+15"},
                                  {999999999999999.0, "999999999999999"},
                                  {static_cast<double>(0.1f), "0.10000000149011612"},
                                  {1e300, "1e+300"},
                                  {std::nan(""), nullptr},
                                  {INFINITY, nullptr},
                                  {-INFINITY, nullptr}};
    for (const Case& c : cases) {
        const DataValue value = StatsData::number(c.value);
        if (!c.text)
            EXPECT_TRUE(value.isNull()) << c.value;
        else
            EXPECT_EQ(value, DataValue::number(c.text)) << c.value;
    }
}

TEST(StatsLabels, ByExtensionAndHead) {
    struct Case {
        const char* ext;
        std::string head;
        std::optional<std::string> label;
    };
    // A label needs both the extension and the head to match. For dta the first byte is the
    // release, so 0x72 (114) is accepted and 0x71 (113) is not, and two bytes of head are too few.
    // The HDF5 signature gets a label under netcdf but none under h5.
    const std::vector<Case> cases{
        {"sav", "$FL2@(#) SPSS", "SPSS data"},
        {"sav", "$FL3", "SPSS data (compressed)"},
        {"sav", "$FL4", std::nullopt},
        {"dta", "<stata_dta><header>", "Stata data"},
        {"dta", std::string("\x72\x02\x01", 3), "Stata data"},
        {"dta", std::string("\x71\x02\x01", 3), std::nullopt},
        {"dta", std::string("\x72\x02", 2), std::nullopt},
        {"avro", std::string("Obj\x01", 4), "Avro data"},
        {"avro", "Obj", std::nullopt},
        {"nc", "CDF\x01", "NetCDF data"},
        {"cdf", "CDF\x05", "NetCDF data"},
        {"nc", "CDF\x03", std::nullopt},
        {"netcdf", "\x89HDF\r\n", "NetCDF-4 data"},
        {"h5", "\x89HDF\r\n", std::nullopt},
        {"sav", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatsData::detail(c.ext, span(c.head)), c.label) << c.ext << " " << c.head;
}

TEST(StatsEntry, ExtensionChoosesTheReader) {
    // The extension decides alone: an SPSS head under an unknown extension gives an empty result,
    // not an error.
    EXPECT_FALSE(StatsData::read("data.xyz", span("$FL2")));
    // The upper-case name shows that the extension is matched without regard to case, while the
    // sentence keeps the name as given.
    EXPECT_EQ(failureOf("DATA.SAV", "$FL3"), "DATA.SAV uses SPSS's newer compressed format. Save it from "
                                             "SPSS as an uncompressed or standard .sav file.");
    for (const char* file : {"a.nc", "a.cdf", "a.netcdf"})
        EXPECT_EQ(failureOf(file, "\x89HDF"),
                  std::string(file) +
                      " is NetCDF-4, which is stored as HDF5. Calyxa reads classic NetCDF files.");
}

// ---- SPSS ----

struct SPSSVariable {
    // 0 is a number, a positive value is a string of that many bytes, and -1 continues the string
    // before it. Strings are stored in 8-byte segments, so width 20 takes three: the entry itself
    // and two entries of -1.
    std::int32_t type;
    std::string name;
};

// Lays out a 176-byte header, one 32-byte record for each entry in `variables`, a value-label
// pair, an optional long-name record, the end record and then `data` as given. The caller must
// encode `data` in the same byte order and to match `compression`; nothing here checks it. A
// `cases` of -1 means the count is unknown.
std::string sav(bool little, std::int32_t compression, std::int32_t cases, double bias,
                const std::vector<SPSSVariable>& variables, std::string_view longNames,
                std::string_view data) {
    Out out{{}, little};
    // The fields up to the layout code take 4 + 60 bytes, which puts that code at offset 64.
    // CaseCountsAndSentences overwrites it there.
    out.raw("$FL2")
        .field("@(#) test", 60, ' ')
        .uint(2, 4)
        .uint(0, 4)
        .uint(static_cast<std::uint32_t>(compression), 4);
    // These fields end the header at offset 176, where the first dictionary record starts. A count
    // of -1 is written as FF FF FF FF.
    out.uint(0, 4).uint(static_cast<std::uint32_t>(cases), 4).f64(bias).field("", 84, ' ');
    for (const SPSSVariable& v : variables) {
        // Record type 2, the variable's type, then four zero fields: no label, no missing values
        // and no display formats. A nonzero label or missing-value field would call for extra data
        // after the name.
        out.uint(2, 4)
            .uint(static_cast<std::uint32_t>(v.type), 4)
            .uint(0, 4)
            .uint(0, 4)
            .uint(0, 4)
            .uint(0, 4);
        out.field(v.name, 8, ' ');
    }
    // A value-label record and its variable list, skipped.
    out.uint(3, 4).uint(1, 4).f64(1).uint(3, 1).field("One", 7, ' ').uint(4, 4).uint(1, 4).uint(1, 4);
    // Extension record 7, subtype 13, carries the long names as tab-separated SHORT=Long pairs.
    // Its size is counted in single bytes, so the text needs no padding.
    if (!longNames.empty())
        out.uint(7, 4)
            .uint(13, 4)
            .uint(1, 4)
            .uint(static_cast<std::uint32_t>(longNames.size()), 4)
            .raw(longNames);
    // Record 999 closes the dictionary, and the case data begins right after its 4-byte filler.
    out.uint(999, 4).uint(0, 4).raw(data);
    return out.bytes;
}

std::string doubles(bool little, std::initializer_list<double> values) {
    Out out{{}, little};
    for (const double v : values)
        out.f64(v);
    return out.bytes;
}

TEST(SPSSFiles, UncompressedBothByteOrdersStringsAndLongNames) {
    // One case takes 8 + 24 + 8 = 40 bytes: VAR1, the three segments of S, and VAR2.
    const std::vector<SPSSVariable> variables{{0, "VAR1"}, {20, "S"}, {-1, ""}, {-1, ""}, {0, "VAR2"}};
    const std::string expected =
        R"([{"Income":2.5,"S":"hello world","Age":1},{"Income":null,"S":"","Age":null}])";
    for (const bool little : {true, false}) {
        std::string data = doubles(little, {2.5});
        // The text fills the declared 20 bytes and the four x bytes fill the third segment. They
        // must not show up in the value, since the width ends before them.
        data += std::string("hello world         ").append(4, 'x');
        // The largest negative double is SPSS's system-missing value. It starts the second case,
        // so Income is null there; the NaN further down does the same for Age.
        data += doubles(little, {1.0, -1.7976931348623157e308});
        data += std::string(24, ' ');
        data += doubles(little, {NAN});
        // The last three long-name entries have no short name, no long name or no equals sign.
        // They must be ignored, so S keeps its short name.
        const std::string file = sav(little, 0, 2, 100, variables, "VAR1=Income\tVAR2=Age\t=X=\tS=\tS", data);
        EXPECT_EQ(readAs("t.sav", file), json(expected)) << little;
        // A cut-off last case leaves the complete ones.
        const std::string cut =
            sav(little, 0, -1, 100, variables, "VAR1=Income\tVAR2=Age", data.substr(0, 44));
        // 44 bytes hold one 40-byte case and 4 bytes of the next. With the count given as -1, the
        // end of the data ends the cases and the partial one is dropped.
        EXPECT_EQ(readAs("t.sav", cut), json(R"([{"Income":2.5,"S":"hello world","Age":1}])"));
    }
}

TEST(SPSSFiles, BytecodeWithBias) {
    const std::vector<SPSSVariable> variables{{0, "A"}, {0, "B"}, {0, "C"}, {0, "D"}, {8, "S"}, {0, "E"}};
    // With bias 100, a code gives its value minus 100: 0x65 is 1, 0x64 is 0 and 0x01 is -99. FE
    // stands for eight blanks, null in the number D and empty text in S. FD takes the raw 8 bytes
    // that follow the whole block of codes, here 0.5 for E. FF then starts a second case with a
    // missing value, and 00 is filler.
    std::string data("\x65\x64\x01\xFE\xFE\xFD\xFF\x00", 8);
    data += doubles(true, {0.5});
    // FC ends the data while the second case has just one value, so that case is left out of the
    // result.
    data += std::string("\xFC\0\0\0\0\0\0\0", 8);
    const std::string file = sav(true, 1, -1, 100, variables, "", data);
    EXPECT_EQ(readAs("t.sav", file), json(R"([{"A":1,"B":0,"C":-99,"D":null,"S":"","E":0.5}])"));
}

TEST(SPSSFiles, CaseCountsAndSentences) {
    // Without variables a case takes no bytes, so the count alone decides how many empty objects
    // come out.
    EXPECT_EQ(readAs("t.sav", sav(true, 0, 3, 100, {}, "", "")), json("[{},{},{}]"));
    // With neither a count nor any variables, the end of the data can't end the cases, since each
    // takes zero bytes. The limit of 2 million is what stops them.
    EXPECT_EQ(failureOf("t.sav", sav(true, 0, -1, 100, {}, "", "")), "t.sav has more than 2 million cases.");
    EXPECT_EQ(failureOf("t.sav", sav(true, 2, 1, 100, {}, "", "")),
              "t.sav uses zlib compression, which Calyxa doesn't read yet.");
    std::string wrongLayout = sav(true, 0, 1, 100, {}, "", "");
    // Offset 64 is the low byte of the layout code, after the 4-byte magic and the 60-byte product
    // name.
    wrongLayout[64] = 9;
    EXPECT_EQ(failureOf("t.sav", wrongLayout), "t.sav" + damagedSentence);
    std::string unknownRecord = sav(true, 0, 1, 100, {{0, "A"}}, "", "");
    // Offset 176 is the tag of the first dictionary record, turned here from a variable record
    // into type 5, which the reader doesn't know.
    unknownRecord[176] = 5;
    EXPECT_EQ(failureOf("t.sav", unknownRecord), "t.sav" + damagedSentence);
    // A continuation entry that no string covers, and strings short of their continuations.
    for (const std::vector<SPSSVariable>& variables :
         {std::vector<SPSSVariable>{{-1, ""}}, std::vector<SPSSVariable>{{20, "S"}, {0, "A"}, {0, "B"}},
          std::vector<SPSSVariable>{{0, "A"}, {20, "S"}, {-1, ""}}})
        EXPECT_EQ(failureOf("t.sav", sav(true, 0, 1, 100, variables, "", doubles(true, {1, 2, 3}))),
                  "t.sav" + damagedSentence);
    // Cuts the file three bytes into the 4-byte tag of the first dictionary record.
    EXPECT_EQ(failureOf("t.sav", sav(true, 0, 1, 100, {}, "", "").substr(0, 179)), "t.sav" + damagedSentence);
}

// ---- Stata ----

struct StataVariable {
    // 251 to 255 are the numeric types: byte, int, long, float and double. Small values such as 5
    // or 8 are strings of that many bytes; 250 is neither and is refused.
    std::uint8_t type;
    std::string name;
};

// Lays out the binary release-114 format, where sections follow one another without tags and sizes
// come from the variable count alone. `data` holds the rows back to back, in the byte order given
// by `little`.
std::string dta114(bool little, std::uint32_t n, const std::vector<StataVariable>& variables,
                   std::string_view data) {
    Out out{{}, little};
    // Four single bytes, so they read the same in both orders: the release, the byte order (2 for
    // little-endian, 1 for big-endian), the file type and a filler. The variable count therefore
    // sits at offset 4 and the row count at offset 6.
    out.uint(114, 1).uint(little ? 2 : 1, 1).uint(1, 1).uint(0, 1);
    out.uint(variables.size(), 2).uint(n, 4).field("label", 81).field("01 Jan 2024 10:00", 18);
    for (const auto& v : variables)
        out.uint(v.type, 1);
    for (const auto& v : variables)
        out.field(v.name, 33);
    // Zeros stand for four sections in a row: the sort list (2 bytes per variable and 2 to end
    // it), the display formats (49 each), the value-label names (33 each) and the variable labels
    // (81 each). One wrong width would shift the data that follows.
    out.zeros(2 * (variables.size() + 1) + 49 * variables.size() + 33 * variables.size() +
              81 * variables.size());
    out.uint(1, 1).uint(3, 4).raw("abc"); // an expansion field
    // Expansion fields run until one with type 0 and length 0. The rows start right after it.
    out.uint(0, 1).uint(0, 4).raw(data);
    return out.bytes;
}

TEST(StataFiles, BinaryValuesMissingThresholdsAndByteOrders) {
    const std::vector<StataVariable> variables{{251, "b"}, {252, "i"}, {253, "l"},
                                               {254, "f"}, {255, "d"}, {5, "s"}};
    const std::string expected =
        R"([{"b":100,"i":32740,"l":-5,"f":1.5,"d":0.25,"s":"ab"},)"
        R"({"b":-127,"i":-32767,"l":2147483620,"f":0.10000000149011612,"d":-3,"s":"hello"},)"
        R"({"b":null,"i":null,"l":null,"f":null,"d":null,"s":""}])";
    for (const bool little : {true, false}) {
        Out d{{}, little};
        // The largest ordinary values for the three integer types are 100, 32740 and 2147483620.
        // The first row holds two of these, and the second holds the third.
        d.uint(100, 1)
            .uint(32740, 2)
            .uint(static_cast<std::uint32_t>(-5), 4)
            .f32(1.5f)
            .f64(0.25)
            .field("ab", 5);
        // The casts keep the two's-complement bits at the field's width: -127 becomes 0x81 and
        // -32767 becomes 0x8001.
        d.uint(static_cast<std::uint8_t>(-127), 1)
            .uint(static_cast<std::uint16_t>(-32767), 2)
            .uint(2147483620, 4);
        d.f32(0.1f).f64(-3).field("hello", 5);
        // Each integer is one above its largest ordinary value, so it means missing. 1.8e38 and
        // 9e307 are finite but lie above Stata's largest float and double, so they are missing
        // too.
        d.uint(101, 1).uint(32741, 2).uint(2147483621, 4).f32(1.8e38f).f64(9e307).field("", 5);
        EXPECT_EQ(readAs("t.dta", dta114(little, 3, variables, d.bytes)), json(expected)) << little;
    }
}

TEST(StataFiles, RowLimitAndDamage) {
    const std::vector<StataVariable> none;
    // Rows without variables take no bytes but still count, as with SPSS.
    EXPECT_EQ(readAs("t.dta", dta114(true, 2, none, "")), json("[{},{}]"));
    // The row limit is reported even though the data is missing as well, so it takes precedence
    // over the damage sentence.
    EXPECT_EQ(failureOf("t.dta", dta114(true, 2000001, {{251, "b"}}, "")),
              "t.dta has more than 2 million rows.");
    // Two rows are declared and one is present. Unlike an SPSS file with an unknown count, the
    // complete row isn't kept.
    EXPECT_EQ(failureOf("t.dta", dta114(true, 2, {{251, "b"}}, "\x01")), "t.dta" + damagedSentence);
    EXPECT_EQ(failureOf("t.dta", dta114(true, 1, {{250, "x"}}, "\x01")), "t.dta" + damagedSentence);
}

// Lays out the newer Stata format, where tags enclose the sections. Any order other than "LSF"
// writes big-endian numbers, and a release other than 117 or 119 gets the widths of 118, which
// lets the tests name releases that must be refused.
std::string tagged(std::string_view release, std::string_view order,
                   const std::vector<std::pair<std::uint16_t, std::string>>& variables, std::uint64_t n,
                   std::string_view data, std::string_view strls) {
    const bool little = order == "LSF";
    const int r = release == "119" ? 119 : release == "117" ? 117 : 118;
    Out out{{}, little};
    out.raw("<stata_dta><header><release>").raw(release).raw("</release><byteorder>").raw(order);
    // The width of the variable count grows to 4 bytes in release 119, and the row count grows
    // from 4 to 8 bytes in 118. The names below widen from 33 to 129 bytes after release 117.
    out.raw("</byteorder><K>")
        .uint(variables.size(), r == 119 ? 4 : 2)
        .raw("</K><N>")
        .uint(n, r >= 118 ? 8 : 4);
    // The map that would give the section offsets is all zeros, so the values in these tests can
    // come out right only if sections are found without it.
    out.raw("</N><label></label></header><map>").zeros(16).raw("</map><variable_types>");
    for (const auto& v : variables)
        out.uint(v.first, 2);
    out.raw("</variable_types><varnames>");
    for (const auto& v : variables)
        out.field(v.second, r == 117 ? 33 : 129);
    out.raw("</varnames><data>").raw(data).raw("</data><strls>").raw(strls).raw("</strls></stata_dta>");
    return out.bytes;
}

TEST(StataFiles, TaggedReleasesAndLongStrings) {
    for (const std::string order : {"LSF", "MSF"}) {
        const bool little = order == "LSF";
        Out data{{}, little};
        // Release 118: v in the low 16 bits (LSF) or the top 16 bits (MSF) of one 8-byte number.
        auto ref = [&](std::uint64_t v, std::uint64_t o) {
            // For v = 1 and o = 1 this gives 0x10001 in LSF and 0x0001000000000001 in MSF. Either
            // way the file holds two bytes of v followed by six bytes of o.
            data.uint(little ? v | o << 16 : v << 48 | o, 8);
        };
        ref(1, 1);
        data.f64(2.5).uint(7, 1);
        ref(1, 2);
        data.f64(NAN).uint(101, 1);
        // The reference (0, 0) stands for an empty string, and (1, 9) below names an entry that
        // isn't in the table. Both must read as empty text.
        ref(0, 0);
        data.f64(1).uint(1, 1);
        ref(1, 9);
        data.f64(1).uint(1, 1);
        Out strls{{}, little};
        // An entry is its v and o, a kind, a length and the bytes. Kind 130 is text, whose length
        // of 6 counts é as two bytes. Kind 129 below is binary and is shown as its size, "(12
        // bytes)".
        strls.raw("GSO").uint(1, 4).uint(1, 8).uint(130, 1).uint(6, 4).raw(std::string("h\xC3\xA9llo", 6));
        strls.raw("GSO").uint(1, 4).uint(2, 8).uint(129, 1).uint(12, 4).zeros(12);
        // 32768 is a long string stored as a reference, 65526 a double and 65530 a byte, so a row
        // takes 8 + 8 + 1 = 17 bytes.
        const std::vector<std::pair<std::uint16_t, std::string>> variables{
            {32768, "note"}, {65526, "x"}, {65530, "b"}};
        const std::string file = tagged("118", order, variables, 4, data.bytes, strls.bytes);
        EXPECT_EQ(readAs("t.dta", file),
                  json(R"J([{"note":"héllo","x":2.5,"b":7},{"note":"(12 bytes)","x":null,"b":null},)J"
                       R"J({"note":"","x":1,"b":1},{"note":"","x":1,"b":1}])J"))
            << order;
    }
    // Release 117: two 4-byte parts.
    Out data;
    data.uint(1, 4).uint(1, 4);
    Out strls;
    // In release 117 o is 4 bytes wide, not 8. The stored length of 3 includes a closing zero
    // byte, which mustn't reach the value.
    strls.raw("GSO").uint(1, 4).uint(1, 4).uint(130, 1).uint(3, 4).raw(std::string("ok\0", 3));
    EXPECT_EQ(readAs("t.dta", tagged("117", "LSF", {{32768, "s"}}, 1, data.bytes, strls.bytes)),
              json(R"([{"s":"ok"}])"));

    EXPECT_EQ(failureOf("t.dta", tagged("120", "LSF", {}, 0, "", "")),
              "t.dta is Stata release 120, which Calyxa doesn't read.");
    // A release that isn't a number is reported as release 0.
    EXPECT_EQ(failureOf("t.dta", tagged("abc", "LSF", {}, 0, "", "")),
              "t.dta is Stata release 0, which Calyxa doesn't read.");
    // 65525 is one below the double type and is neither a number nor a string type.
    EXPECT_EQ(failureOf("t.dta", tagged("118", "LSF", {{65525, "x"}}, 1, "12345678", "")),
              "t.dta" + damagedSentence);
    EXPECT_EQ(failureOf("t.dta", tagged("118", "LSF", {}, 2000001, "", "")),
              "t.dta has more than 2 million rows.");
}

TEST(StataFiles, HostileCountsAreRefusedQuickly) {
    // 2,000,000 observations of 32,767 variables declared in a 200-byte file.
    std::string small = tagged("118", "LSF", {}, 2000000, "", "");
    // FF 7F in little-endian order is 32767. The row count of 2,000,000 is exactly at the limit,
    // so the row-limit sentence doesn't apply and the missing sections have to be noticed instead.
    small.replace(small.find("<K>") + 3, 2, std::string("\xFF\x7F", 2));
    small.resize(200, '\0');
    const TestSupport::ProcessorTimer start;
    EXPECT_EQ(failureOf("t.dta", small), "t.dta" + damagedSentence);
    std::string binary = dta114(true, 2000000, {}, "");
    // Offsets 4 and 5 hold the variable count in release 114, so this declares 32767 variables as
    // well. The one timer covers both files.
    binary[4] = '\xFF';
    binary[5] = '\x7F';
    EXPECT_EQ(failureOf("t.dta", binary), "t.dta" + damagedSentence);
    EXPECT_LT(start.elapsed(), std::chrono::seconds(1));
}

// ---- Avro ----

void zigzag(std::string& out, std::int64_t value) {
    // Zigzag interleaves the signs so that small negatives stay short: 0, -1, 1 and -3 become 0,
    // 1, 2 and 5. The right shift gives all ones for a negative value, and the XOR then flips its
    // bits.
    std::uint64_t v = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 64
    // becomes 128 and is written as 80 01. Testing at the end of the loop makes 0 come out as one
    // byte.
    do {
        std::uint8_t byte = v & 0x7F;
        v >>= 7;
        if (v)
            byte |= 0x80;
        out += static_cast<char>(byte);
    } while (v);
}

// Strings carry their length as a zigzag number, so "hi" is 04 68 69.
std::string avroText(std::string_view text) {
    std::string out;
    zigzag(out, static_cast<std::int64_t>(text.size()));
    return out.append(text);
}

// Exactly 16 bytes, as Avro requires. The header and each block must end with the same marker.
const std::string syncMarker = "0123456789abcdef";

// Writes the metadata, then each block as its record count, byte size, bytes and marker. An empty
// `codec` leaves the key out altogether, which is not the same as naming the codec "null". Block
// bytes must already be compressed to suit the codec.
std::string avroFile(std::string_view schema, std::string_view codec,
                     const std::vector<std::pair<std::int64_t, std::string>>& blocks) {
    std::string out("Obj\x01", 4);
    zigzag(out, codec.empty() ? 1 : 2);
    out += avroText("avro.schema") + avroText(schema);
    if (!codec.empty())
        out += avroText("avro.codec") + avroText(codec);
    // A zero count ends the metadata map.
    out += '\0';
    out += syncMarker;
    for (const auto& [count, bytes] : blocks) {
        zigzag(out, count);
        zigzag(out, static_cast<std::int64_t>(bytes.size()));
        out += bytes + syncMarker;
    }
    return out;
}

TEST(AvroFiles, SchemasAndValues) {
    struct Case {
        std::string schema;
        std::int64_t count;
        std::string bytes;
        std::string expected; // JSON, or the sentence after the file name
    };
    std::string ab;
    zigzag(ab, -3);
    ab += avroText("hi");
    const std::string pointRecord =
        R"({"type":"record","name":"Point","namespace":"org.example","fields":[{"name":"x","type":"int"}]})";
    // Numbers in the bytes are zigzag, so 02 04 01 reads as 1, 2, -1. Union index 04 is branch 2
    // of a union with two branches and counts as damage, while enum index 0A is 5 and comes out as
    // "5" for want of a symbol. A date stays the plain number 64, and bytes and fixed become
    // base64. The literal for "abc" is split because \x06abc would be one hex escape.
    const std::vector<Case> cases{
        {R"("long")", 3, "\x02\x04\x01", "[1,2,-1]"},
        {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"},{"name":"b","type":"string"}]})",
         1, ab, R"([{"a":-3,"b":"hi"}])"},
        {R"(["null","string"])", 1, std::string("\0", 1), "[null]"},
        {R"(["null","string"])", 1, "\x04", damagedSentence},
        {R"({"type":"enum","name":"E","symbols":["A","B"]})", 2, "\x02\x0A", R"(["B","5"])"},
        {R"({"type":"int","logicalType":"date"})", 1, "\x80\x01", "[64]"},
        {R"("boolean")", 2, std::string("\x01\0", 2), "[true,false]"},
        {R"("float")", 1, std::string("\xCD\xCC\xCC\x3D", 4), "[0.10000000149011612]"},
        {R"("double")", 1, std::string("\0\0\0\0\0\0\xF8\x7F", 8), "[null]"},
        {R"("bytes")", 1,
         "\x06"
         "abc",
         R"(["YWJj"])"},
        {R"({"type":"fixed","name":"F","size":2})", 1, "hi", R"(["aGk="])"},
        {R"({"type":"array","items":"int"})", 1, std::string("\x06\x02\x04\x06\0", 5), "[[1,2,3]]"},
        {R"({"type":"map","values":"long"})", 1, std::string("\x02\x02k\x08\0", 5), R"([{"k":4}])"},
        {R"({"type":"record","name":"Outer","fields":[{"name":"p","type":{"type":"record","name":"In","fields":[{"name":"v","type":"int"}]}},{"name":"q","type":"In"}]})",
         1, "\x02\x04", R"([{"p":{"v":1},"q":{"v":2}}])"},
        {R"({"type":"record","name":"O","fields":[{"name":"u","type":["null",{"type":"record","name":"Hidden","fields":[]}]},{"name":"h","type":"Hidden"}]})",
         1, std::string("\0", 1), " uses an Avro type Calyxa doesn't read (Hidden)."},
        // Namespaced types, referred to by full name the way Avro's own writers do.
        {R"({"type":"record","name":"Holder","namespace":"org.example","fields":[{"name":"first","type":)" +
             pointRecord +
             R"(},{"name":"second","type":["null","org.example.Point"]},{"name":"third","type":"Point"}]})",
         1, "\x02\x02\x04\x06", R"([{"first":{"x":1},"second":{"x":2},"third":{"x":3}}])"},
        {R"({"type":"nothing"})", 1, "", " uses an Avro type Calyxa doesn't read (nothing)."},
        {R"({"type":"string"})", 1, "\x01", damagedSentence},
    };
    for (const Case& c : cases) {
        const std::string file = avroFile(c.schema, "", {{c.count, c.bytes}});
        // No JSON text in the table starts with a space, so a leading space marks a failure
        // sentence.
        if (c.expected.starts_with(" "))
            EXPECT_EQ(failureOf("t.avro", file), "t.avro" + c.expected) << c.schema;
        else
            EXPECT_EQ(readAs("t.avro", file), json(c.expected)) << c.schema;
    }
}

TEST(AvroFiles, ContainerCodecsAndLimits) {
    // A file without blocks is an empty list, not an error.
    EXPECT_EQ(readAs("t.avro", avroFile(R"("int")", "", {})), json("[]"));
    // Records of successive blocks join into one list.
    EXPECT_EQ(readAs("t.avro", avroFile(R"("int")", "null", {{2, "\x02\x04"}, {1, "\x06"}})),
              json("[1,2,3]"));
    EXPECT_EQ(readAs("t.avro", avroFile(R"("int")", "deflate", {{3, rawDeflate("\x02\x04\x06")}})),
              json("[1,2,3]"));
    EXPECT_EQ(failureOf("t.avro", avroFile(R"("int")", "deflate", {{1, "not deflate"}})),
              "t.avro" + damagedSentence);
    // The codec is refused from the header alone, since there are no blocks to decompress.
    EXPECT_EQ(failureOf("t.avro", avroFile(R"("int")", "snappy", {})),
              "t.avro uses snappy compression, which Calyxa doesn't read.");
    EXPECT_EQ(failureOf("t.avro", avroFile("{", "", {})), "t.avro" + damagedSentence);
    std::string wrongSync = avroFile(R"("int")", "", {{1, "\x02"}});
    // The last byte of the file is the last byte of the block's marker, so the marker no longer
    // matches the one in the header.
    wrongSync.back() = 'X';
    EXPECT_EQ(failureOf("t.avro", wrongSync), "t.avro" + damagedSentence);
    // Nesting deeper than 64 levels.
    std::string deep = R"("int")";
    for (int i = 0; i < 64; ++i)
        deep = R"({"type":"array","items":)" + deep + "}";
    std::string nested;
    // Each 02 is an item count of 1 and opens the next array inside.
    for (int i = 0; i < 64; ++i)
        nested += '\x02';
    EXPECT_EQ(failureOf("t.avro", avroFile(deep, "", {{1, nested}})), "t.avro" + damagedSentence);
}

TEST(AvroFiles, HostileBlocksStopWithinBounds) {
    const TestSupport::ProcessorTimer start;
    // 2^62 nulls in one block: the record limit stops it.
    std::string block;
    // A null takes no bytes, so the block's size is 0 and running out of input can't end the loop.
    // 2^62 doubles to 2^63, which still fits the unsigned value in zigzag.
    zigzag(block, std::int64_t{1} << 62);
    std::string nulls("Obj\x01", 4);
    zigzag(nulls, 1);
    nulls += avroText("avro.schema") + avroText(R"("null")") + '\0' + syncMarker + block + '\0' + syncMarker;
    EXPECT_EQ(failureOf("t.avro", nulls), "t.avro has more than 2 million records.");
    EXPECT_LT(start.elapsed(),
              std::chrono::seconds(TestSupport::sanitizedBuild ? 30 : 3));
}

// A raw DEFLATE stream that inflates to `bytes` zero bytes from a few hundred kilobytes: fixed-code
// blocks of one literal and then matches of 258 at distance 1.
std::string deflateBomb(std::uint64_t bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    auto put = [&](std::uint32_t value, int count) { // least significant bit first
        // At most 7 bits wait in the buffer between calls and no call adds more than 8, so 32 bits
        // are plenty. `value` must have no bits set above `count`.
        buffer |= value << bits;
        bits += count;
        while (bits >= 8) {
            out += static_cast<char>(buffer & 0xFF);
            buffer >>= 8;
            bits -= 8;
        }
    };
    auto code = [&](std::uint32_t value, int count) { // Huffman codes go most significant bit first
        // Turns the code round so that put, which writes the lowest bit first, sends its highest
        // bit first: 0x30 in 8 bits becomes 0x0C.
        std::uint32_t reversed = 0;
        for (int i = 0; i < count; ++i)
            reversed |= ((value >> i) & 1) << (count - 1 - i);
        put(reversed, count);
    };
    put(1, 1);     // final block
    put(1, 2);     // fixed codes
    code(0x30, 8); // literal 0
    // Each pass spends 13 bits on 258 zeros copied from the byte before, which is why a literal
    // has to come first. The loop stops before passing `bytes`, so the output can fall up to 257
    // bytes short.
    for (std::uint64_t made = 1; made + 258 <= bytes; made += 258) {
        code(0xC5, 8); // length 258
        code(0, 5);    // distance 1
    }
    code(0, 7); // end of block
    // Pushes out a last partial byte. With 1 to 7 bits waiting, seven more complete it; with none
    // waiting, the seven stay in the buffer and no byte is added.
    put(0, 7);
    return out;
}

TEST(AvroFiles, DeflateBombIsRefused) {
    // The extra 1024 bytes outweigh the up to 257 that deflateBomb may fall short, so the stream
    // does inflate to more than 256 MiB.
    const std::string bomb = deflateBomb((256ull << 20) + 1024);
    const TestSupport::ProcessorTimer start;
    // The schema is null, so the one record needs none of the inflated bytes. The refusal can come
    // only from the size, and the smaller stream below passes with its bytes unread.
    EXPECT_EQ(failureOf("t.avro", avroFile(R"("null")", "deflate", {{1, bomb}})), "t.avro" + damagedSentence);
    // Inflating 256 MiB to learn the size takes a few tenths of a second on an idle machine; the bound
    // leaves room for a busy one. Nothing of it is kept.
    EXPECT_LT(start.elapsed(),
              std::chrono::seconds(TestSupport::sanitizedBuild ? 60 : 10));
    // The same stream a little below the ceiling inflates.
    EXPECT_EQ(readAs("t.avro", avroFile(R"("null")", "deflate", {{1, deflateBomb(1 << 20)}})),
              json("[null]"));
}

// ---- NetCDF ----

// The classic layout of the example: time (unlimited, 3 records), lat 2, lon 2; temp(time, lat, lon)
// floats; lat(lat) doubles; a char variable; global attributes.
std::string netcdf(int version) {
    // Counts, lengths and dimension numbers are 8 bytes wide in version 5 and 4 bytes in the
    // others. Offsets are 4 bytes wide only in version 1, so the two widths vary separately.
    const int w = version == 5 ? 8 : 4;
    const int offsetWidth = version == 1 ? 4 : 8;
    auto name = [&](Out& out, std::string_view text) {
        // Names are padded to a multiple of 4: "lat" gets one zero, "title" three and "temp" none.
        // The outer remainder turns a padding of 4 into 0.
        out.uint(text.size(), w).raw(text).zeros((4 - text.size() % 4) % 4);
    };
    auto header = [&](std::uint64_t tempBegin, std::uint64_t latBegin, std::uint64_t labelBegin) {
        Out out{{}, false};
        out.raw("CDF").uint(static_cast<std::uint64_t>(version), 1).uint(3, w);
        // Tag 10 opens the dimensions, 12 the attributes and 11 the variables, each followed by
        // its count.
        out.uint(10, 4).uint(4, w);
        name(out, "time");
        // Length 0 marks the unlimited dimension; its real length is the record count in the
        // header.
        out.uint(0, w);
        name(out, "lat");
        out.uint(2, w);
        name(out, "lon");
        out.uint(2, w);
        name(out, "n");
        out.uint(12, w);
        out.uint(12, 4).uint(3, w);
        name(out, "title");
        out.uint(2, 4).uint(5, w).raw("Hello").zeros(3);
        name(out, "scale");
        out.uint(5, 4).uint(1, w).f32(1.5f);
        name(out, "range");
        out.uint(5, 4).uint(3, w).f32(1).f32(2).f32(3).zeros(0);
        out.uint(11, 4).uint(3, w);
        name(out, "temp");
        // Dimensions 0, 1 and 2, no attributes, type 5 (float), then 16 bytes for one record: 2 ×
        // 2 values of 4 bytes. The size leaves out the unlimited dimension.
        out.uint(3, w).uint(0, w).uint(1, w).uint(2, w).uint(0, 4).uint(0, w).uint(5, 4).uint(16, w).uint(
            tempBegin, offsetWidth);
        name(out, "lat");
        out.uint(1, w).uint(1, w).uint(0, 4).uint(0, w).uint(6, 4).uint(16, w).uint(latBegin, offsetWidth);
        name(out, "label");
        out.uint(1, w).uint(3, w).uint(0, 4).uint(0, w).uint(2, 4).uint(12, w).uint(labelBegin, offsetWidth);
        return out.bytes;
    };
    // The header holds the offsets of data that comes after it, so its length must be known first.
    // Offsets have a fixed width, so a pass with zeros has the same length as the final one.
    const std::uint64_t size = header(0, 0, 0).size();
    // Fixed variables first, then the records.
    const std::uint64_t lat = size, label = lat + 16, records = label + 12;
    Out out{{}, false};
    // The data must follow in the order of the offsets worked out above: 16 bytes of lat, 12 of
    // label, then the records. Value i of record r is r × 10 + i, so a mix-up of records would
    // show in the numbers.
    out.raw(header(records, lat, label)).f64(-45).f64(45.5).raw(std::string("abc\0\0\0\0\0\0\0\0\0", 12));
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 4; ++i)
            out.f32(static_cast<float>(r * 10 + i));
    return out.bytes;
}

TEST(NetCDFFiles, ClassicOffsetAndDataLayouts) {
    // time has length 3, taken from the record count. An attribute with one value is a plain value
    // and one with several is a list, and the label text loses its zero padding.
    const DataValue expected = json(R"({"dimensions":{"time":3,"lat":2,"lon":2,"n":12},
        "attributes":{"title":"Hello","scale":1.5,"range":[1,2,3]},
        "variables":{"temp":{"dimensions":["time","lat","lon"],"attributes":{},"values":[0,1,2,3,10,11,12,13,20,21,22,23]},
                     "lat":{"dimensions":["lat"],"attributes":{},"values":[-45,45.5]},
                     "label":{"dimensions":["n"],"attributes":{},"values":["abc"]}}})");
    for (const int version : {1, 2, 5})
        EXPECT_EQ(readAs("t.nc", netcdf(version)), expected) << version;
    // An unknown version byte with 8-byte offsets reads like CDF-2.
    std::string three = netcdf(2);
    // Byte 3 is the version. StatsData::detail gives no label for version 3, yet the file can
    // still be read.
    three[3] = 3;
    EXPECT_EQ(readAs("t.nc", three), expected);
}

TEST(NetCDFFiles, DamageAndHostileLayouts) {
    std::string badIndex = netcdf(1);
    // Finds the variable lat, not the dimension: the pattern is the padded name, a dimension count
    // of 1 and dimension number 1. Offset 40 is just past the dimension's own entry. Byte 11 of
    // the match is the low byte of the dimension number, and 9 is out of range with four
    // dimensions.
    const std::size_t latDims = badIndex.find(std::string("lat\0\0\0\0\x01\0\0\0\x01", 12), 40);
    ASSERT_NE(latDims, std::string::npos);
    badIndex[latDims + 11] = 9;
    EXPECT_EQ(failureOf("t.nc", badIndex), "t.nc" + damagedSentence);
    std::string missingRecords = netcdf(1);
    missingRecords[7] = 4; // four records declared, three present
    EXPECT_EQ(failureOf("t.nc", missingRecords), "t.nc" + damagedSentence);
    std::string streaming = netcdf(1);
    // A record count of all ones means the writer left it open. The reader doesn't work it out
    // from the file's size.
    streaming.replace(4, 4, "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(failureOf("t.nc", streaming), "t.nc" + damagedSentence);

    // Many variables on one offset, a record size of 0 and a million records of 5·10^7 values each.
    const TestSupport::ProcessorTimer start;
    Out out{{}, false};
    out.raw("CDF\x01").uint(1000000, 4).uint(10, 4).uint(2, 4);
    out.uint(1, 4).raw("r\0\0\0").uint(0, 4).uint(1, 4).raw("x\0\0\0").uint(49999999, 4);
    out.uint(0, 4).uint(0, 4).uint(11, 4).uint(50, 4);
    for (int v = 0; v < 50; ++v) {
        // Starting at 10 keeps the numbers at two digits, so each name is 3 bytes long and one
        // zero pads it.
        const std::string name = "v" + std::to_string(10 + v);
        out.uint(3, 4)
            .raw(name)
            .zeros(1)
            .uint(2, 4)
            .uint(0, 4)
            .uint(1, 4)
            .uint(0, 4)
            .uint(0, 4)
            .uint(1, 4)
            .uint(0, 4)
            .uint(0, 4);
    }
    out.zeros(64);
    EXPECT_EQ(failureOf("t.nc", out.bytes), "t.nc" + damagedSentence);
    EXPECT_LT(start.elapsed(), std::chrono::seconds(1));
}

// ---- Tables written row by row ----

TEST(StatsTables, StreamedCSVEqualsTheTableWriter) {
    TestSupport::TemporaryFolder folder;
    const std::vector<StataVariable> variables{{251, "b"}, {255, "d"}, {8, "s"}};
    Out d;
    // The cells hold what delimited text has to treat specially: a comma, quotation marks and
    // missing numbers. The SPSS file below adds a line break inside a cell.
    d.uint(1, 1).f64(0.5).field("a,b", 8).uint(101, 1).f64(9e307).field("say \"hi\"", 8);
    const std::vector<std::pair<std::string, std::string>> files{
        {"t.dta", dta114(true, 2, variables, d.bytes)},
        {"t.sav", sav(true, 0, 1, 100, {{0, "N"}, {8, "S"}}, "", doubles(true, {2.5}) + "x\ny     ")},
        {"odd.dta", dta114(true, 1, {{251, "column1"}}, "\x01")}, // a name the writer would treat specially
        {"empty.dta", dta114(true, 0, variables, "")}};
    for (const auto& [name, bytes] : files) {
        const auto source = folder.write(name, bytes);
        for (const auto format : {OutputFormat::csv, OutputFormat::tsv}) {
            const auto streamed = folder.path() / (name + ".streamed");
            const auto whole = folder.path() / (name + ".whole");
            // Both formats use the same two output paths, so the files of the previous pass are
            // removed first. Otherwise old output could be compared in place of new.
            std::filesystem::remove(streamed);
            std::filesystem::remove(whole);
            // Failures are compared as well as text: the direct conversion must fail with the same
            // sentence as the two-step way, or neither may fail.
            const std::string a = failure([&] { DataConverter::convert(source, format, streamed); });
            const std::string b =
                failure([&] { DataConverter::write(DataConverter::read(source), format, whole); });
            EXPECT_EQ(a, b) << name;
            EXPECT_EQ(TestSupport::readFile(streamed), TestSupport::readFile(whole)) << name;
        }
    }
}

// An SPSS file is read from disk a piece at a time: values that straddle the pieces, and a raw value
// right after its code block was read in the piece before, come out as from the whole file.
TEST(StatsTables, SPSSReadPieceByPieceEqualsTheWholeFile) {
    TestSupport::TemporaryFolder folder;
    const std::vector<SPSSVariable> variables{{0, "A"}, {0, "B"}, {0, "C"}, {8, "S"}};
    constexpr int cases = 70000; // about 2.5 MB of data either way, read in three pieces
    std::string packed, plain, plainBig;
    // Steps by two because a block of 8 codes covers two cases of four variables, so `cases` must
    // be even. A packed pair takes 8 + 2 × 32 = 72 bytes.
    for (int i = 0; i < cases; i += 2) {
        // Two cases a block, every value stored raw after its codes.
        packed += std::string(8, '\xFD');
        for (const int c : {i, i + 1}) {
            // Pads or cuts to exactly 8 bytes, the width of S. The longest text, "s69999", still
            // fits whole.
            const std::string text = ("s" + std::to_string(c) + "       ").substr(0, 8);
            packed += doubles(true, {double(c), c * 0.5, -c}) + text;
            plain += doubles(true, {double(c), c * 0.5, -c}) + text;
            plainBig += doubles(false, {double(c), c * 0.5, -c}) + text;
        }
    }
    // The three files cover packed codes, plain little-endian data with a long name, and
    // big-endian data whose count of -1 leaves the end of the file to end the cases.
    const std::vector<std::pair<std::string, std::string>> files{
        {"packed.sav", sav(true, 1, cases, 100, variables, "", packed)},
        {"plain.sav", sav(true, 0, cases, 100, variables, "A=First", plain)},
        {"big.sav", sav(false, 0, -1, 100, variables, "", plainBig)}};
    for (const auto& [name, bytes] : files) {
        const auto source = folder.write(name, bytes);
        const auto streamed = folder.path() / (name + ".csv");
        const auto whole = folder.path() / (name + ".whole.csv");
        DataConverter::convert(source, OutputFormat::csv, streamed);
        DataConverter::write(DataConverter::read(source), OutputFormat::csv, whole);
        const std::string csv = TestSupport::readFile(streamed);
        EXPECT_EQ(csv, TestSupport::readFile(whole)) << name;
        // Two wrong results could still equal each other, so the last row is checked by value:
        // case 69999, its half and its negative. It also shows that no case was lost at the end.
        EXPECT_TRUE(csv.ends_with("\r\n69999,34999.5,-69999,s69999\r\n")) << name;
    }

    // The size limit holds before anything is read.
    const auto huge = folder.write("huge.sav", sav(true, 0, 1, 100, variables, "", plain));
    // Growing the file by resizing leaves its valid start in place, so the size is the one reason
    // to refuse it.
    std::filesystem::resize_file(huge, DataConverter::maxFileBytes + 1);
    EXPECT_EQ(failure([&] { DataConverter::convert(huge, OutputFormat::csv, folder.path() / "huge.csv"); }),
              "huge.sav is larger than 64 MB.");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "huge.csv"));
}

} // namespace

} // namespace StatsDataTestsFile
