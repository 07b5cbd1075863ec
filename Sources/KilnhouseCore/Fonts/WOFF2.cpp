#include "KilnhouseCore/Fonts/WOFF2.h"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <optional>
#include <unordered_map>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2Reader.h"

namespace KilnhouseCore::WOFF2 {

using FontConverter::Table;

namespace {

constexpr std::size_t maxTables = 511;
constexpr std::uint64_t maxBytes = FontConverter::maxFontBytes;

const std::uint32_t glyfTag = FontConverter::tag("glyf");
const std::uint32_t locaTag = FontConverter::tag("loca");
const std::uint32_t hmtxTag = FontConverter::tag("hmtx");
const std::uint32_t headTag = FontConverter::tag("head");

struct Entry {
    std::uint32_t tag;
    unsigned version;
    std::uint64_t stored;
};

// UIntBase128: at most five bytes, no leading zero group, nothing past 32 bits.
std::uint64_t readBase128(Reader& reader) {
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
        const std::uint8_t byte = reader.u8();
        if (i == 0 && byte == 0x80)
            Reader::fail();
        if (value & 0xFE000000u)
            Reader::fail();
        value = value << 7 | (byte & 0x7F);
        if (!(byte & 0x80))
            return value;
    }
    Reader::fail();
}

// Transform versions WOFF 2.0 leaves undefined hold bytes no reverse transform can restore.
bool isReservedTransform(std::uint32_t tag, unsigned version) {
    if (tag == glyfTag || tag == locaTag)
        return version == 1 || version == 2;
    if (tag == hmtxTag)
        return version >= 2;
    return version != 0;
}

bool isTransformed(std::uint32_t tag, unsigned version) {
    return tag == glyfTag || tag == locaTag ? version == 0 : version != 0;
}

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

} // namespace

std::uint32_t tagValue(std::string_view text) {
    std::uint32_t value = 0;
    for (const char c : text)
        value = value << 8 | static_cast<std::uint8_t>(c);
    return value;
}

const std::vector<std::uint32_t>& knownTags() {
    static const std::vector<std::uint32_t> tags = [] {
        static constexpr std::string_view names[] = {
            "cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post", "cvt ", "fpgm", "glyf",
            "loca", "prep", "CFF ", "VORG", "EBDT", "EBLC", "gasp", "hdmx", "kern", "LTSH", "PCLT",
            "VDMX", "vhea", "vmtx", "BASE", "GDEF", "GPOS", "GSUB", "EBSC", "JSTF", "MATH", "CBDT",
            "CBLC", "COLR", "CPAL", "SVG ", "sbix", "acnt", "avar", "bdat", "bloc", "bsln", "cvar",
            "fdsc", "feat", "fmtx", "fvar", "gvar", "hsty", "just", "lcar", "mort", "morx", "opbd",
            "prop", "trak", "Zapf", "Silf", "Glat", "Gloc", "Feat", "Sill"};
        std::vector<std::uint32_t> values;
        for (const std::string_view name : names)
            values.push_back(tagValue(name));
        return values;
    }();
    return tags;
}

