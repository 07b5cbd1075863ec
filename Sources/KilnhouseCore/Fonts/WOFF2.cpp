/*
 * Converts between the neutral table list and WOFF2, where all tables share one Brotli stream
 * behind a compact directory. decode() reads the directory, inflates the stream, cuts it into
 * tables in directory order, undoes the transforms and computes checksums. encode() sorts the
 * tables, chooses transforms, builds the directory while collecting the pieces, compresses them
 * and writes the header last. In both directions glyf is handled before hmtx, whose transform
 * needs the xMin values that the glyf step yields.
 */
#include "KilnhouseCore/Fonts/WOFF2.h"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <memory>
#include <optional>
#include <unordered_map>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2Reader.h"
#include "KilnhouseCore/Fonts/WOFF2Transforms.h"

namespace KilnhouseCore::WOFF2 {

using FontConverter::Table;

namespace {

constexpr std::size_t maxTables = 511;
constexpr std::uint64_t maxBytes = FontConverter::maxFontBytes;

const std::uint32_t glyfTag = FontConverter::tag("glyf");
const std::uint32_t locaTag = FontConverter::tag("loca");
const std::uint32_t hmtxTag = FontConverter::tag("hmtx");
const std::uint32_t headTag = FontConverter::tag("head");
const std::uint32_t hheaTag = FontConverter::tag("hhea");
const std::uint32_t maxpTag = FontConverter::tag("maxp");

// Brotli's largest window; fonts are capped at 64 MiB, so a bigger one would rarely pay.
constexpr int maxWindowBits = 24;

// A directory entry as decode() needs it. stored is the table's length within the inflated stream,
// which for a transformed table is the transformed length.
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
        // Any of the top seven bits would be lost in the shift below, so a value that needs more
        // than 32 bits stops here.
        if (value & 0xFE000000u)
            Reader::fail();
        // Each byte adds seven bits, high groups first: 0x81 0x00 gives 1 * 128 + 0 = 128.
        value = value << 7 | (byte & 0x7F);
        if (!(byte & 0x80))
            return value;
    }
    // Reached when the fifth byte still announces another one.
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

// Tells whether a directory entry carries a second length. glyf and loca run opposite to the other
// tables: their version 0 is the transformed form.
bool isTransformed(std::uint32_t tag, unsigned version) {
    return tag == glyfTag || tag == locaTag ? version == 0 : version != 0;
}

void appendBase128(Bytes& out, std::uint64_t value) {
    const Bytes groups = testing::base128(value);
    out.insert(out.end(), groups.begin(), groups.end());
}

// The one table of a tag, or none when the font has none or several.
const Table* soleTable(const std::vector<Table>& tables, std::uint32_t tag) {
    const Table* found = nullptr;
    for (const Table& table : tables) {
        if (table.tag != tag)
            continue;
        // Stopping at a second match means a font with a repeated tag is stored without the
        // transforms that rely on that table.
        if (found)
            return nullptr;
        found = &table;
    }
    return found;
}

// Reads a big-endian field without a bounds check, so callers must test the table's size first.
std::uint16_t field16(const Table& table, std::size_t at) {
    return static_cast<std::uint16_t>(table.data[at] << 8 | table.data[at + 1]);
}

// An empty member means the table is stored as it is. hmtx is only set while glyf is.
struct Transforms {
    std::optional<GlyfTransform> glyf;
    std::optional<Bytes> hmtx;
};

// The glyf/loca transform where it can be undone exactly, and the hmtx transform, which needs it.
Transforms transformsOf(const std::vector<Table>& tables) {
    Transforms out;
    const Table* glyf = soleTable(tables, glyfTag);
    const Table* loca = soleTable(tables, locaTag);
    const Table* head = soleTable(tables, headTag);
    const Table* maxp = soleTable(tables, maxpTag);
    // These sizes cover the fields read next: the loca format at byte 50 of head and the glyph
    // count at byte 4 of maxp.
    if (!glyf || !loca || !head || !maxp || head->data.size() < 54 || maxp->data.size() < 6)
        return out;
    out.glyf = transformGlyf(glyf->data, loca->data, field16(*maxp, 4),
                             static_cast<std::int16_t>(field16(*head, 50)));
    // Never longer than the tables it replaces, so the decoder's limit on the payload still holds.
    if (out.glyf && out.glyf->table.size() > glyf->data.size() + loca->data.size())
        out.glyf.reset();
    const Table* hmtx = soleTable(tables, hmtxTag);
    const Table* hhea = soleTable(tables, hheaTag);
    // Looks at out.glyf after the size test above may have dropped it, because a plain glyf gives
    // the decoder no xMin values to restore side bearings from.
    if (out.glyf && hmtx && hhea && hhea->data.size() >= 36)
        out.hmtx = transformHmtx(hmtx->data, field16(*hhea, 34), out.glyf->xMins);
    return out;
}

// The smallest window that holds the whole payload.
int windowBits(std::uint64_t size) {
    // A Brotli window of b bits reaches back 2^b - 16 bytes: 1008 bytes fit in 10 bits, 1009 need
    // 11. The search ends at maxWindowBits, even for a payload larger than that window.
    int bits = BROTLI_MIN_WINDOW_BITS;
    while (bits < maxWindowBits && (std::uint64_t{1} << bits) - 16 < size)
        ++bits;
    return bits;
}

// Appends the pieces to `out` as one Brotli stream at the highest quality, in font mode. Each piece is
// released once the encoder holds a copy, and the encoder's memory, by far the largest part of encoding,
// as soon as the stream ends.
void appendCompressed(Bytes& out, std::vector<Bytes>& pieces, std::uint64_t total) {
    auto fail = [] { throw BakeError::document("The font couldn't be compressed."); };
    // The deleter frees the encoder on every way out, including the throws below.
    const std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!encoder)
        fail();
    BrotliEncoderState* state = encoder.get();
    // Parameters have to be set before the first input, as Brotli refuses to change them once
    // encoding has begun.
    if (!BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY) ||
        !BrotliEncoderSetParameter(state, BROTLI_PARAM_MODE, BROTLI_MODE_FONT) ||
        !BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN,
                                   static_cast<std::uint32_t>(windowBits(total))) ||
        !BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(total)))
        fail();
    // out already holds the header space and the directory, so the start is kept to tell whether
    // the stream added anything.
    const std::size_t start = out.size();
    // Offers no output buffer, so the encoder keeps its output inside until
    // BrotliEncoderTakeOutput lends it out. Those bytes must be copied before the next encoder
    // call, which may invalidate them.
    auto step = [&](BrotliEncoderOperation operation, std::size_t& available, const std::uint8_t*& next) {
        std::size_t room = 0;
        std::uint8_t* to = nullptr;
        if (!BrotliEncoderCompressStream(state, operation, &available, &next, &room, &to, nullptr))
            fail();
        std::size_t size = 0;
        const std::uint8_t* bytes = BrotliEncoderTakeOutput(state, &size);
        out.insert(out.end(), bytes, bytes + size);
    };
    for (Bytes& piece : pieces) {
        std::size_t available = piece.size();
        const std::uint8_t* next = piece.data();
        // One call may consume only part of the input; step moves next and available forward
        // through its references.
        while (available > 0)
            step(BROTLI_OPERATION_PROCESS, available, next);
        // Swapping with an empty temporary gives the memory back, which clear() would not.
        Bytes().swap(piece);
    }
    // Finishing takes no more input but may need several calls, until the encoder is done and its
    // output has been taken.
    while (!BrotliEncoderIsFinished(state)) {
        std::size_t available = 0;
        const std::uint8_t* next = nullptr;
        step(BROTLI_OPERATION_FINISH, available, next);
    }
    // Even an empty payload makes a Brotli stream of at least one byte.
    if (out.size() == start)
        fail();
}

} // namespace

