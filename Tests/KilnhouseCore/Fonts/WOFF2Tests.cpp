#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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
    Bytes compressed(payload.size() + 1024);
    std::size_t size = compressed.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, payload.size(), payload.data(), &size,
                                      compressed.data()));
    compressed.resize(size);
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
    if ((flags & 0x3F) == 63)
        add32(out, customTag);
    const Bytes length = WOFF2::testing::base128(origLength);
    out.insert(out.end(), length.begin(), length.end());
    if (transformLength) {
        const Bytes transformed = WOFF2::testing::base128(*transformLength);
        out.insert(out.end(), transformed.begin(), transformed.end());
    }
    return out;
}

} // namespace

TEST(WOFF2Numbers, Base128And255UInt16) {
    EXPECT_EQ(WOFF2::testing::base128(0), Bytes{0x00});
    EXPECT_EQ(WOFF2::testing::base128(127), Bytes{0x7F});
    EXPECT_EQ(WOFF2::testing::base128(300), (Bytes{0x82, 0x2C}));
    EXPECT_EQ(WOFF2::testing::base128(0xFFFFFFFF), (Bytes{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));

    const std::pair<Bytes, int> codes[] = {{{5}, 5},        {{252}, 252},    {{253, 1, 2}, 258},
                                           {{254, 1}, 507}, {{255, 1}, 254}, {{253, 1}, -1},
                                           {{254}, -1},     {{}, -1}};
    for (const auto& [bytes, value] : codes) {
        int got = -1;
        const std::string failure = sentence([&] { got = WOFF2::Reader(bytes).u255(); });
        EXPECT_EQ(got, value);
        EXPECT_EQ(failure, value < 0 ? woff2Damaged : "(no error)");
    }

    // Lengths with a leading zero group, past 32 bits, or with a sixth byte are damaged.
    for (const Bytes& length : {Bytes{0x80, 0x01}, Bytes{0x90, 0x80, 0x80, 0x80, 0x00},
                                Bytes{0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, Bytes{0x81}})
        EXPECT_EQ(sentence([&] {
                      WOFF2::decode(woff2File(join({{0x3F, 'z', 'z', 'z', 'z'}, length}), {}, 1));
                  }),
                  woff2Damaged);
}

TEST(WOFF2Decode, HeaderAndDirectory) {
    auto withTables = [](int count) {
        Bytes directory;
        for (int i = 0; i < count; ++i)
            directory = join({directory, entry(63, 0, {}, tag("a000") + i)});
        return woff2File(directory, {}, static_cast<std::uint16_t>(count));
    };
    EXPECT_EQ(sentence([&] { WOFF2::decode(withTables(0)); }), woff2Damaged);
    EXPECT_EQ(sentence([&] { WOFF2::decode(withTables(512)); }), woff2Damaged);
    EXPECT_EQ(WOFF2::decode(withTables(511)).tables.size(), 511u);
    Bytes wrongSignature = withTables(1);
    wrongSignature[3] = '3';
    EXPECT_EQ(sentence([&] { WOFF2::decode(wrongSignature); }), woff2Damaged);

    const Bytes payload(8, 'x');
    EXPECT_EQ(sentence([&] { WOFF2::decode(woff2File(entry(0, 8), payload, 1, tag("ttcf"))); }),
              "WOFF2 font collections aren't supported.");
    // hmtx: version 0 is stored as it is, version 1 (transformed) isn't supported.
    const auto hmtx = WOFF2::decode(woff2File(entry(3, 8), payload, 1));
    EXPECT_EQ(hmtx.tables.at(0).data, payload);
    EXPECT_EQ(hmtx.tables.at(0).checksum, FontConverter::checksum(payload));
    EXPECT_EQ(sentence([&] { WOFF2::decode(woff2File(entry(0x43, 20, 8), payload, 1)); }),
              "This WOFF2 font uses a compressed metrics table that isn't supported yet.");

    // Transform versions without a definition, and half a glyph transform, can't be undone.
    struct Reserved {
        Bytes directory;
        std::uint16_t count;
        const char* what;
    };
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
    std::vector<FontConverter::Table> tables = faceTables();
    tables.push_back({tag("DSIG"), 0, {0, 0, 0, 1, 0, 0, 0, 0}});
    const Bytes file = WOFF2::encode(0x00010000, tables);
    EXPECT_EQ(file.size() % 4, 0u);
    EXPECT_EQ(get32(file, 8), file.size());
    EXPECT_EQ(get16(file, 12), tables.size());
    // Directory in tag order: DSIG (unknown: 63 and the tag), cmap 0x00, glyf 0xCA, head, hhea, hmtx, loca
    // 0xCB...
    EXPECT_EQ(file[48], 0x3F);
    EXPECT_EQ(get32(file, 49), tag("DSIG"));
    EXPECT_EQ(file[53], 8);
    EXPECT_EQ(file[54], 0x00);
    const Bytes directory(file.begin() + 48, file.begin() + 80);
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
        if (table.tag != tag("head"))
            EXPECT_EQ(table.checksum, FontConverter::checksum(table.data));
    }
    EXPECT_EQ(FontConverter::checksum(FontConverter::sfntData(font.flavor, font.tables)), 0xB1B0AFBAu);

    // Without a head table, or with one shorter than 12 bytes, nothing is adjusted.
    for (const Bytes& head : {Bytes{}, Bytes(11, 9)}) {
        std::vector<FontConverter::Table> few = {{tag("cmap"), 0, {1, 2, 3}}};
        if (!head.empty())
            few.push_back({tag("head"), 0, head});
        const FontConverter::Font back = WOFF2::decode(WOFF2::encode(tag("true"), few));
        EXPECT_EQ(back.flavor, tag("true"));
        EXPECT_EQ(back.tables.back().data, few.back().data);
    }
}

} // namespace WOFF2TestsFile