FontConverter::Font decode(std::span<const std::uint8_t> data) {
    Reader reader(data);
    if (reader.u32be() != tagValue("wOF2"))
        Reader::fail();
    FontConverter::Font font;
    font.flavor = reader.u32be();
    reader.u32be(); // length
    const std::size_t count = reader.u16be();
    reader.u16be(); // reserved
    reader.u32be(); // totalSfntSize
    const std::uint32_t compressedSize = reader.u32be();
    if (count < 1 || count > maxTables)
        Reader::fail();
    reader.seek(48);

    std::vector<Entry> entries;
    entries.reserve(count);
    std::uint64_t storedSum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t flags = reader.u8();
        const unsigned index = flags & 0x3F;
        const std::uint32_t tag = index == 63 ? reader.u32be() : knownTags()[index];
        const unsigned version = flags >> 6;
        const std::uint64_t origLength = readBase128(reader);
        const std::uint64_t stored = isTransformed(tag, version) ? readBase128(reader) : origLength;
        if (origLength > maxBytes || (storedSum += stored) > maxBytes || isReservedTransform(tag, version))
            Reader::fail();
        entries.push_back({tag, version, stored});
    }
    if (font.flavor == tagValue("ttcf"))
        throw BakeError::document("WOFF2 font collections aren't supported.");
    // The glyph transform rebuilds both tables from the glyf streams; half of it can't be undone.
    auto versionOf = [&](std::uint32_t tag) -> std::optional<unsigned> {
        std::optional<unsigned> found;
        for (const Entry& entry : entries)
            if (entry.tag == tag)
                found = entry.version;
        return found;
    };
    const bool glyfTransformed = versionOf(glyfTag) == 0u;
    const bool locaTransformed = versionOf(locaTag) == 0u;
    if (glyfTransformed != locaTransformed)
        Reader::fail();

    const auto stream = reader.take(compressedSize);
    Bytes plain(static_cast<std::size_t>(storedSum));
    if (storedSum > 0) {
        std::size_t size = plain.size();
        if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, plain.data()) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != plain.size())
            Reader::fail();
    }

    // A tag repeated in the directory takes the bytes of its last entry.
    std::unordered_map<std::uint32_t, Bytes> bytes;
    std::unordered_map<std::uint32_t, unsigned> versions;
    std::size_t at = 0;
    for (const Entry& entry : entries) {
        const auto first = plain.begin() + static_cast<std::ptrdiff_t>(at);
        bytes[entry.tag] = Bytes(first, first + static_cast<std::ptrdiff_t>(entry.stored));
        versions[entry.tag] = entry.version;
        at += static_cast<std::size_t>(entry.stored);
    }
    plain = {};
    if (glyfTransformed) {
        Glyphs glyphs = reconstructGlyf(bytes[glyfTag]);
        bytes[glyfTag] = std::move(glyphs.glyf);
        bytes[locaTag] = std::move(glyphs.loca);
    }
    if (versions.contains(hmtxTag) && versions[hmtxTag] == 1)
        throw BakeError::document(
            "This WOFF2 font uses a compressed metrics table that isn't supported yet.");

    // The head checksum is taken with checkSumAdjustment zeroed; the adjustment is fitted last.
    if (const auto head = bytes.find(headTag); head != bytes.end() && head->second.size() >= 12)
        std::fill_n(head->second.begin() + 8, 4, std::uint8_t{0});
    for (const Entry& entry : entries) {
        const Bytes& table = bytes[entry.tag];
        font.tables.push_back({entry.tag, FontConverter::checksum(table), table});
    }
    FontConverter::fitHeadAdjustment(font.flavor, font.tables);
    return font;
}

Bytes encode(std::uint32_t flavor, std::vector<Table> tables) {
    std::ranges::stable_sort(tables, {}, &Table::tag);
    Bytes directory;
    Bytes payload;
    std::uint64_t payloadSize = 0;
    std::uint64_t sfntSize = 12 + 16 * tables.size();
    for (const Table& table : tables) {
        payloadSize += table.data.size();
        sfntSize += (table.data.size() + 3) & ~std::uint64_t{3};
    }
    payload.reserve(static_cast<std::size_t>(payloadSize));
    const auto& known = knownTags();
    for (const Table& table : tables) {
        const auto found = std::ranges::find(known, table.tag);
        const std::uint8_t nullTransform = table.tag == glyfTag || table.tag == locaTag ? 0xC0 : 0x00;
        if (found == known.end()) {
            directory.push_back(nullTransform | 63);
            put32(directory, table.tag);
        } else {
            directory.push_back(static_cast<std::uint8_t>(nullTransform | (found - known.begin())));
        }
        const Bytes length = testing::base128(table.data.size());
        directory.insert(directory.end(), length.begin(), length.end());
        payload.insert(payload.end(), table.data.begin(), table.data.end());
    }

    const std::size_t n = payload.size();
    Bytes compressed(n + n / 4 + 1024);
    std::size_t compressedSize = compressed.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, n,
                               payload.data(), &compressedSize, compressed.data()) ||
        compressedSize < 1)
        throw BakeError::document("The font couldn't be compressed.");
    payload = {};

    const std::size_t body = (directory.size() + compressedSize + 3) & ~std::size_t{3};
    Bytes out;
    out.reserve(48 + body);
    put32(out, tagValue("wOF2"));
    put32(out, flavor);
    put32(out, static_cast<std::uint32_t>(48 + body));
    out.push_back(static_cast<std::uint8_t>(tables.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(tables.size()));
    out.push_back(0);
    out.push_back(0);
    put32(out, static_cast<std::uint32_t>(sfntSize));
    put32(out, static_cast<std::uint32_t>(compressedSize));
    out.insert(out.end(), {0, 1, 0, 0}); // version 1.0
    out.resize(48, 0);                   // no metadata, no private block
    out.insert(out.end(), directory.begin(), directory.end());
    out.insert(out.end(), compressed.begin(),
               compressed.begin() + static_cast<std::ptrdiff_t>(compressedSize));
    out.resize(48 + body, 0);
    return out;
}

namespace testing {

Bytes base128(std::uint64_t value) {
    Bytes groups;
    do {
        groups.push_back(static_cast<std::uint8_t>(value & 0x7F));
        value >>= 7;
    } while (value);
    std::ranges::reverse(groups);
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] |= 0x80;
    return groups;
}

} // namespace testing

} // namespace KilnhouseCore::WOFF2