// Packs characters big-endian, so "wOF2" becomes 0x774F4632. Texts are expected to have four
// characters; with more, the first ones are shifted out.
std::uint32_t tagValue(std::string_view text) {
    std::uint32_t value = 0;
    for (const char c : text)
        value = value << 8 | static_cast<std::uint8_t>(c);
    return value;
}

// A tag's position here is its index in the WOFF2 directory, so the order must not change: glyf is
// 10 and loca 11. The 63 names fill indexes 0 to 62, which leaves 63 to announce a tag written out
// in full. The list is built once, on the first call.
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

// Tables come back in directory order with new checksums. The header's length and totalSfntSize
// are read past and not compared with anything.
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
    // The directory starts at byte 48; the version, metadata and private-block fields in between
    // are skipped.
    reader.seek(48);

    std::vector<Entry> entries;
    entries.reserve(count);
    std::uint64_t storedSum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t flags = reader.u8();
        // The low six bits hold the tag index and the top two the transform version: 0x0A is a
        // transformed glyf, 0xCA a plain one.
        const unsigned index = flags & 0x3F;
        const std::uint32_t tag = index == 63 ? reader.u32be() : knownTags()[index];
        const unsigned version = flags >> 6;
        const std::uint64_t origLength = readBase128(reader);
        const std::uint64_t stored = isTransformed(tag, version) ? readBase128(reader) : origLength;
        // The running sum is tested at each entry, so the buffer allocated for the inflated stream
        // can't exceed maxBytes.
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
    // An absent table compares unequal to 0, so a font with neither glyf nor loca, such as one
    // with CFF outlines, passes the test below.
    const bool glyfTransformed = versionOf(glyfTag) == 0u;
    const bool locaTransformed = versionOf(locaTag) == 0u;
    if (glyfTransformed != locaTransformed)
        Reader::fail();

    const auto stream = reader.take(compressedSize);
    Bytes plain(static_cast<std::size_t>(storedSum));
    if (storedSum > 0) {
        std::size_t size = plain.size();
        // size goes in as the buffer's capacity and comes back as the bytes written. A stream that
        // is too long fails for lack of room, and one that is too short fails the comparison.
        if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, plain.data()) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != plain.size())
            Reader::fail();
    }

    // A tag repeated in the directory takes the bytes of its last entry.
    std::unordered_map<std::uint32_t, Bytes> bytes;
    // Filled by the same last-entry rule as bytes, so a table and its version stay paired.
    std::unordered_map<std::uint32_t, unsigned> versions;
    std::size_t at = 0;
    for (const Entry& entry : entries) {
        const auto first = plain.begin() + static_cast<std::ptrdiff_t>(at);
        bytes[entry.tag] = Bytes(first, first + static_cast<std::ptrdiff_t>(entry.stored));
        versions[entry.tag] = entry.version;
        // Tables lie in the stream without padding. The position moves on for a repeated tag too,
        // or all later tables would be cut at the wrong place.
        at += static_cast<std::size_t>(entry.stored);
    }
    plain = {};
    std::vector<std::int16_t> xMins;
    if (glyfTransformed) {
        // Both tables come out of the glyf streams, and whatever was stored for loca is replaced.
        Glyphs glyphs = reconstructGlyf(bytes[glyfTag]);
        bytes[glyfTag] = std::move(glyphs.glyf);
        bytes[locaTag] = std::move(glyphs.loca);
        xMins = std::move(glyphs.xMins);
    }
    if (versions.contains(hmtxTag) && versions[hmtxTag] == 1) {
        // Omitted side bearings are the glyphs' xMin values, which only a transformed glyf gives.
        const auto hhea = bytes.find(hheaTag);
        if (!glyfTransformed || hhea == bytes.end())
            Reader::fail();
        // The number of full metrics is the 16-bit field at byte 34 of hhea.
        const std::size_t numHMetrics = Reader(hhea->second).beAt(34, 2);
        bytes[hmtxTag] = reconstructHmtx(bytes[hmtxTag], numHMetrics, xMins);
    }

    // The head checksum is taken with checkSumAdjustment zeroed; the adjustment is fitted last.
    if (const auto head = bytes.find(headTag); head != bytes.end() && head->second.size() >= 12)
        std::fill_n(head->second.begin() + 8, 4, std::uint8_t{0});
    // Checksums are taken only now, once every transform is undone and the adjustment is zero. A
    // repeated tag gives one record per entry, each with the same bytes.
    for (const Entry& entry : entries) {
        const Bytes& table = bytes[entry.tag];
        font.tables.push_back({entry.tag, FontConverter::checksum(table), table});
    }
    FontConverter::fitHeadAdjustment(font.flavor, font.tables);
    return font;
}

