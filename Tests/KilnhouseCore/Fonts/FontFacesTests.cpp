/*
 * Checks how one face is located and validated inside font data, and how it is rebuilt as a font
 * of its own. The validation test starts from a small valid face, breaks one thing per row and
 * compares the failure sentence. The rebuild test places a face after some leading bytes, because
 * a face can start anywhere and its table offsets count from the start of the data. Parsing must
 * come first: rebuild takes the parsed face together with the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "FontFixtures.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Fonts/FontFaces.h"
#include "TestSupport.h"

namespace FontFacesTestsFile {

using namespace KilnhouseCore;
using namespace FontFixtures;

namespace {

// Directory positions of the fixture's tables: name, head, cmap, hhea, maxp, hmtx, then loca and glyf
// (or CFF).
std::size_t recordOf(std::size_t index) {
    // A record holds tag, checksum, offset and length, four bytes each. With glyf at position 7
    // the record starts at 12 + 112 = 124, its offset field is at 132 and its length at 136.
    return 12 + 16 * index;
}

// One broken or borderline font. The tables edit runs before the font is laid out, so offsets and
// lengths follow it; the bytes edit runs afterwards and can make the directory disagree with the
// data. An empty function means no edit.
struct Case {
    const char* what;
    std::function<void(std::vector<Table>&)> tables;
    std::function<void(Bytes&)> bytes;
    std::string expected;
    bool cff = false;
};

Bytes& table(std::vector<Table>& tables, const char (&name)[5]) {
    // The tag must be present, since the search result is used unchecked. The reference is good
    // only until tables are added to or erased from the vector.
    return std::ranges::find(tables, tag(name), &Table::tag)->data;
}

} // namespace

TEST(FontFaces, ValidationSentences) {
    const std::string damagedTables = "This font has damaged or unsupported tables.";
    const std::string missing = "The font is missing required outline tables.";
    // Limits are tested on both sides, such as 16 and 15 units per em. In cmap the header and its
    // one record take 12 bytes and the subtable 24, 36 in all: an offset of 4 falls inside the
    // header, 35 leaves a single byte, and a subtable length of 26 runs past the end.
    const Case cases[] = {
        {"valid TrueType", {}, {}, "(no error)"},
        {"valid CFF", {}, {}, "(no error)", true},
        {"unitsPerEm 16", [](auto& t) { put16(table(t, "head"), 18, 16); }, {}, "(no error)"},
        {"unitsPerEm 16384", [](auto& t) { put16(table(t, "head"), 18, 16384); }, {}, "(no error)"},
        {"unitsPerEm 15", [](auto& t) { put16(table(t, "head"), 18, 15); }, {}, damagedTables},
        {"unitsPerEm 16385", [](auto& t) { put16(table(t, "head"), 18, 16385); }, {}, damagedTables},
        {"head magic", [](auto& t) { put32(table(t, "head"), 12, 0); }, {}, damagedTables},
        {"more metrics than glyphs", [](auto& t) { put16(table(t, "hhea"), 34, 2); }, {}, damagedTables},
        {"odd segCountX2", [](auto& t) { put16(table(t, "cmap"), 12 + 6, 3); }, {}, damagedTables},
        {"cmap format 3",
         [](auto& t) { put16(table(t, "cmap"), 12, 3); },
         {},
         "This font character-map format isn't supported."},
        {"cmap outside",
         [](auto& t) { put32(table(t, "cmap"), 8, 35); },
         {},
         "A font character map points outside its table."},
        {"cmap inside header",
         [](auto& t) { put32(table(t, "cmap"), 8, 4); },
         {},
         "A font character map points outside its table."},
        {"cmap format 0 truncated",
         [](auto& t) { put16(table(t, "cmap"), 12, 0); },
         {},
         "A font character map is truncated."},
        {"cmap length",
         [](auto& t) { put16(table(t, "cmap"), 12 + 2, 26); },
         {},
         "A font character-map length is invalid."},
        {"no cmap subtables", [](auto& t) { put16(table(t, "cmap"), 2, 0); }, {}, damagedTables},
        {"short hhea", [](auto& t) { table(t, "hhea").resize(35); }, {}, missing},
        {"short hmtx", [](auto& t) { table(t, "hmtx").resize(2); }, {}, missing},
        {"no name",
         [](auto& t) { std::erase_if(t, [](const Table& x) { return x.tag == tag("name"); }); },
         {},
         missing},
        {"loca past glyf",
         [](auto& t) { put16(table(t, "loca"), 2, 3); },
         {},
         "The TrueType glyph offsets are invalid."},
        {"loca decreasing",
         [](auto& t) {
             // Short loca entries store half the offset. These read as 4 and then 2, so the glyph
             // would end before it starts.
             table(t, "loca") = {0, 2, 0, 1};
         },
         {},
         "The TrueType glyph offsets are invalid."},
        {"loca ending at glyf",
         [](auto& t) {
             // The last entry reads as 2 × 2 = 4, exactly the length of glyf, which is still
             // allowed.
             table(t, "loca") = {0, 0, 0, 2};
         },
         {},
         "(no error)"},
        {"long loca",
         [](auto& t) {
             // Format 1 stores whole offsets in four bytes each, so the table doubles in size and
             // its last entry is 4, not 2. Both edits are needed together.
             put16(table(t, "head"), 50, 1);
             table(t, "loca") = {0, 0, 0, 0, 0, 0, 0, 4};
         },
         {},
         "(no error)"},
        {"loca format 2",
         [](auto& t) { put16(table(t, "head"), 50, 2); },
         {},
         "The TrueType glyph location format isn't supported."},
        {"maxp 0.5 for TrueType",
         [](auto& t) { put32(table(t, "maxp"), 0, 0x00005000); },
         {},
         "The TrueType maximum profile is invalid."},
        {"no glyf",
         [](auto& t) { std::erase_if(t, [](const Table& x) { return x.tag == tag("glyf"); }); },
         {},
         missing},
        {"CFF offSize 0",
         [](auto& t) { table(t, "CFF ")[3] = 0; },
         {},
         "The CFF outline header is invalid.",
         true},
        {"CFF header past table",
         [](auto& t) { table(t, "CFF ")[2] = 5; },
         {},
         "The CFF outline header is invalid.",
         true},
        {"OTTO without outlines",
         [](auto& t) { std::erase_if(t, [](const Table& x) { return x.tag == tag("CFF "); }); },
         {},
         missing,
         true},
        {"CFF2 major 1",
         [](auto& t) {
             // The outline table is the last one the fixture adds, so back() swaps CFF for CFF2.
             t.back() = {tag("CFF2"), 0, {1, 0, 5, 0, 0}};
         },
         {},
         "The CFF2 outline header is invalid.",
         true},
        {"CFF2",
         [](auto& t) {
             // The third byte is the header size. 5 equals the length of this table, so the header
             // just fits.
             t.back() = {tag("CFF2"), 0, {2, 0, 5, 0, 0}};
         },
         {},
         "(no error)",
         true},
        {"repeated tag",
         [](auto& t) {
             // A second name table makes the tag ambiguous, and the face is refused even though
             // both copies have the same content.
             t.push_back({tag("name"), 0, {0, 0, 0, 0, 0, 6}});
         },
         {},
         damagedTables},
        {"bad flavour", {}, [](Bytes& b) { put32(b, 0, tag("wOFF")); }, damagedTables},
        {"no tables", {}, [](Bytes& b) { put16(b, 4, 0); }, damagedTables},
        {"directory past the data", {}, [](Bytes& b) { put16(b, 4, 400); }, damagedTables},
        {"unaligned table",
         {},
         [](Bytes& b) { put32(b, recordOf(0) + 8, get32(b, recordOf(0) + 8) + 1); },
         damagedTables},
        {"table past the data", {}, [](Bytes& b) { put32(b, recordOf(7) + 12, 1000); }, damagedTables},
        {"table over the directory",
         {},
         [](Bytes& b) { put32(b, recordOf(0) + 8, 0); },
         "An extracted font exceeds the 64 MB limit."},
        {"overlapping tables",
         {},
         [](Bytes& b) { put32(b, recordOf(7) + 8, get32(b, recordOf(6) + 8)); },
         "Font tables overlap."},
        {"empty tables overlap nothing",
         {},
         [](Bytes& b) {
             // glyf is moved onto loca and then emptied. A table of no bytes can't overlap
             // another, but loca must now end at 0 as well, or its offsets would run past glyf.
             put32(b, recordOf(7) + 8, get32(b, recordOf(6) + 8));
             put32(b, recordOf(7) + 12, 0);
             put16(b, get32(b, recordOf(6) + 8) + 2, 0); // loca then ends at 0
         },
         "(no error)"},
    };
    for (const Case& row : cases) {
        std::vector<Table> tables = faceTables(row.cff);
        if (row.tables)
            row.tables(tables);
        // Checksums still describe the tables before the edit. Edited rows that expect no error,
        // such as 16 units per em, therefore show that validation doesn't compare them.
        Bytes data = sfntInOrder(row.cff ? tag("OTTO") : 0x00010000, tables);
        if (row.bytes)
            row.bytes(data);
        EXPECT_EQ(sentence([&] { FontFaces::face(data, 0); }), row.expected) << row.what;
    }
}

TEST(FontFaces, FieldReads) {
    const Bytes data = {1, 2, 3, 4};
    EXPECT_EQ(FontFaces::uint(data, 0, 4), 0x01020304u);
    // The last argument switches to little-endian order: bytes 2, 3, 4 read as 0x040302.
    EXPECT_EQ(FontFaces::uint(data, 1, 3, true), 0x040302u);
    // A negative start, a read past the end (1 + 4 > 4), a count of zero and a count above four
    // are each refused.
    for (const auto& [offset, count] : {std::pair{-1, 1}, {1, 4}, {0, 0}, {0, 5}})
        EXPECT_EQ(sentence([&] { FontFaces::uint(data, offset, count); }),
                  "This font has damaged or unsupported tables.");
}

TEST(FontFaces, RebuildDropsSignaturesAndSumsToTheMagicNumber) {
    std::vector<Table> tables = faceTables();
    // DSIG goes between head and cmap, so dropping it has to close a gap and not just cut off the
    // tail.
    tables.insert(tables.begin() + 2, {tag("DSIG"), 0, {0, 0, 0, 1, 0, 0, 0, 0}});
    const Bytes source = join({Bytes(8, 0xEE), sfntInOrder(0x00010000, tables)});
    // Offsets inside the face are absolute: shift them past the 8 leading bytes.
    Bytes shifted = source;
    // The first 8 skips the leading bytes and the second reaches the record's offset field; the
    // last one is the shift itself.
    for (std::size_t i = 0; i < tables.size(); ++i)
        put32(shifted, 8 + recordOf(i) + 8, get32(shifted, 8 + recordOf(i) + 8) + 8);
    const FontFaces::Face face = FontFaces::face(shifted, 8);
    EXPECT_EQ(face.directory.start, 8);
    // The directory range still spans all nine records as stored, 8 + 12 + 144 = 164, while the
    // signature is already left out of the records.
    EXPECT_EQ(face.directory.end, 8 + 12 + 16 * 9);
    EXPECT_EQ(face.records.size(), 8u);

    const Bytes font = FontFaces::rebuild(face, shifted, nullptr);
    EXPECT_EQ(FontConverter::checksum(font), 0xB1B0AFBAu);
    EXPECT_EQ(get16(font, 4), 8);
    std::uint32_t previous = 0;
    // Strictly rising tags prove both that the records are sorted and that none is repeated.
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t recordTag = get32(font, recordOf(i));
        EXPECT_GT(recordTag, previous);
        previous = recordTag;
        const Bytes data(font.begin() + get32(font, recordOf(i) + 8),
                         font.begin() + get32(font, recordOf(i) + 8) + get32(font, recordOf(i) + 12));
        Bytes expected = std::ranges::find(tables, recordTag, &Table::tag)->data;
        if (recordTag == tag("head")) {
            std::copy_n(data.begin() + 8, 4, expected.begin() + 8);
            // The record's checksum for head is taken with the adjustment set to zero, because the
            // adjustment depends on the sum of the whole font, that record included.
            Bytes zeroed = data;
            put32(zeroed, 8, 0);
            EXPECT_EQ(get32(font, recordOf(i) + 4), FontConverter::checksum(zeroed));
        } else {
            EXPECT_EQ(get32(font, recordOf(i) + 4), FontConverter::checksum(data));
        }
        EXPECT_EQ(data, expected);
    }

    BakeJob job;
    job.cancel();
    // The same call succeeded above with no job, so the cancelled job is what stops it.
    EXPECT_EQ(sentence([&] { FontFaces::rebuild(face, shifted, &job); }), "Cancelled. No files were saved.");
}

} // namespace FontFacesTestsFile
