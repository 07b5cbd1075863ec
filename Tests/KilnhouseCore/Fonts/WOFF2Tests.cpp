/*
 * WOFF2 files are built by hand to try the decoder's header, directory and number checks, and
 * whole faces are encoded and decoded again to compare them byte for byte. The hand-built files
 * come from entry and woff2File. The faces come from GlyphFace, whose glyphs are already in the
 * plain form that the decoder writes, since otherwise a correct round trip would still change
 * bytes. directoryEntry reads the encoded directory on its own, so a test can tell which transform
 * was chosen as well as whether the data survived.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include <brotli/encode.h>

#include "FontFixtures.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2.h"
#include "KilnhouseCore/Fonts/WOFF2Reader.h"
#include "TestSupport.h"

namespace WOFF2TestsFile {

using namespace KilnhouseCore;
using namespace FontFixtures;

namespace {

// A WOFF2 file of a raw directory and the payload it describes, compressed as one Brotli stream.
Bytes woff2File(const Bytes& directory, const Bytes& payload, std::uint16_t count,
                std::uint32_t flavor = 0x00010000) {
    // Brotli can make small or incompressible data longer, so there are 1,024 bytes to spare.
    // `size` goes in as the room available and comes out as the length used.
    Bytes compressed(payload.size() + 1024);
    std::size_t size = compressed.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, payload.size(), payload.data(), &size,
                                      compressed.data()));
    compressed.resize(size);
    // Just the signature, flavor, table count and compressed size are filled in. The other header
    // fields stay zero, and tests such as the one with 511 tables rely on the decoder accepting
    // that.
    Bytes out(48, 0);
    put32(out, 0, tag("wOF2"));
    put32(out, 4, flavor);
    put16(out, 12, count);
    put32(out, 20, static_cast<std::uint32_t>(compressed.size()));
    out.insert(out.end(), directory.begin(), directory.end());
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

// Directory bytes for one entry: flags (with the tag after 63), origLength, and transformLength when given.
Bytes entry(std::uint8_t flags, std::uint32_t origLength, std::optional<std::uint32_t> transformLength = {},
            std::uint32_t customTag = 0) {
    Bytes out{flags};
    // The low six bits are an index into the known tags. 63 means that there is none, and the four
    // tag bytes follow.
    if ((flags & 0x3F) == 63)
        add32(out, customTag);
    const Bytes length = WOFF2::testing::base128(origLength);
    out.insert(out.end(), length.begin(), length.end());
    // A missing length and a length of 0 are different: the first writes no byte at all, the
    // second writes a 0, as a transformed loca needs.
    if (transformLength) {
        const Bytes transformed = WOFF2::testing::base128(*transformLength);
        out.insert(out.end(), transformed.begin(), transformed.end());
    }
    return out;
}

// A point of a simple glyph: its move from the previous point and whether it lies on the curve.
struct Move {
    int dx, dy;
    bool on = true;
};

// A simple glyph as the decoder writes it back: one flag byte per point and every coordinate as a 16-bit
// delta, so that a round trip gives the same bytes. `box` replaces the computed bounding box.
Bytes plainGlyph(const std::vector<std::vector<Move>>& contours, const Bytes& instructions = {},
                 bool overlap = false, std::optional<std::array<int, 4>> box = {}) {
    // The contours are flattened into one list, since a glyph stores its points in a single run
    // and marks contours by their last point.
    std::vector<Move> moves;
    Bytes ends;
    for (const auto& contour : contours) {
        moves.insert(moves.end(), contour.begin(), contour.end());
        // The total so far less one is the index of the contour's last point. An empty contour
        // repeats the end before it: seven points and then none give 6 and 6. It can't come first,
        // as there would be no earlier point to name.
        add16(ends, static_cast<std::uint32_t>(moves.size() - 1));
    }
    int x = 0, y = 0;
    std::array<int, 4> computed{};
    for (std::size_t i = 0; i < moves.size(); ++i) {
        x += moves[i].dx;
        y += moves[i].dy;
        // The first point starts the box. Starting from zeros would pull the origin into the box
        // of a glyph that doesn't touch it.
        computed = i == 0 ? std::array{x, y, x, y}
                          : std::array{std::min(computed[0], x), std::min(computed[1], y),
                                       std::max(computed[2], x), std::max(computed[3], y)};
    }
    Bytes out;
    add16(out, static_cast<std::uint32_t>(contours.size()));
    // A given box is written without a look at the points, which makes a glyph whose box the
    // decoder couldn't compute.
    for (const int value : box.value_or(computed))
        add16(out, static_cast<std::uint16_t>(value));
    out.insert(out.end(), ends.begin(), ends.end());
    add16(out, static_cast<std::uint32_t>(instructions.size()));
    out.insert(out.end(), instructions.begin(), instructions.end());
    // The flags leave out the short, same and repeat bits, so each point takes 1 + 2 + 2 bytes.
    // The overlap bit 0x40 belongs on the first flag.
    for (std::size_t i = 0; i < moves.size(); ++i)
        out.push_back(static_cast<std::uint8_t>((moves[i].on ? 1 : 0) | (i == 0 && overlap ? 0x40 : 0)));
    for (const Move& move : moves)
        add16(out, static_cast<std::uint16_t>(move.dx));
    for (const Move& move : moves)
        add16(out, static_cast<std::uint16_t>(move.dy));
    // The result isn't padded; GlyphFace does that when it lays the glyphs out.
    return out;
}

// A TrueType face of the given glyphs, with loca in the given format and side bearings equal to each
// glyph's xMin (0 for an empty glyph) unless `bearings` says otherwise.
struct GlyphFace {
    std::vector<Bytes> glyphs;
    // 1 writes loca as 32-bit byte offsets, 0 as 16-bit offsets divided by two.
    int indexFormat = 1;
    std::uint16_t numHMetrics = 0; // all glyphs when 0
    // Pairs of a glyph index and the bearing that replaces its xMin.
    std::vector<std::pair<std::size_t, int>> bearings;
    // With 0 every glyph advances 500, which gives equal advances at the end of hmtx.
    std::uint32_t advanceStep = 1; // glyph i advances 500 + i × step

    // Starts from the fixture face and swaps in new glyf, loca and hmtx data. The counts in head,
    // maxp and hhea have to follow, because a decoder needs them to know the entry size of loca,
    // the number of glyphs and the split in hmtx.
    std::vector<FontConverter::Table> tables() const {
        std::vector<FontConverter::Table> out = faceTables();
        Bytes glyf, loca, hmtx;
        const std::size_t metrics = numHMetrics ? numHMetrics : glyphs.size();
        // Notes where glyf ends at the moment. Called before each glyph and once after the last,
        // it gives the one entry more than glyphs that loca needs; an empty glyph shows as two
        // equal offsets.
        auto addOffset = [&] {
            if (indexFormat == 0)
                add16(loca, static_cast<std::uint32_t>(glyf.size() / 2));
            else
                add32(loca, static_cast<std::uint32_t>(glyf.size()));
        };
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            addOffset();
            glyf.insert(glyf.end(), glyphs[i].begin(), glyphs[i].end());
            // Padding to four bytes matches what the decoder writes and keeps the offsets even, so
            // halving them loses nothing.
            glyf.resize((glyf.size() + 3) & ~std::size_t{3}, 0);
            // xMin follows the two bytes of the contour count. The cast keeps a negative value
            // negative once it is an int.
            int bearing = glyphs[i].empty() ? 0 : static_cast<std::int16_t>(get16(glyphs[i], 2));
            for (const auto& [index, value] : bearings)
                if (index == i)
                    bearing = value;
            // Glyphs past `metrics` have a bearing and no advance, and they share the last one
            // written. Five glyphs with three metrics take 3 × 4 + 2 × 2 = 16 bytes.
            if (i < metrics)
                add16(hmtx, 500 + advanceStep * static_cast<std::uint32_t>(i));
            add16(hmtx, static_cast<std::uint16_t>(bearing));
        }
        addOffset();
        // Tables are changed in place, so their order and all the other tables stay those of the
        // fixture face. The written offsets are the loca format in head (50), the glyph count in
        // maxp (4) and the metrics count in hhea (34).
        for (FontConverter::Table& table : out) {
            if (table.tag == tag("glyf"))
                table.data = glyf;
            else if (table.tag == tag("loca"))
                table.data = loca;
            else if (table.tag == tag("hmtx"))
                table.data = hmtx;
            else if (table.tag == tag("head"))
                put16(table.data, 50, static_cast<std::uint16_t>(indexFormat));
            else if (table.tag == tag("maxp"))
                put16(table.data, 4, static_cast<std::uint32_t>(glyphs.size()));
            else if (table.tag == tag("hhea"))
                put16(table.data, 34, static_cast<std::uint32_t>(metrics));
        }
        return out;
    }
};

// The flags byte and the lengths that follow it in the directory entry of `name`.
struct DirectoryEntry {
    std::uint8_t flags = 0;
    std::uint32_t origLength = 0;
    // Empty when the entry carries no such length, which is different from a length of 0.
    std::optional<std::uint32_t> transformLength;
};

// Entries vary in length, so the directory has to be read from its start until the tag is found.
// Nothing here decompresses or transforms.
DirectoryEntry directoryEntry(const Bytes& file, const char (&name)[5]) {
    WOFF2::Reader reader(file);
    reader.seek(48);
    // Seven bits a byte, highest first, with the top bit saying that more follow: 0x82 0x2C is 2 ×
    // 128 + 44 = 300.
    auto base128 = [&] {
        std::uint32_t value = 0;
        for (;;) {
            const std::uint8_t byte = reader.u8();
            value = value << 7 | (byte & 0x7F);
            if (!(byte & 0x80))
                return value;
        }
    };
    for (std::size_t i = 0; i < get16(file, 12); ++i) {
        DirectoryEntry entry{reader.u8()};
        const std::uint32_t found =
            (entry.flags & 0x3F) == 63 ? reader.u32be() : WOFF2::knownTags()[entry.flags & 0x3F];
        entry.origLength = base128();
        // The top two bits are the transform version, and their meaning depends on the table. For
        // glyf and loca version 0 is the transform and has a second length; for the others version
        // 0 is plain and a different version has one. So 0x0A and 0x43 are followed by two
        // lengths, 0xCA and 0x03 by one. A wrong choice would misread every later entry.
        const bool glyph = found == tag("glyf") || found == tag("loca");
        if (glyph ? entry.flags >> 6 == 0 : entry.flags >> 6 != 0)
            entry.transformLength = base128();
        if (found == tag(name))
            return entry;
    }
    // The failure is recorded, and the empty entry lets the caller go on to its own checks.
    ADD_FAILURE() << name << " isn't in the directory";
    return {};
}

// Every table of the face comes back byte for byte, head's checkSumAdjustment aside.
void expectSameTables(const std::vector<FontConverter::Table>& tables, const FontConverter::Font& font,
                      const std::string& what) {
    // An ASSERT in a helper returns from the helper alone, so the calling test continues with its
    // next case.
    ASSERT_EQ(font.tables.size(), tables.size()) << what;
    for (const FontConverter::Table& table : font.tables) {
        // The decoded tables may be in another order than the source's, so they are matched by
        // tag.
        const auto source = std::ranges::find(tables, table.tag, &FontConverter::Table::tag);
        Bytes expected = source->data;
        // Bytes 8 to 11 of head depend on the whole file and are worked out anew, so the decoded
        // value is copied into the expectation.
        if (table.tag == tag("head"))
            std::copy_n(table.data.begin() + 8, 4, expected.begin() + 8);
        EXPECT_EQ(table.data, expected) << what << ": "
                                        << std::string{char(table.tag >> 24), char(table.tag >> 16),
                                                       char(table.tag >> 8), char(table.tag)};
    }
}

// Glyphs that use every triplet size and sign, repeated and overlapping flags, instructions, a box the
// points don't give, a composite with instructions and empty glyphs.
std::vector<Bytes> sampleGlyphs() {
    // The moves sit at the edges of the triplet ranges: 64 and 65, 768 and 769, 4,095 and 4,096,
    // and 1,279 and 1,280 for a move along one axis. The third contour is empty and is used behind
    // another one.
    const std::vector<std::vector<Move>> contours = {
        {{0, 5}, {0, -300}, {7, 0}, {-1279, 0}, {3, -4, false}, {-64, 64}, {65, -1}},
        {{-768, 768, false}, {769, -2}, {-4095, 4095}, {4096, -1}, {0, 1280}, {-32768, 32767}, {30000, 0}},
        {},
    };
    Bytes composite;
    add16(composite, 0xFFFF);
    for (const int value : {-10, -20, 300, 400})
        add16(composite, static_cast<std::uint16_t>(value));
    // Glyph 1 moved by word arguments and scaled, then glyph 2 with x/y scales and instructions.
    for (const std::uint32_t value : {0x0029, 1, 0x0100, 0xFF00, 0x4000})
        add16(composite, value);
    // 0x0140 says that separate x and y scales and instructions follow, with byte arguments:
    // 0x0507 holds 5 and 7. The scales have 14 fraction bits, so 0x2000 is 0.5 and 0x3000 is 0.75.
    for (const std::uint32_t value : {0x0140, 2, 0x0507, 0x2000, 0x3000})
        add16(composite, value);
    // The instruction count comes once, after the last component. With its three bytes the glyph
    // is 35 bytes long, so the padding is used here too.
    add16(composite, 3);
    composite.insert(composite.end(), {0xB0, 0x01, 0x2B});
    // Positions matter: the composite refers to glyphs 1 and 2, and the tests name glyphs by index
    // when they change a bearing or damage an entry. Glyphs 0 and 4 are empty, so both ends of
    // loca have a repeated offset.
    return {{},
            plainGlyph({contours[0], contours[1]}, {0xB0, 0x04, 0x2C}, true),
            plainGlyph({contours[0], contours[2]}, {}, false, std::array{-100, -200, 1000, 2000}),
            composite,
            {}};
}

} // namespace

TEST(WOFF2Numbers, Base128And255UInt16) {
    EXPECT_EQ(WOFF2::testing::base128(0), Bytes{0x00});
    EXPECT_EQ(WOFF2::testing::base128(127), Bytes{0x7F});
    EXPECT_EQ(WOFF2::testing::base128(300), (Bytes{0x82, 0x2C}));
    // 32 bits need five groups of seven, and the first group has just four bits left to hold,
    // hence 0x8F.
    EXPECT_EQ(WOFF2::testing::base128(0xFFFFFFFF), (Bytes{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));

    // Up to 252 a byte stands for itself. 253 is followed by a 16-bit value (1 × 256 + 2 = 258),
    // 254 adds 506 to the next byte and 255 adds 253. The rows with -1 end too early.
    const std::pair<Bytes, int> codes[] = {{{5}, 5},        {{252}, 252},    {{253, 1, 2}, 258},
                                           {{254, 1}, 507}, {{255, 1}, 254}, {{253, 1}, -1},
                                           {{254}, -1},     {{}, -1}};
    for (const auto& [bytes, value] : codes) {
        // The reader throws before the assignment on damaged input, so `got` keeps -1 and matches
        // the table's mark.
        int got = -1;
        const std::string failure = sentence([&] { got = WOFF2::Reader(bytes).u255(); });
        EXPECT_EQ(got, value);
        EXPECT_EQ(failure, value < 0 ? woff2Damaged : "(no error)");
    }

    // Lengths with a leading zero group, past 32 bits, or with a sixth byte are damaged.
    for (const Bytes& length : {Bytes{0x80, 0x01}, Bytes{0x90, 0x80, 0x80, 0x80, 0x00},
                                Bytes{0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, Bytes{0x81}})
        EXPECT_EQ(sentence([&] {
                      // The length under test belongs to a table with a tag of its own, so nothing
                      // else about the entry depends on what the table is.
                      WOFF2::decode(woff2File(join({{0x3F, 'z', 'z', 'z', 'z'}, length}), {}, 1));
                  }),
                  woff2Damaged);
}

TEST(WOFF2Decode, HeaderAndDirectory) {
    auto withTables = [](int count) {
        Bytes directory;
        // Adding i to the tag as a number gives each table a different tag, in rising order.
        for (int i = 0; i < count; ++i)
            directory = join({directory, entry(63, 0, {}, tag("a000") + i)});
        return woff2File(directory, {}, static_cast<std::uint16_t>(count));
    };
    EXPECT_EQ(sentence([&] { WOFF2::decode(withTables(0)); }), woff2Damaged);
    // The accepted counts run from 1 to 511; both neighbors of that range are refused.
    EXPECT_EQ(sentence([&] { WOFF2::decode(withTables(512)); }), woff2Damaged);
    EXPECT_EQ(WOFF2::decode(withTables(511)).tables.size(), 511u);
    Bytes wrongSignature = withTables(1);
    wrongSignature[3] = '3';
    EXPECT_EQ(sentence([&] { WOFF2::decode(wrongSignature); }), woff2Damaged);

    const Bytes payload(8, 'x');
    // The collection flavor gets a sentence of its own, since such a file is unsupported and not
    // damaged.
    EXPECT_EQ(sentence([&] { WOFF2::decode(woff2File(entry(0, 8), payload, 1, tag("ttcf"))); }),
              "WOFF2 font collections aren't supported.");
    // hmtx: version 0 is stored as it is.
    const auto hmtx = WOFF2::decode(woff2File(entry(3, 8), payload, 1));
    // The directory of a WOFF2 file has no checksums, so the decoder has to compute this one from
    // the data.
    EXPECT_EQ(hmtx.tables.at(0).data, payload);
    EXPECT_EQ(hmtx.tables.at(0).checksum, FontConverter::checksum(payload));
    // A transformed hmtx takes its side bearings from a transformed glyf.
    EXPECT_EQ(sentence([&] { WOFF2::decode(woff2File(entry(0x43, 20, 8), payload, 1)); }), woff2Damaged);

    // Transform versions without a definition, and half a glyph transform, can't be undone.
    struct Reserved {
        Bytes directory;
        std::uint16_t count;
        const char* what;
    };
    // The low six bits choose the table and the top two the version: 0x4A is version 1 of table 10
    // (glyf), 0x8B version 2 of table 11 (loca). In the last two rows each entry is valid alone.
    // The pair is refused because loca is rebuilt from a transformed glyf and can't be without
    // one.
    const Reserved reserved[] = {
        {entry(0x4A, 8), 1, "glyf version 1"},
        {entry(0x8B, 8), 1, "loca version 2"},
        {entry(0x83, 8, 8), 1, "hmtx version 2"},
        {entry(0x40, 8, 8), 1, "cmap version 1"},
        {join({entry(0x0A, 20, 8), entry(0xCB, 0)}), 2, "transformed glyf, plain loca"},
        {join({entry(0xCA, 8), entry(0x0B, 8, 0)}), 2, "plain glyf, transformed loca"},
    };
    for (const Reserved& row : reserved)
        EXPECT_EQ(sentence([&] { WOFF2::decode(woff2File(row.directory, payload, row.count)); }),
                  woff2Damaged)
            << row.what;
    // A stream that decodes to less than the directory says is damaged.
    EXPECT_EQ(sentence([&] { WOFF2::decode(woff2File(entry(0, 9), payload, 1)); }), woff2Damaged);
}

TEST(WOFF2Encode, NullTransformFlagsAndRoundTrip) {
    // DSIG is appended last but sorts first, since capitals come before small letters. That shows
    // whether the encoder orders the directory itself.
    std::vector<FontConverter::Table> tables = faceTables();
    tables.push_back({tag("DSIG"), 0, {0, 0, 0, 1, 0, 0, 0, 0}});
    const Bytes file = WOFF2::encode(0x00010000, tables);
    EXPECT_EQ(file.size() % 4, 0u);
    // Bytes 8 to 11 hold the file's length, with the padding at the end included.
    EXPECT_EQ(get32(file, 8), file.size());
    EXPECT_EQ(get16(file, 12), tables.size());
    // Directory in tag order: DSIG (unknown: 63 and the tag), cmap 0x00, glyf 0xCA, head, hhea, hmtx, loca
    // 0xCB...
    EXPECT_EQ(file[48], 0x3F);
    // The first entry takes six bytes: flags at 48, the tag from 49 to 52 and the length 8 at 53.
    // The next entry's flags are therefore at 54.
    EXPECT_EQ(get32(file, 49), tag("DSIG"));
    EXPECT_EQ(file[53], 8);
    EXPECT_EQ(file[54], 0x00);
    const Bytes directory(file.begin() + 48, file.begin() + 80);
    // 0xCA is glyf with version 3, its null transform. The 4 after it is the table's length, and
    // no transformed length follows.
    EXPECT_NE(std::ranges::search(directory, Bytes{0xCA, 4}).begin(), directory.end());
    EXPECT_NE(std::ranges::search(directory, Bytes{0xCB, 4}).begin(), directory.end());

    const FontConverter::Font font = WOFF2::decode(file);
    ASSERT_EQ(font.tables.size(), tables.size());
    EXPECT_EQ(font.tables[0].tag, tag("DSIG"));
    for (const auto& table : font.tables) {
        const auto source = std::ranges::find(tables, table.tag, &FontConverter::Table::tag);
        Bytes expected = source->data;
        if (table.tag == tag("head"))
            std::copy_n(table.data.begin() + 8, 4, expected.begin() + 8);
        EXPECT_EQ(table.data, expected);
        // The head checksum is defined with the adjustment field taken as zero, so it doesn't
        // match a sum over the finished bytes.
        if (table.tag != tag("head"))
            EXPECT_EQ(table.checksum, FontConverter::checksum(table.data));
    }
    // The adjustment is chosen so that the whole font file adds up to this constant. Getting it
    // shows that the decoder worked out the field again for the font it rebuilt.
    EXPECT_EQ(FontConverter::checksum(FontConverter::sfntData(font.flavor, font.tables)), 0xB1B0AFBAu);

    // Without a head table, or with one shorter than 12 bytes, nothing is adjusted.
    for (const Bytes& head : {Bytes{}, Bytes(11, 9)}) {
        std::vector<FontConverter::Table> few = {{tag("cmap"), 0, {1, 2, 3}}};
        // An empty head stands for no table at all, not for a table of length 0.
        if (!head.empty())
            few.push_back({tag("head"), 0, head});
        const FontConverter::Font back = WOFF2::decode(WOFF2::encode(tag("true"), few));
        EXPECT_EQ(back.flavor, tag("true"));
        // The last table is head in the round with 11 bytes and cmap in the round without head.
        EXPECT_EQ(back.tables.back().data, few.back().data);
    }
}

TEST(WOFF2Encode, TransformedGlyphsAndMetricsComeBackTheSame) {
    struct Case {
        const char* what;
        GlyphFace face;
        std::uint8_t hmtxFlags;            // 0x03: stored as it is
        std::uint32_t hmtxTransformLength; // when transformed
    };
    const std::vector<Bytes> glyphs = sampleGlyphs();
    // A transformed hmtx is one flag byte, the advances and the bearings that couldn't be left
    // out. Each of the two groups can be dropped if all its bearings equal the xMin. With three
    // metrics, a change in glyph 1 keeps the first group (1 + 6 + 6 = 13) and a change in glyph 4
    // the second (1 + 6 + 4 = 11). When neither can be dropped the transform saves nothing, and
    // the table stays plain.
    const Case cases[] = {
        {"every bearing is the xMin", {glyphs, 1}, 0x43, 1 + 2 * 5},
        {"short loca offsets", {glyphs, 0}, 0x43, 1 + 2 * 5},
        {"one proportional bearing differs", {glyphs, 1, 3, {{1, 7}}}, 0x43, 1 + 2 * 3 + 2 * 3},
        {"one monospaced bearing differs", {glyphs, 1, 3, {{4, -1}}}, 0x43, 1 + 2 * 3 + 2 * 2},
        {"one of each differs", {glyphs, 1, 3, {{0, 1}, {3, 2}}}, 0x03, 0},
        {"no monospaced glyphs and one bearing differs", {glyphs, 1, 0, {{2, 9}}}, 0x03, 0},
        // fontTools misreads a transformed hmtx whose last advances repeat.
        {"the same last two advances", {glyphs, 1, 0, {}, 0}, 0x03, 0},
    };
    for (const Case& row : cases) {
        const std::vector<FontConverter::Table> tables = row.face.tables();
        const Bytes file = WOFF2::encode(0x00010000, tables);
        const DirectoryEntry glyf = directoryEntry(file, "glyf"), loca = directoryEntry(file, "loca"),
                             hmtx = directoryEntry(file, "hmtx");
        // 0x0A is glyf with version 0, the transformed form.
        EXPECT_EQ(glyf.flags, 0x0A) << row.what;
        EXPECT_TRUE(glyf.transformLength) << row.what;
        EXPECT_EQ(loca.flags, 0x0B) << row.what;
        // The length is present and 0: a transformed loca has no data, as its offsets follow from
        // the rebuilt glyf.
        EXPECT_EQ(loca.transformLength, 0u) << row.what;
        EXPECT_EQ(hmtx.flags, row.hmtxFlags) << row.what;
        if (row.hmtxFlags == 0x43)
            EXPECT_EQ(hmtx.transformLength, row.hmtxTransformLength) << row.what;
        expectSameTables(tables, WOFF2::decode(file), row.what);
    }
}

TEST(WOFF2Encode, GlyphsThatCantBeRebuiltExactlyKeepTheNullTransform) {
    // Returns a reference into the given vector, so that an edit changes the table itself.
    auto data = [](std::vector<FontConverter::Table>& tables, const char(&name)[5]) -> Bytes& {
        return std::ranges::find(tables, tag(name), &FontConverter::Table::tag)->data;
    };
    // Each case starts from a new face that the encoder would transform, as the test above shows,
    // so the edit is what makes it keep the plain form.
    auto edited = [&](const std::function<void(std::vector<FontConverter::Table>&)>& edit) {
        std::vector<FontConverter::Table> tables = GlyphFace{sampleGlyphs(), 1}.tables();
        edit(tables);
        return tables;
    };
    // 30,000 points of one-byte moves: 90 KB as stored, 150 KB once rebuilt, past what short offsets reach.
    Bytes compact;
    // One contour, a box from 1, 1 to 30,000, 30,000, the last point 29,999 and no instructions,
    // 14 bytes in all.
    for (const std::uint32_t value : {1, 1, 1, 30'000, 30'000, 29'999, 0})
        add16(compact, value);
    // 0x37 is an on-curve point with both moves positive and one byte long. The 60,000 ones are
    // 30,000 x moves and then 30,000 y moves.
    compact.insert(compact.end(), 30'000, 0x37);
    compact.insert(compact.end(), 60'000, 1);

    struct Case {
        const char* what;
        std::vector<FontConverter::Table> tables;
    };
    // loca is 0, 0, 92, 144, 180, 180 before the edits. Setting the entry at byte 12 to 0 makes it
    // fall back from 92, cutting glyf to 100 bytes ends it inside glyph 2, and the contour count
    // of -2 is written at 144, where the composite begins.
    const Case cases[] = {
        {"loca going backwards", edited([&](auto& t) { put32(data(t, "loca"), 12, 0); })},
        {"loca with an entry too many", edited([&](auto& t) { add32(data(t, "loca"), 0); })},
        {"a glyph past the end of glyf", edited([&](auto& t) { data(t, "glyf").resize(100); })},
        {"a contour count of -2",
         edited([&](auto& t) { put16(data(t, "glyf"), get32(data(t, "loca"), 12), 0xFFFE); })},
        {"a flag repeated past the last point", edited([&](auto& t) {
             // Glyph 1's flags follow its header, two contour ends and three bytes of instructions.
             const std::size_t at = get32(data(t, "loca"), 4) + 10 + 4 + 2 + 3;
             // 0x08 makes the next byte a repeat count. The first flag would then stand for 201
             // points in a glyph that has 14.
             data(t, "glyf")[at] |= 0x08;
             data(t, "glyf")[at + 1] = 200;
         })},
        {"an unknown loca format", edited([&](auto& t) { put16(data(t, "head"), 50, 2); })},
        {"a rebuilt glyf too long for short offsets", GlyphFace{{compact}, 0}.tables()},
    };
    for (const Case& row : cases) {
        const Bytes file = WOFF2::encode(0x00010000, row.tables);
        // The three tables stand or fall together: without a transformed glyf there is nothing to
        // rebuild loca from and no xMin for hmtx to lean on. The odd tables must still come back
        // byte for byte.
        EXPECT_EQ(directoryEntry(file, "glyf").flags, 0xCA) << row.what;
        EXPECT_EQ(directoryEntry(file, "loca").flags, 0xCB) << row.what;
        EXPECT_EQ(directoryEntry(file, "hmtx").flags, 0x03) << row.what;
        expectSameTables(row.tables, WOFF2::decode(file), row.what);
    }
    // The same glyph with long offsets is transformed and rebuilt in the plain form.
    const FontConverter::Font back =
        WOFF2::decode(WOFF2::encode(0x00010000, GlyphFace{{compact}, 1}.tables()));
    // 10 bytes of header, 2 for the end point, 2 for the instruction length and 5 a point make
    // 150,014, padded to 150,016. The size differs from the 90,014 bytes put in, which shows that
    // the glyph was rebuilt and not copied.
    EXPECT_EQ(std::ranges::find(back.tables, tag("glyf"), &FontConverter::Table::tag)->data.size(),
              (12 + 2 + 5 * 30'000u + 3) & ~3u);
}

} // namespace WOFF2TestsFile
