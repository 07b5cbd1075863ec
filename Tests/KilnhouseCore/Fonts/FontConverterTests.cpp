/*
 * Checks the conversion of fonts between plain sfnt, WOFF and WOFF2, from the byte layout up to
 * whole files. The layout tests build sfnt data from loose tables, the reader tests damage one
 * field at a time and expect a single failure sentence, and the fixture tests run files through
 * the public conversion. Offsets are spelled out as sums: an sfnt has a 12-byte header and 16-byte
 * records, a WOFF a 44-byte header and 20-byte records. The round trips rely on every container
 * giving back the same sfnt bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "FontFixtures.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/FontConverter.h"
#include "TestSupport.h"

namespace FontConverterTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace FontFixtures;
using FontConverter::Font;
namespace Converter = FontConverter::testing;

namespace {

const std::string damagedFont = "This font file is damaged.";

// The default fill isn't zero, so table bytes can be told from the zero padding that follows them.
Bytes tableOf(std::size_t size, std::uint8_t fill = 7) {
    return Bytes(size, fill);
}

class FontConverterTest : public ::testing::Test {
  protected:
    // Converts the bytes, read as the flavour says, and returns the output or the failure sentence.
    std::string convert(const Bytes& data, const std::string& flavor, OutputFormat format) {
        // The counter gives each call its own input and output names. Reusing an output name would
        // fail, because conversion refuses to replace an existing file.
        const fs::path source = folder.write("in-" + std::to_string(++count) + ".font", text(data));
        SourceInfo info(source);
        info.fontFlavor = flavor;
        const fs::path out = folder / ("out-" + std::to_string(count));
        const std::string failure = sentence([&] { FontConverter::convert(info, out, format); });
        // A failure comes back as text with a prefix, so a comparison with expected font bytes
        // fails and shows the reason.
        return failure == "(no error)" ? TestSupport::readFile(out) : "ERROR: " + failure;
    }
    TestSupport::TemporaryFolder folder;
    int count = 0;
};

} // namespace

TEST(FontConverterLayout, HeaderFieldsPaddingAndTagOrder) {
    struct Row {
        std::size_t tables;
        std::uint16_t searchRange, entrySelector, rangeShift;
    };
    // searchRange is 16 times the largest power of two that fits the table count, entrySelector is
    // that power's exponent, and rangeShift is the rest of the directory. For 11 tables: 8 × 16 =
    // 128, 8 is 2 to the 3rd, and 11 × 16 - 128 = 48.
    for (const Row& row : {Row{1, 16, 0, 0}, Row{11, 128, 3, 48}, Row{16, 256, 4, 0}}) {
        std::vector<FontConverter::Table> tables;
        for (std::size_t i = 0; i < row.tables; ++i)
            tables.push_back({tag("t000") + static_cast<std::uint32_t>(i), 0, tableOf(4)});
        const Bytes sfnt = FontConverter::sfntData(0x00010000, tables);
        EXPECT_EQ(get16(sfnt, 4), row.tables);
        EXPECT_EQ(get16(sfnt, 6), row.searchRange) << row.tables;
        EXPECT_EQ(get16(sfnt, 8), row.entrySelector) << row.tables;
        EXPECT_EQ(get16(sfnt, 10), row.rangeShift) << row.tables;
    }

    // Upper case sorts first; a 5-byte table takes 8 bytes and its record says 5.
    const Bytes sfnt = FontConverter::sfntData(
        tag("true"),
        {{tag("cmap"), 11, tableOf(5)}, {tag("OS/2"), 22, tableOf(3)}, {tag("head"), 33, tableOf(4)}});
    // Three records end the directory at 12 + 3 × 16 = 60. OS/2 takes 4 bytes from 60, cmap 8
    // bytes from 64 and head 4 bytes from 72, which makes 76 in total.
    EXPECT_EQ(get32(sfnt, 0), tag("true"));
    EXPECT_EQ(get32(sfnt, 12), tag("OS/2"));
    EXPECT_EQ(get32(sfnt, 28), tag("cmap"));
    EXPECT_EQ(get32(sfnt, 44), tag("head"));
    EXPECT_EQ(get32(sfnt, 12 + 4), 22u); // checksums as the records hold them
    EXPECT_EQ(get32(sfnt, 28 + 8), 60u + 4);
    EXPECT_EQ(get32(sfnt, 28 + 12), 5u);
    EXPECT_EQ(get32(sfnt, 44 + 8), 60u + 4 + 8);
    EXPECT_EQ(sfnt.size(), 60u + 4 + 8 + 4);
    // cmap starts at 64 and holds 5 bytes, so byte 69 is the first one after its data.
    EXPECT_EQ(sfnt[60 + 4 + 5], 0); // padding
}

TEST(FontConverterLayout, Checksums) {
    // A tail shorter than four bytes counts as if padded with zeros on the right.
    EXPECT_EQ(FontConverter::checksum(Bytes{1, 2, 3}), 0x01020300u);
    EXPECT_EQ(FontConverter::checksum(Bytes{}), 0u);
    // The sum wraps at 32 bits: 0xFFFFFFFF + 2 = 1.
    EXPECT_EQ(FontConverter::checksum(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}), 1u);
    // Cancellation is polled while summing.
    BakeJob job;
    job.cancel();
    EXPECT_EQ(sentence([&] { FontConverter::checksum(tableOf(40'000), &job); }),
              "Cancelled. No files were saved.");
}

TEST(FontConverterReaders, TableCounts) {
    // Both limits are tested from each side: at least 1 table and at most 511.
    for (const auto& [count, accepted] : {std::pair{0, false}, {512, false}, {511, true}, {1, true}}) {
        // The records have zero offsets and lengths, so the buffer holds just a header and a
        // directory, and the count is what decides the outcome.
        Bytes sfnt(12 + 16 * count, 0);
        put32(sfnt, 0, 0x00010000);
        put16(sfnt, 4, count);
        for (int i = 0; i < count; ++i)
            put32(sfnt, 12 + 16 * i, tag("a000") + i);
        EXPECT_EQ(sentence([&] { Converter::readSFNT(sfnt); }), accepted ? "(no error)" : damagedFont)
            << count;
        Bytes woff(44 + 20 * count, 0);
        // Only the count is filled in. The entries keep equal zero tags, which the WOFF reader
        // accepts, while the sfnt above gets a distinct tag per record.
        put16(woff, 12, count);
        EXPECT_EQ(sentence([&] { Converter::readWOFF(woff); }), accepted ? "(no error)" : damagedFont)
            << count;
    }
    // A record past the end, and a header cut short.
    Bytes sfnt = sfntInOrder(0x00010000, {{tag("head"), 0, tableOf(8)}});
    // The table lies at 28 and the data ends at 36, so a length of 9 instead of 8 reaches one byte
    // too far.
    put32(sfnt, 12 + 12, 9);
    EXPECT_EQ(sentence([&] { Converter::readSFNT(sfnt); }), damagedFont);
    EXPECT_EQ(sentence([&] { Converter::readSFNT(Bytes{0, 1, 0}); }), damagedFont);
}

TEST(FontConverterReaders, OverlappingRecordsCantAddUpPast64MB) {
    // 511 records over one 200 KB table would copy 100 MB.
    const std::size_t size = 200'000;
    Bytes sfnt(12 + 16 * 511 + size, 1);
    put32(sfnt, 0, 0x00010000);
    put16(sfnt, 4, 511);
    for (std::uint32_t i = 0; i < 511; ++i) {
        put32(sfnt, 12 + 16 * i, tag("a000") + i);
        // Every record points at the same bytes just after the directory. Each one fits the file
        // by itself; only the sum of the lengths is too large.
        put32(sfnt, 12 + 16 * i + 8, 12 + 16 * 511);
        put32(sfnt, 12 + 16 * i + 12, size);
    }
    EXPECT_EQ(sentence([&] { Converter::readSFNT(sfnt); }), damagedFont);
    // Offsets count from the start of the file, so lowering the count leaves the first 20 records
    // valid. They add up to 20 × 200,000 = 4 MB.
    put16(sfnt, 4, 20); // overlapping tables below the cap stay allowed
    EXPECT_EQ(Converter::readSFNT(sfnt).tables.size(), 20u);
}

TEST(FontConverterReaders, WOFFStoredLengths) {
    const Bytes raw = tableOf(40, 'a');
    // The checksums 5, 6 and 0 are given, not computed. The writer stores them as they are, and
    // the reader returns them without comparing them with the data.
    const Bytes woff = Converter::writeWOFF(
        tag("OTTO"), {{tag("head"), 5, raw}, {tag("CFF "), 6, Bytes{1, 2, 3, 4, 5}}, {tag("zero"), 0, {}}});
    EXPECT_EQ(get32(woff, 0), tag("wOFF"));
    EXPECT_EQ(get32(woff, 8), woff.size());
    EXPECT_EQ(get16(woff, 14), 0);
    // This is the size the font would have as a plain sfnt: header, three records, 5 bytes padded
    // to 8, 40 bytes and an empty table, 108 in all.
    EXPECT_EQ(get32(woff, 16), 12u + 48 + 8 + 40 + 0); // totalSfntSize
    EXPECT_EQ(get16(woff, 20), 1);
    // Directory in tag order: "CFF " is stored raw (it doesn't shrink), head compressed, the empty table 0/0.
    EXPECT_EQ(get32(woff, 44), tag("CFF "));
    EXPECT_EQ(get32(woff, 44 + 8), 5u);
    EXPECT_EQ(get32(woff, 44 + 12), 5u);
    EXPECT_EQ(get32(woff, 64), tag("head"));
    EXPECT_LT(get32(woff, 64 + 8), 40u);
    // 0x78 is the usual first byte of a zlib stream, which shows that head was really compressed.
    EXPECT_EQ(woff[get32(woff, 64 + 4)], 0x78);
    EXPECT_EQ(get32(woff, 64 + 16), 5u);
    EXPECT_EQ(get32(woff, 84 + 8), 0u);
    EXPECT_EQ(get32(woff, 84 + 12), 0u);
    EXPECT_EQ(woff.size() % 4, 0u);

    const Font font = Converter::readWOFF(woff);
    EXPECT_EQ(font.flavor, tag("OTTO"));
    ASSERT_EQ(font.tables.size(), 3u);
    EXPECT_EQ(font.tables[1].data, raw);
    EXPECT_EQ(font.tables[1].checksum, 5u);

    // compLength greater than origLength; a compressed entry of 1 or 2 bytes; zlib data that ends short.
    for (const auto& [compLength, origLength] : {std::pair{6u, 5u}, {1u, 5u}, {2u, 5u}}) {
        Bytes broken = woff;
        put32(broken, 44 + 8, compLength);
        put32(broken, 44 + 12, origLength);
        EXPECT_EQ(sentence([&] { Converter::readWOFF(broken); }), damagedFont) << compLength;
    }
    Bytes longer = woff;
    // The stream unpacks to 40 bytes, so a stated length of 41 can't be met.
    put32(longer, 64 + 12, 41);
    EXPECT_EQ(sentence([&] { Converter::readWOFF(longer); }), damagedFont);
    Bytes huge = woff;
    // One byte above 64 MB (64 × 1024 × 1024 = 67,108,864).
    put32(huge, 64 + 12, 67'108'865);
    EXPECT_EQ(sentence([&] { Converter::readWOFF(huge); }), damagedFont);
}

TEST_F(FontConverterTest, WritesEachContainerAndFitsTheWholeFontChecksum) {
    const std::vector<FontConverter::Table> tables = faceTables();
    const Bytes ttf = face(); // tables not in tag order, a stale adjustment
    const Bytes sfnt = bytes(convert(ttf, "ttf", OutputFormat::sfnt));
    ASSERT_GT(sfnt.size(), 12u) << text(sfnt);
    // The adjustment in head is chosen so that the whole file sums to this constant, which the
    // sfnt format prescribes. The stale value in the input would not give it.
    EXPECT_EQ(FontConverter::checksum(sfnt), 0xB1B0AFBAu);
    const Font back = Converter::readSFNT(sfnt);
    ASSERT_EQ(back.tables.size(), tables.size());
    EXPECT_EQ(back.tables[0].tag, tag("cmap"));
    for (const auto& table : back.tables) {
        const auto source = std::ranges::find(tables, table.tag, &FontConverter::Table::tag);
        EXPECT_EQ(table.checksum, source->checksum);
        Bytes expected = source->data;
        // Bytes 8 to 11 of head hold the recomputed adjustment, the one place where output may
        // differ from input, so they are copied over before comparing.
        if (table.tag == tag("head"))
            std::copy_n(table.data.begin() + 8, 4, expected.begin() + 8);
        EXPECT_EQ(table.data, expected);
    }

    // The WOFF's tables, rebuilt as an sfnt in directory order, sum the same way.
    const Bytes woff = bytes(convert(ttf, "ttf", OutputFormat::woff));
    const Font fromWOFF = Converter::readWOFF(woff);
    EXPECT_EQ(FontConverter::checksum(FontConverter::sfntData(fromWOFF.flavor, fromWOFF.tables)),
              0xB1B0AFBAu);
    // Going through WOFF gives the same bytes as the direct conversion, so neither table order nor
    // adjustment depends on the route.
    EXPECT_EQ(convert(woff, "woff", OutputFormat::sfnt), text(sfnt));

    const Bytes woff2 = bytes(convert(woff, "woff", OutputFormat::woff2));
    EXPECT_EQ(get32(woff2, 0), tag("wOF2"));
    EXPECT_EQ(convert(woff2, "woff2", OutputFormat::sfnt), text(sfnt));
}

TEST_F(FontConverterTest, SizeLimitProblemAndExtension) {
    // Exactly 64 MB converts (too slow to copy around in the sanitized build); one byte more names the file.
    // The one table's zeros come from growing the file.
    const std::size_t limit = 67'108'864;
    // 28 is the 12-byte header plus one 16-byte record, so the file comes to exactly the limit.
    // The size is a multiple of four, so the output needs no padding either.
    const std::size_t tableSize = TestSupport::sanitizedBuild ? 4 : limit - 28;
    const fs::path source =
        folder.write("big.ttf", text(sfntInOrder(0x00010000, {{tag("pad "), 0, Bytes(4, 0)}})));
    Bytes header(28, 0);
    std::copy_n(TestSupport::readFile(source).begin(), 28, header.begin());
    // The record's length must match the grown file. Its checksum of 0 stays right, because a
    // table of zeros sums to 0.
    put32(header, 12 + 12, static_cast<std::uint32_t>(tableSize));
    folder.write("big.ttf", text(header));
    fs::resize_file(source, 28 + tableSize);
    SourceInfo info(source);
    FontConverter::convert(info, folder / "big-out.ttf", OutputFormat::sfnt);
    EXPECT_EQ(fs::file_size(folder / "big-out.ttf"), 28 + tableSize);
    // The directory is unchanged and info was made before the growth, so the refusal comes from
    // the file's size at conversion time.
    fs::resize_file(source, limit + 1);
    EXPECT_EQ(sentence([&] { FontConverter::convert(info, folder / "x.ttf", OutputFormat::sfnt); }),
              "big.ttf is larger than 64 MB.");
    // An existing output is never replaced.
    EXPECT_THROW(FontConverter::convert(SourceInfo(folder.write("s.ttf", text(face()))),
                                        folder / "big-out.ttf", OutputFormat::sfnt),
                 fs::filesystem_error);

    // This file is never written. The recorded problem is reported ahead of any error about
    // opening it.
    SourceInfo broken(folder / "missing.ttf");
    broken.problem = "Something is wrong.";
    EXPECT_EQ(sentence([&] { FontConverter::convert(broken, folder / "y.ttf", OutputFormat::woff); }),
              "Something is wrong.");

    // For WOFF the flavour is read from bytes 4 to 7, otherwise from bytes 0 to 3. The second row
    // has OTTO in the later place and still gives ttf.
    const std::pair<std::string, std::string> heads[] = {{std::string("wOFFOTTO", 8), "otf"},
                                                         {std::string("\0\1\0\0OTTO", 8), "ttf"},
                                                         {std::string("OTTO\0\0\0\0", 8), "otf"},
                                                         {std::string("ttcf\0\0\0\0", 8), "ttf"}};
    for (const auto& [head, extension] : heads) {
        SourceInfo font(folder.write("e.font", head));
        font.fontFlavor = head.starts_with("wOFF") ? "woff" : "ttf";
        EXPECT_EQ(FontConverter::outputExtension(font), extension) << head;
    }
    // Seven bytes are one too few for the eight that the WOFF flavour needs, and the file is
    // refused even though it isn't a WOFF.
    SourceInfo shortFile(folder.write("short.ttf", "1234567"));
    EXPECT_EQ(sentence([&] { FontConverter::outputExtension(shortFile); }), "short.ttf is damaged.");
}

} // namespace FontConverterTestsFile