Bytes encode(std::uint32_t flavor, std::vector<Table> tables) {
    // Puts the directory in tag order, so glyf comes before loca; tables with equal tags keep
    // their order.
    std::ranges::stable_sort(tables, {}, &Table::tag);
    // Has to run before the loop below, which moves each table's data away.
    Transforms transforms = transformsOf(tables);
    Bytes directory;
    // What the stream holds of each table: its data or its transformed form, moved rather than copied.
    std::vector<Bytes> stored;
    stored.reserve(tables.size());
    std::uint64_t payloadSize = 0;
    // The size of the equivalent plain sfnt: a 12-byte header, 16 bytes per record and each table
    // padded to four. Tables of 5 and 8 bytes give 12 + 32 + 8 + 8 = 60.
    std::uint64_t sfntSize = 12 + 16 * tables.size();
    const auto& known = knownTags();
    for (Table& table : tables) {
        // Taken before the data is moved or replaced, because the directory needs the original
        // length even for a transformed table.
        const std::size_t length = table.data.size();
        sfntSize += (length + 3) & ~std::uint64_t{3};
        // The flags' bits 6 and 7: the transform version, where 3 is the null transform of glyf and loca.
        Bytes bytes = std::move(table.data);
        unsigned version = 0;
        if (table.tag == glyfTag || table.tag == locaTag) {
            version = transforms.glyf ? 0 : 3;
            // A transformed loca is stored as nothing, with a second length of 0, since the
            // decoder rebuilds it from glyf.
            if (transforms.glyf)
                bytes = table.tag == glyfTag ? std::move(transforms.glyf->table) : Bytes{};
        } else if (table.tag == hmtxTag && transforms.hmtx) {
            version = 1;
            bytes = std::move(*transforms.hmtx);
        }

        const auto found = std::ranges::find(known, table.tag);
        // An unlisted tag gets index 63 and is written in full right after the flags, ahead of the
        // lengths, which is the order decode() reads.
        const auto index = found == known.end() ? 63 : static_cast<unsigned>(found - known.begin());
        directory.push_back(static_cast<std::uint8_t>(version << 6 | index));
        if (found == known.end())
            put32(directory, table.tag);
        appendBase128(directory, length);
        if (isTransformed(table.tag, version))
            appendBase128(directory, bytes.size());
        payloadSize += bytes.size();
        stored.push_back(std::move(bytes));
    }
    transforms = {};

    Bytes out;
    const std::size_t n = static_cast<std::size_t>(payloadSize);
    // Leaves spare room beyond the payload size so that out needn't be reallocated while the
    // stream is appended.
    out.reserve(48 + directory.size() + n + n / 4 + 1024);
    out.resize(48, 0); // the header, written once the stream's length is known
    out.insert(out.end(), directory.begin(), directory.end());
    appendCompressed(out, stored, payloadSize);
    // Measured before the padding below, which counts towards the file's length but not the
    // stream's.
    const std::size_t compressedSize = out.size() - 48 - directory.size();
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);

    Bytes header;
    put32(header, tagValue("wOF2"));
    put32(header, flavor);
    put32(header, static_cast<std::uint32_t>(out.size()));
    header.push_back(static_cast<std::uint8_t>(tables.size() >> 8));
    header.push_back(static_cast<std::uint8_t>(tables.size()));
    header.push_back(0);
    header.push_back(0);
    put32(header, static_cast<std::uint32_t>(sfntSize));
    put32(header, static_cast<std::uint32_t>(compressedSize));
    header.insert(header.end(), {0, 1, 0, 0}); // version 1.0; no metadata, no private block
    // Overwrites the first 28 of the 48 reserved bytes. The other 20 stay zero.
    std::ranges::copy(header, out.begin());
    return out;
}

namespace testing {

// Splits off seven bits at a time, lowest first, then reverses: 300 gives 0x2C and 0x02, written
// as 0x82 0x2C. The loop runs at least once, so 0 becomes a single zero byte.
Bytes base128(std::uint64_t value) {
    Bytes groups;
    do {
        groups.push_back(static_cast<std::uint8_t>(value & 0x7F));
        value >>= 7;
    } while (value);
    std::ranges::reverse(groups);
    // Marks every group but the last as followed by another, which is how readBase128 knows where
    // to stop.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] |= 0x80;
    return groups;
}

} // namespace testing

} // namespace KilnhouseCore::WOFF2
