/*
 * Checks the MessagePack, CBOR and BSON readers on bytes written out in the tests, then
 * DataConverter, which reads the same formats from files. Tables pair input with its expected
 * outcome; expectCases passes each input to outcome, which turns the decoded value or the failure
 * message into one comparable string. Values are compared as JSON text, so the tables also fix how
 * things JSON lacks are written, such as byte strings and keys that aren't strings. Other tests
 * probe the limits on depth, number of values and key text from both sides. The last one reads
 * files made by Python libraries and is skipped where those are missing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace BinaryDataReadersTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;
using Decoder = std::function<V(std::span<const std::uint8_t>)>;

// Bytes written as hexadecimal pairs; blanks are ignored.
std::string hex(std::string_view digits) {
    std::string out;
    // Holds the first digit of a pair until the second arrives; -1 means that none is waiting.
    // Digits must come in pairs, as a single one at the end adds no byte.
    int high = -1;
    for (const char c : digits) {
        if (c == ' ')
            continue;
        // Setting bit 0x20 turns capital letters into small ones, so A and a both give 10. Other
        // characters aren't checked. For "a1" the pair becomes 10 << 4 | 1, the byte 0xA1.
        const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = value;
        } else {
            out += static_cast<char>(high << 4 | value);
            high = -1;
        }
    }
    return out;
}

// A literal passed as the view stops at its first zero byte, so input that contains one must come
// as a std::string built with its length.
std::string repeated(std::string_view bytes, std::size_t count) {
    std::string out;
    // Reserved in one go because the limit tests ask for millions of bytes.
    out.reserve(bytes.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += bytes;
    return out;
}

// Only a view: the string has to live until the decoder returns, which a temporary in the same
// expression does.
std::span<const std::uint8_t> span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The value's JSON text, or "fails: " and the reader's message.
std::string outcome(const Decoder& decode, const std::string& bytes) {
    // Only the readers' own failure type is turned into text. Any other exception goes on to
    // GoogleTest and fails the test, so a table can't mistake it for a refusal.
    try {
        return JSONText::write(decode(span(bytes)));
    } catch (const BinaryData::Failure& failure) {
        return "fails: " + failure.message;
    }
}

struct Case {
    std::string bytes;
    std::string expected; // JSON text, or "fails: " and the message
};

void expectCases(const Decoder& decode, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The expected JSON is read and written again, so a table can lay it out freely without
        // matching the writer's spacing and line breaks.
        const std::string expected =
            c.expected.starts_with("fails: ") ? c.expected : JSONText::write(json(c.expected));
        // The input is printed with its unprintable bytes escaped, since the cases have no names.
        EXPECT_EQ(outcome(decode, c.bytes), expected) << "bytes " << ::testing::PrintToString(c.bytes);
    }
}

// A little-endian 32-bit length.
std::string le32(std::size_t value) {
    // The low byte comes first: le32(3) is 03 00 00 00. Bits above the 32nd are dropped.
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// A BSON document around the elements: its length, the elements and the terminator.
std::string document(const std::string& elements) {
    // The length counts its own four bytes and the final zero as well, hence the 5. An empty
    // document is 05 00 00 00 00.
    return le32(elements.size() + 5) + elements + std::string(1, '\0');
}

// `levels` documents each holding the next under the name a; the innermost one is empty.
std::string nestedDocuments(int levels) {
    std::string inner = document("");
    // Starts at 1 because the innermost document is already a level. The literal is split after
    // \x03 because the letter a is a hexadecimal digit and would otherwise become part of the
    // escape.
    for (int i = 1; i < levels; ++i)
        inner = document(std::string("\x03"
                                     "a",
                                     2) +
                         std::string(1, '\0') + inner);
    return inner;
}

bool hasPythonModules(const char* modules) {
    // Python exits with 0 only if every module in the list could be imported.
    return TestSupport::capture({"/usr/bin/python3", "-c", std::string("import ") + modules}).status == 0;
}

using TestSupport::bakeSentence;

} // namespace

TEST(MessagePackReader, ReadsEveryKindOfItem) {
    // Keys that aren't strings become their JSON text, so a list used as a key keeps its line
    // breaks, and repeated keys are all kept. Byte strings become base64 text with a prefix; an
    // extension gives just its data, so d4 05 01 loses the type 05 and leaves AQ==. Whole floats
    // lose their fraction, and negative zero its sign. Invalid UTF-8 turns into the replacement
    // character. One top value stands for itself, while several, as in 01 02, are gathered in a
    // list.
    const std::vector<Case> cases = {
        {hex("93 01 a1 61 c0"), R"([1, "a", null])"},
        {hex("81 01 c3"), R"({"1": true})"},
        {hex("81 92 01 02 c3"), R"({"[\n  1,\n  2\n]": true})"},
        {hex("82 a1 61 01 a1 61 02"), R"({"a": 1, "a": 2})"},
        {hex("82 c0 01 c2 02"), R"({"null": 1, "false": 2})"},
        {hex("81 c4 01 00 c0"), R"({"base64:AA==": null})"},
        {hex("cb 40 08 00 00 00 00 00 00"), "3"},
        {hex("ca 3f 00 00 00"), "0.5"},
        {hex("cb 3f b9 99 99 99 99 99 9a"), "0.1"},
        {hex("cb 80 00 00 00 00 00 00 00"), "0"},
        {hex("cb 43 0c 6b f5 26 34 00 00"), "1e+15"},
        {hex("cb 43 0c 6b f5 26 33 ff ff"), "999999999999999.9"},
        {hex("cf ff ff ff ff ff ff ff ff"), "18446744073709551615"},
        {hex("d3 80 00 00 00 00 00 00 00"), "-9223372036854775808"},
        {hex("ff"), "-1"},
        {hex("e0"), "-32"},
        {hex("d0 80"), "-128"},
        {hex("d1 ff fe"), "-2"},
        {hex("d2 ff ff ff ff"), "-1"},
        {hex("cd 01 2c"), "300"},
        {hex("c4 03 01 02 03"), R"("base64:AQID")"},
        {hex("c4 00"), R"("base64:")"},
        {hex("d4 05 01"), R"("base64:AQ==")"},
        {hex("c7 02 07 01 02"), R"("base64:AQI=")"},
        {hex("d9 02 c3 a9"), R"("é")"},
        {hex("a2 ff 61"), "\"\xEF\xBF\xBD"
                          "a\""},
        {hex("dc 00 00"), "[]"},
        {hex("01 02"), "[1, 2]"},
        {hex("91 01 02"), "[[1], 2]"},
    };
    // The same table form serves all three formats, as each reader takes a span of bytes and
    // returns a DataValue.
    expectCases(BinaryData::messagePack, cases);
}

TEST(MessagePackReader, RefusesBrokenInput) {
    // An input without any value is refused, unlike an empty BSON file. A failure in a later top
    // value refuses the whole input, so 01 c1 doesn't give 1. The cases that end early stop at
    // different places: inside a string, between a map's key and value, after an extension's type,
    // and within a number.
    const std::vector<Case> cases = {
        {"", "fails: ends early"},
        {hex("c1"), "fails: uses an unknown MessagePack type"},
        {hex("01 c1"), "fails: uses an unknown MessagePack type"},
        {hex("a3 61 62"), "fails: ends early"},
        {hex("92 01"), "fails: ends early"},
        {hex("81 01"), "fails: ends early"},
        {hex("c7 02"), "fails: ends early"},
        {hex("d4"), "fails: ends early"},
        {hex("d4 05"), "fails: ends early"},
        {hex("cb 40 08"), "fails: ends early"},
        {hex("cd 01"), "fails: ends early"},
        // Counts and lengths far beyond the input end early instead of reserving memory.
        {hex("dd ff ff ff ff 01"), "fails: ends early"},
        {hex("df ff ff ff ff 01 02"), "fails: ends early"},
        {hex("db ff ff ff ff 61"), "fails: ends early"},
        {hex("c6 ff ff ff ff 61"), "fails: ends early"},
        {hex("c9 ff ff ff ff 01 61"), "fails: ends early"},
        // Errors inside a hostile container come out as they occur.
        {hex("dd ff ff ff ff 01 c1"), "fails: uses an unknown MessagePack type"},
    };
    expectCases(BinaryData::messagePack, cases);
}

// The top value is at depth 0; an item at depth 64 is refused before it is read.
TEST(MessagePackReader, LimitsNesting) {
    // 63 arrays take the depths 0 to 62, which leaves depth 63 for the number. An empty array fits
    // there too, as nothing lies inside it. The 64 arrays with nothing after them show that depth
    // is checked before the end of input. Keys count as a level like values, and 100,000 open
    // arrays must stop at the limit rather than use up the stack.
    const std::vector<Case> cases = {
        {repeated("\x91", 63) + "\x01", repeated("[", 63) + "1" + repeated("]", 63)},
        {repeated("\x91", 63) + "\x90", repeated("[", 64) + repeated("]", 64)},
        {repeated("\x91", 64) + "\x01", "fails: is nested too deeply"},
        {repeated("\x91", 64), "fails: is nested too deeply"},
        {repeated("\x81\x01", 64) + "\x01", "fails: is nested too deeply"},
        {repeated("\xdd\xff\xff\xff\xff", 100000), "fails: is nested too deeply"},
    };
    expectCases(BinaryData::messagePack, cases);
}

TEST(MessagePackReader, LimitsTheNumberOfValues) {
    // Nils and empty strings, the values quickest to read. An array of 4,999,999 nils is 5,000,000
    // values with the array itself.
    const std::string accepted = hex("dd 00 4c 4b 3f") + std::string(4'999'999, '\xc0');
    const V read = BinaryData::messagePack(span(accepted));
    EXPECT_EQ(read.items().size(), 4'999'999u);
    EXPECT_TRUE(read.items().back().isNull());
    // Map keys count: 2,500,000 pairs and the map are one value too many.
    const std::string pairs = hex("df 00 26 25 a0") + repeated("\xa0\xc0", 2'500'000);
    EXPECT_EQ(outcome(BinaryData::messagePack, pairs), "fails: has too many values");
}

// A key that is a map is written as JSON text, and each level of such keys quotes the one inside
// again, doubling its backslashes: a short file must not spell out gigabytes of key text.
TEST(MessagePackReader, BoundsTheTextOfNestedKeys) {
    const auto nestedKeys = [](int levels) {
        // Opens all the maps first, puts a string of one backslash in the innermost as its key,
        // then gives each map, from the inside out, a nil as its value.
        return repeated("\x81", levels) + "\xa1\\" + repeated("\xc0", levels);
    };
    // Two levels show the growth: the backslash is written as two in the inner map's text, and
    // that text is quoted once more as the outer key.
    EXPECT_EQ(BinaryData::messagePack(span(nestedKeys(2))),
              json(R"json({"{\n  \"\\\\\": null\n}": null})json"));
    // Sixty levels stay below the nesting limit of 64, so only the bound on key text can refuse
    // them. Written out, the innermost backslash would have doubled about 60 times.
    EXPECT_EQ(outcome(BinaryData::messagePack, nestedKeys(60)), "fails: has keys that are too large");
    // Plenty of ordinary list keys, as a dictionary keyed by pairs gives, stay within the bound.
    std::string pairKeys = hex("de ff ff");
    // Each key is the list of i, as a 16-bit number, and 1. Since i is different every time, no
    // key repeats.
    for (int i = 0; i < 0xFFFF; ++i)
        pairKeys += hex("92 cd") + static_cast<char>(i >> 8) + static_cast<char>(i & 0xFF) + hex("01 c0");
    const V read = BinaryData::messagePack(span(pairKeys));
    // The last i is 65,534. Seeing its key at the end shows that the whole map was read.
    EXPECT_EQ(read.members().back().first, "[\n  65534,\n  1\n]");
    // The same shape in CBOR: a1 opens a map of one pair, 61 a string of one byte, and f6 is null.
    // Both readers have to keep the bound.
    EXPECT_EQ(outcome(BinaryData::cbor, repeated("\xa1", 60) + "\x61\\" + repeated("\xf6", 60)),
              "fails: has keys that are too large");
}

TEST(MessagePackReader, FormatsFloatsLikeTheLibrary) {
    // JSON has no numbers for NaN and infinity, so the value's text is compared directly instead
    // of going through a table.
    EXPECT_EQ(BinaryData::messagePack(span(hex("ca 7f c0 00 00"))).text(), "nan");
    EXPECT_EQ(BinaryData::messagePack(span(hex("cb 7f f0 00 00 00 00 00 00"))).text(), "inf");
    EXPECT_EQ(BinaryData::messagePack(span(hex("cb c0 0c 00 00 00 00 00 00"))).text(), "-3.5");
}

TEST(CBORReader, ReadsEveryKindOfItem) {
    // A negative integer is -1 minus the stored number: 39 01 f3 stores 499 and gives -500, and
    // the largest 64-bit number gives -18446744073709551616, below the range of a signed 64-bit
    // integer. Tags are dropped and their content kept. Chunks are joined before the text is
    // decoded, so an é split across two chunks survives. The simple value f8 20 takes its second
    // byte with it and becomes null, which leaves 01 as a separate value.
    const std::vector<Case> cases = {
        {hex("39 01 f3"), "-500"},
        {hex("20"), "-1"},
        {hex("3b 7f ff ff ff ff ff ff ff"), "-9223372036854775808"},
        {hex("3b ff ff ff ff ff ff ff ff"), "-18446744073709551616"},
        {hex("1b ff ff ff ff ff ff ff ff"), "18446744073709551615"},
        {hex("1f"), "0"},
        {hex("3f"), "-1"},
        {hex("f9 3c 00"), "1"},
        {hex("f9 c4 00"), "-4"},
        {hex("f9 00 01"), "5.960464477539063e-08"},
        {hex("f9 38 00"), "0.5"},
        {hex("fa 47 c3 50 00"), "100000"},
        {hex("fb 3f f8 00 00 00 00 00 00"), "1.5"},
        {hex("c1 1a 66 32 2e 40"), "1714564672"},
        {hex("d8 20 63 61 62 63"), R"("abc")"},
        {hex("5f 41 01 41 02 ff"), R"("base64:AQI=")"},
        {hex("5f ff"), R"("base64:")"},
        {hex("7f 62 c3 61 ff"), "\"\xEF\xBF\xBD"
                                "a\""},
        {hex("7f 61 c3 61 a9 ff"), R"("é")"},
        {hex("f8 20 01"), "[null, 1]"},
        {hex("f7"), "null"},
        {hex("f6"), "null"},
        {hex("f5"), "true"},
        {hex("e0"), "null"},
        {hex("ff"), "null"},
        {hex("83 01 02 03"), "[1, 2, 3]"},
        {hex("9f 01 9f ff ff"), "[1, []]"},
        {hex("a2 61 61 01 01 f4"), R"({"a": 1, "1": false})"},
        {hex("bf 61 61 01 61 61 02 ff"), R"({"a": 1, "a": 2})"},
        {hex("a1 82 01 02 f6"), R"({"[\n  1,\n  2\n]": null})"},
        {hex("01 02"), "[1, 2]"},
    };
    expectCases(BinaryData::cbor, cases);
}

TEST(CBORReader, RefusesBrokenInput) {
    // The chunks of a string must be of the string's own kind and can't be chunked in turn.
    // Lengths of 2^64 - 1 and 2^63 are where adding to an offset would wrap around and where a
    // signed number would turn negative; both must be found longer than what is left. A reserved
    // length code is reported even where a chunk was due, as in 7f 7c.
    const std::vector<Case> cases = {
        {"", "fails: ends early"},
        {hex("7f 41 01 ff"), "fails: has a broken string"},
        {hex("5f 5f ff ff"), "fails: has a broken string"},
        {hex("7f 7c"), "fails: uses a reserved CBOR value"},
        {hex("1c"), "fails: uses a reserved CBOR value"},
        {hex("5e"), "fails: uses a reserved CBOR value"},
        {hex("dd 01"), "fails: uses a reserved CBOR value"},
        {hex("9f 01"), "fails: ends early"},
        {hex("bf 61 61"), "fails: ends early"},
        {hex("5f 41 01"), "fails: ends early"},
        {hex("5f 42 01"), "fails: ends early"},
        {hex("f8"), "fails: ends early"},
        {hex("f9 3c"), "fails: ends early"},
        {hex("18"), "fails: ends early"},
        {hex("c1"), "fails: ends early"},
        // Lengths and counts far beyond the input.
        {hex("9b ff ff ff ff ff ff ff ff 01"), "fails: ends early"},
        {hex("bb ff ff ff ff ff ff ff ff 01 01"), "fails: ends early"},
        {hex("5b ff ff ff ff ff ff ff ff 01"), "fails: ends early"},
        {hex("7b 80 00 00 00 00 00 00 00 61"), "fails: ends early"},
        {hex("5f 5b ff ff ff ff ff ff ff ff ff"), "fails: ends early"},
    };
    expectCases(BinaryData::cbor, cases);
}

TEST(CBORReader, LimitsNestingAndValues) {
    // Arrays follow the same count as in MessagePack, with the last allowed item at depth 63. The
    // 63 tags leave no trace in the result, but they still use up levels.
    const std::vector<Case> cases = {
        {repeated("\x81", 63) + "\x01", repeated("[", 63) + "1" + repeated("]", 63)},
        {repeated("\x81", 63) + "\x80", repeated("[", 64) + repeated("]", 64)},
        {repeated("\x81", 64) + "\x01", "fails: is nested too deeply"},
        // A tag's content is one level deeper than the tag.
        {repeated("\xc1", 63) + "\x01", "1"},
        {repeated("\xc1", 64) + "\x01", "fails: is nested too deeply"},
        {repeated("\x9f", 200), "fails: is nested too deeply"},
    };
    expectCases(BinaryData::cbor, cases);
    // An array of 4,999,999 items is 5,000,000 values, the chunks of a string being no values;
    // one more item is refused. The items are nulls, the quickest to read.
    const std::string chunked =
        hex("9a 00 4c 4b 3f") + std::string(4'999'998, '\xf6') + "\x5f" + repeated("\x41\x01", 10) + "\xff";
    // The ten chunks of one byte must arrive as one string of ten bytes, and none of them may
    // count toward the limit.
    EXPECT_EQ(BinaryData::cbor(span(chunked)).items().back(), V::string("base64:AQEBAQEBAQEBAQ=="));
    // The extra null stands after the array as a second top value, so the limit covers the whole
    // input and not each top value separately.
    EXPECT_EQ(outcome(BinaryData::cbor, chunked + "\xf6"), "fails: has too many values");
}

TEST(CBORReader, FormatsNaNLikeTheLibrary) {
    // These are half-precision floats, two bytes after f9; the MessagePack test covers single and
    // double precision.
    EXPECT_EQ(BinaryData::cbor(span(hex("f9 7e 00"))).text(), "nan");
    EXPECT_EQ(BinaryData::cbor(span(hex("f9 7c 00"))).text(), "inf");
    EXPECT_EQ(BinaryData::cbor(span(hex("f9 fc 00"))).text(), "-inf");
}

TEST(BSONReader, ReadsDocuments) {
    // A string of length one, because "\0" used as a plain literal would add nothing when
    // appended.
    const std::string zero(1, '\0');
    // An element is its type byte, its name up to a zero byte, and then the payload. The payload
    // has no general length, so a reader must know the type to find the next element.
    const auto element = [&](const char* type, const char* name, const std::string& payload) {
        return hex(type) + name + zero + payload;
    };
    // Input without documents is an empty list, one document stands for itself, and several become
    // a list. String lengths include the final zero, so "hi" declares 3. A timestamp is read as
    // one 64-bit number: 1 + 2 × 2^32 = 8589934593. A binary's subtype byte is left out of the
    // base64 text. Arrays are stored as documents, and the names of their elements are dropped.
    // The types 06, 7f and ff have no JSON counterpart and become null.
    const std::vector<Case> cases = {
        {hex("05 00 00 00 00"), "{}"},
        {"", "[]"},
        {hex("05 00 00 00 00 05 00 00 00 00"), "[{}, {}]"},
        {document(element("10", "n", hex("fe ff ff ff"))), R"({"n": -2})"},
        {document(element("12", "n", hex("00 00 00 00 00 00 00 80"))), R"({"n": -9223372036854775808})"},
        {document(element("11", "t", hex("01 00 00 00 02 00 00 00"))), R"({"t": 8589934593})"},
        {document(element("01", "x", hex("00 00 00 00 00 00 f8 3f"))), R"({"x": 1.5})"},
        {document(element("02", "s", le32(3) + "hi" + zero)), R"({"s": "hi"})"},
        {document(element("02", "s", le32(0) + zero)), R"({"s": ""})"},
        {document(element("0d", "js", le32(2) + "f" + zero)), R"({"js": "f"})"},
        {document(element("05", "b", le32(2) + hex("00 ab cd"))), R"({"b": "base64:q80="})"},
        {document(element("07", "_id", hex("65f1c0ffee00112233445566"))),
         R"({"_id": "65f1c0ffee00112233445566"})"},
        {document(element("08", "y", hex("02")) + element("08", "n", hex("00"))),
         R"({"y": true, "n": false})"},
        {document(element("06", "u", "") + element("0a", "n", "") + element("7f", "max", "") +
                  element("ff", "min", "")),
         R"({"u": null, "n": null, "max": null, "min": null})"},
        {document(element("04", "list",
                          document(element("10", "0", le32(1)) + element("02", "1", le32(2) + "x" + zero)))),
         R"({"list": [1, "x"]})"},
        {document(element("03", "sub", document(element("0a", "k", "")))), R"({"sub": {"k": null}})"},
        {document(element("10", "a", le32(1)) + element("10", "a", le32(2))), R"({"a": 1, "a": 2})"},
        {document(hex("0a") + "\xff" + zero), "{\"\xEF\xBF\xBD\": null}"},
    };
    expectCases(BinaryData::bson, cases);
}

TEST(BSONReader, WritesDatesInUTC) {
    const auto date = [](std::int64_t milliseconds) {
        std::string payload;
        // Writes the eight bytes with the lowest first. The shift works on an unsigned copy, so
        // negative times give their two's complement bytes.
        for (int i = 0; i < 8; ++i)
            payload += static_cast<char>(static_cast<std::uint64_t>(milliseconds) >> (8 * i) & 0xFF);
        const std::string bytes = document(hex("09") + "d" + std::string(1, '\0') + payload);
        // The text is copied into a string here because the decoded value is a temporary that is
        // gone once the lambda returns.
        return std::string(BinaryData::bson(span(bytes)).find("d")->text());
    };
    // Time zero is the start of 1970, and negative values count back from it.
    EXPECT_EQ(date(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(date(-1000), "1969-12-31T23:59:59Z");
    // The fraction of a second is dropped toward the past.
    EXPECT_EQ(date(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(date(1999), "1970-01-01T00:00:01Z");
    // 2000 is divisible by 400, so it has a leap day although it is a full century.
    EXPECT_EQ(date(951782400000), "2000-02-29T00:00:00Z");
    EXPECT_EQ(date(253402300799000), "9999-12-31T23:59:59Z");
    // One second after the line above, the year simply takes a fifth digit.
    EXPECT_EQ(date(253402300800000), "10000-01-01T00:00:00Z");
    // Years are counted with a year 0, and the one before it is written -0001.
    EXPECT_EQ(date(-62167219200000), "0000-01-01T00:00:00Z");
    EXPECT_EQ(date(-62167219201000), "-0001-12-31T23:59:59Z");
    // The far ends of the range format without overflowing.
    EXPECT_EQ(date(INT64_MAX), "292278994-08-17T07:12:55Z");
    EXPECT_EQ(date(INT64_MIN), "-292275055-05-16T16:47:04Z");
}

TEST(BSONReader, RefusesBrokenInput) {
    const std::string zero(1, '\0');
    // No document is shorter than 5 bytes, so a declared length of 4 or 0 is broken. Length 6 is
    // broken too, as its document ends after 5. A length field that is itself cut off counts as an
    // early end instead. Unsupported types are named in decimal, so 0x14 appears as 20. The case
    // with le32(9) declares its true size, but only two of the number's four bytes are there.
    const std::vector<Case> cases = {
        {hex("04 00 00 00 00"), "fails: has a broken document length"},
        {hex("00 00 00 00"), "fails: has a broken document length"},
        {hex("06 00 00 00 00"), "fails: has a broken document length"},
        {hex("ff ff ff ff 00"), "fails: has a broken document length"},
        {hex("05 00 00"), "fails: ends early"},
        {hex("05 00 00 00 00 05"), "fails: ends early"},
        {document(hex("0b") + "r" + zero + "a" + zero + zero), "fails: uses an unsupported BSON type 11"},
        {document(hex("00") + "x" + zero), "fails: uses an unsupported BSON type 0"},
        {document(hex("14") + "x" + zero), "fails: uses an unsupported BSON type 20"},
        {document(hex("07") + "id" + zero + hex("0102")), "fails: ends early"},
        // Lengths far beyond the input.
        {document(hex("02") + "s" + zero + hex("ff ff ff ff") + "abc"), "fails: ends early"},
        {document(hex("05") + "b" + zero + hex("ff ff ff ff 00") + "abc"), "fails: ends early"},
        {document(hex("03") + "d" + zero + hex("ff ff ff 7f 00")), "fails: has a broken document length"},
        // An element cut off by the end of the input.
        {le32(9) + hex("10") + "n" + zero + hex("01 00"), "fails: ends early"},
        {le32(7) + hex("0a") + "name-without-end", "fails: ends early"},
    };
    expectCases(BinaryData::bson, cases);
}

TEST(BSONReader, LimitsNestingAndValues) {
    // 64 documents use the depths 0 to 63, so the innermost is still allowed; its text has 63
    // members called a around an empty object.
    const std::vector<Case> cases = {
        {nestedDocuments(64), repeated("{\"a\": ", 63) + "{}" + repeated("}", 63)},
        {nestedDocuments(65), "fails: is nested too deeply"},
    };
    expectCases(BinaryData::bson, cases);
    // Elements count, documents don't: a thousand array elements each holding 4,999 null elements
    // are 5,000,000 elements in 1,001 documents; one more null is refused. Lists of a few thousand
    // read quicker than one of millions.
    const std::string null("\x0a"
                           "0\0",
                           3);
    // All 4,999 nulls carry the same name, 0. They must still give that many items, since an array
    // takes its elements in order and ignores their names.
    const std::string list = std::string("\x04"
                                         "a\0",
                                         3) +
                             document(repeated(null, 4'999));
    // Each list counts as one element beside its 4,999 nulls, so a thousand of them make exactly
    // 5,000,000.
    const std::string lists = repeated(list, 1'000);
    const V read = BinaryData::bson(span(document(lists)));
    ASSERT_EQ(read.members().size(), 1'000u);
    EXPECT_EQ(read.members().back().second.items().size(), 4'999u);
    // The extra null sits directly in the outer document, after all the lists, so the count has to
    // carry on across documents rather than start afresh in each.
    EXPECT_EQ(outcome(BinaryData::bson, document(lists + null)), "fails: has too many values");
}

// The hub names the file before the reader's message and ends the sentence.
TEST(BinaryDataHub, NamesTheFileInFailures) {
    // The extension chooses the reader, whatever its case: both .msgpack and .mpk lead to
    // MessagePack, and .CBOR works like .cbor. The sentence keeps the file's name as it was
    // written.
    const TestSupport::TemporaryFolder folder;
    EXPECT_EQ(bakeSentence([&] { DataConverter::read(folder.write("x.msgpack", hex("c1"))); }),
              "x.msgpack uses an unknown MessagePack type.");
    EXPECT_EQ(bakeSentence([&] { DataConverter::read(folder.write("y.mpk", hex("a3 61"))); }),
              "y.mpk ends early.");
    EXPECT_EQ(bakeSentence([&] { DataConverter::read(folder.write("z.CBOR", hex("1c"))); }),
              "z.CBOR uses a reserved CBOR value.");
    EXPECT_EQ(bakeSentence([&] { DataConverter::read(folder.write("dump.bson", hex("04 00 00 00 00"))); }),
              "dump.bson has a broken document length.");
    // An empty file isn't a failure for BSON; it holds no documents and so gives an empty list.
    EXPECT_EQ(DataConverter::read(folder.write("empty.bson", "")), V::array());
}

// Hostile headers are refused at once, without reserving memory for what they declare.
TEST(BinaryDataHub, HostileCountsFailFast) {
    const TestSupport::ProcessorTimer started;
    std::string nested;
    // 63 headers stay just within the nesting limit, so the reader goes all the way down and fails
    // only for want of input. Each header declares 4,294,967,295 items, which would exhaust memory
    // if room were set aside at every level.
    for (int i = 0; i < 63; ++i)
        nested += hex("dd ff ff ff ff");
    EXPECT_EQ(outcome(BinaryData::messagePack, nested), "fails: ends early");
    nested.clear();
    // CBOR's 9b is followed by an eight-byte count, which is given the same value here.
    for (int i = 0; i < 63; ++i)
        nested += hex("9b 00 00 00 00 ff ff ff ff");
    EXPECT_EQ(outcome(BinaryData::cbor, nested), "fails: ends early");
    // A wide margin: reading 63 headers takes next to no time, while preparing for billions of
    // items would not fit in it.
    EXPECT_LT(started.elapsed(), std::chrono::seconds(5));
}

// Fixtures written by the Python MessagePack, CBOR and BSON libraries, read through the hub.
TEST(BinaryDataHub, ReadsFilesOfRealProducers) {
    // A machine without these modules skips the test rather than failing it.
    if (!hasPythonModules("msgpack, cbor2, bson"))
        GTEST_SKIP() << "python3-msgpack, python3-cbor2 or python3-bson is missing";
    const TestSupport::TemporaryFolder folder;
    // The folder reaches the script as its first argument. dump.bson is two encoded documents
    // written one after the other, which the reader has to return as a list.
    const char* const script = R"(
import sys, os, datetime, msgpack, cbor2, bson
from bson import ObjectId, Binary, Int64, Decimal128
utc = datetime.timezone.utc
out = sys.argv[1]
def write(name, data):
    open(os.path.join(out, name), 'wb').write(data)
write('a.msgpack', msgpack.packb({'name': 'Ada', 'n': [1, -2, 3.5, 2**64 - 1, -2**63, 300, -40000],
    'bin': b'\x00\x01\xff', 'ok': True, 'none': None, 'ts': msgpack.Timestamp(1, 0), 'f': 0.1,
    'k': {1: 'one'}}, use_bin_type=True))
write('b.cbor', cbor2.dumps({'a': [1, -500, 1.5, 2**70, -(2**64)],
    'when': datetime.datetime(2024, 5, 1, 12, 0, tzinfo=utc), 'bytes': b'ab', 't': '\u00e9', 'u': None,
    3: False}))
write('c.cbor', cbor2.dumps([1.0, 0.5, 100000.0], canonical=True))
one = bson.encode({'_id': ObjectId('65f1c0ffee00112233445566'),
    'when': datetime.datetime(2024, 5, 1, 12, 0, 0, tzinfo=utc),
    'old': datetime.datetime(1960, 1, 1, 0, 0, 0, 500000, tzinfo=utc),
    'data': Binary(b'\x01\x02\x03', 0x80), 'n': 42, 'big': Int64(2**40), 'pi': 3.25,
    'list': ['x', True, None], 'sub': {'k': 'v'}, 'dec': Decimal128('1.5')})
write('d.bson', one)
write('dump.bson', bson.encode({'i': 1}) + bson.encode({'i': 2}))
)";
    const auto made = TestSupport::capture({"/usr/bin/python3", "-c", script, folder.path().string()});
    // Stops here with Python's own error text, as the comparisons below would otherwise fail only
    // because the files are missing.
    ASSERT_EQ(made.status, 0) << made.err;
    // 2**70 doesn't fit a plain CBOR integer and is stored as tagged bytes, so it comes out as
    // base64, while -(2**64) still fits and stays a number. The MessagePack timestamp is an
    // extension and also becomes base64, as does the BSON decimal. The 1960 date loses its half
    // second toward the past and so keeps its full second.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"a.msgpack",
         R"({"name": "Ada", "n": [1, -2, 3.5, 18446744073709551615, -9223372036854775808, 300, -40000],
                        "bin": "base64:AAH/", "ok": true, "none": null, "ts": "base64:AAAAAQ==", "f": 0.1,
                        "k": {"1": "one"}})"},
        {"b.cbor", R"({"a": [1, -500, 1.5, "base64:QAAAAAAAAAAA", -18446744073709551616],
                     "when": "2024-05-01T12:00:00Z", "bytes": "base64:YWI=", "t": "é", "u": null, "3": false})"},
        {"c.cbor", "[1, 0.5, 100000]"},
        {"d.bson", R"({"_id": "65f1c0ffee00112233445566", "when": "2024-05-01T12:00:00Z",
                     "old": "1960-01-01T00:00:00Z", "data": "base64:AQID", "n": 42, "big": 1099511627776,
                     "pi": 3.25, "list": ["x", true, null], "sub": {"k": "v"},
                     "dec": "base64:DwAAAAAAAAAAAAAAAAA+MA=="})"},
        {"dump.bson", R"([{"i": 1}, {"i": 2}])"},
    };
    // Values are compared directly here, not as text, so the layout of the expected JSON doesn't
    // matter.
    for (const auto& c : cases)
        EXPECT_EQ(DataConverter::read(folder / c.name), json(c.expected)) << c.name;
}

} // namespace BinaryDataReadersTestsFile
