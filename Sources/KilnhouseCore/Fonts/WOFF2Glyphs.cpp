/*
 * Works stream by stream: the substreams behind the 36-byte header each gather one kind of data
 * for all glyphs, and one pass over the glyph indexes draws from them in step. The read positions
 * in Streams are shared by that pass, so glyphs have to be rebuilt in index order, and reading one
 * value too many or too few shifts every later glyph. Each glyph also yields its xMin;
 * reconstructHmtx fills omitted side bearings from that list, so glyf has to be rebuilt before a
 * transformed hmtx. Input that doesn't add up ends in Reader::fail, which throws.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "KilnhouseCore/Fonts/WOFF2.h"
#include "KilnhouseCore/Fonts/WOFF2Reader.h"

// Rebuilds glyf and loca from the transformed glyph table, and hmtx from the transformed metrics. Every
// glyph is written in one plain form: one flag byte per point without repeats and every coordinate as a
// 16-bit delta.
namespace KilnhouseCore::WOFF2 {

namespace {

// End point indexes are 16-bit, so total - 1 has to fit in one.
constexpr std::size_t maxPoints = 65'535;
constexpr std::size_t maxGlyf = FontConverter::maxFontBytes;

// Bits count from the high end of each byte: index 10 is bit 0x20 of byte 1.
bool bitSet(std::span<const std::uint8_t> bitmap, std::size_t index) {
    return bitmap[index / 8] & (0x80 >> (index % 8));
}

// Only bit 0 counts, so callers shift the flag right by one to get the sign of y.
int withSign(unsigned flag, int value) {
    return flag & 1 ? value : -value;
}

// The readers stand in the order of the substreams in the table, because reconstructGlyf fills
// them by position.
struct Streams {
    Reader nContour, nPoints, flag, glyph, composite, bbox, instruction;
    std::span<const std::uint8_t> bboxBitmap;
    std::span<const std::uint8_t> overlapBitmap; // empty when the font has none
};

// 64-bit, so that 65,535 deltas of up to 65,535 each can't overflow.
struct Point {
    // Absolute positions; the deltas are taken again when the glyph is written.
    std::int64_t x, y;
    bool onCurve;
};

// One point's deltas from its flag byte and the glyph stream's triplet bytes.
Point tripletPoint(std::uint8_t flagByte, Reader& glyph, std::int64_t x, std::int64_t y) {
    const unsigned flag = flagByte & 0x7F;
    const std::size_t size = flag < 84 ? 1 : flag < 120 ? 2 : flag < 124 ? 3 : 4;
    const auto b = glyph.take(size);
    int dx = 0, dy = 0;
    if (flag < 10) {
        // Only y moves, by up to 1,279: flag 2 with byte 44 gives (2 << 7) + 44 = 300, and the
        // even flag makes it -300.
        dy = withSign(flag, ((flag & 14) << 7) + b[0]);
    } else if (flag < 20) {
        dx = withSign(flag, (((flag - 10) & 14) << 7) + b[0]);
    } else if (flag < 84) {
        // Both distances are 1 to 64 and stored less one. Flag 37 gives b0 = 17, so byte 0x34
        // makes dx 1 + 16 + 3 = 20 and dy -(1 + 0 + 4) = -5. The bases 20, 84, 120 and 124 are
        // multiples of four, so the low two bits of the whole flag are the signs.
        const unsigned b0 = flag - 20;
        dx = withSign(flag, 1 + static_cast<int>(b0 & 0x30) + (b[0] >> 4));
        dy = withSign(flag >> 1, 1 + static_cast<int>((b0 & 0x0C) << 2) + (b[0] & 0x0F));
    } else if (flag < 120) {
        // Each distance is 1 to 768, in three steps of 256. Flag 97 gives b0 = 13, so bytes 43 and
        // 99 make dx 1 + 256 + 43 = 300 and dy -(1 + 0 + 99) = -100.
        const unsigned b0 = flag - 84;
        dx = withSign(flag, 1 + static_cast<int>((b0 / 12) << 8) + b[0]);
        dy = withSign(flag >> 1, 1 + static_cast<int>(((b0 % 12) >> 2) << 8) + b[1]);
    } else if (flag < 124) {
        // Two 12-bit distances share three bytes, with the middle byte split between them.
        dx = withSign(flag, (b[0] << 4) + (b[1] >> 4));
        dy = withSign(flag >> 1, ((b[1] & 0x0F) << 8) + b[2]);
    } else {
        dx = withSign(flag, (b[0] << 8) + b[1]);
        dy = withSign(flag >> 1, (b[2] << 8) + b[3]);
    }
    return {x + dx, y + dy, !(flagByte & 0x80)};
}

std::int16_t compositeGlyph(Streams& s, bool explicitBox, Bytes& glyf) {
    // Components aren't resolved to points here, so a missing box couldn't be computed.
    if (!explicitBox)
        Reader::fail();
    put16(glyf, 0xFFFF);
    const auto box = s.bbox.take(8);
    append(glyf, box);
    bool instructions = false;
    for (;;) {
        const std::uint16_t flags = s.composite.u16be();
        put16(glyf, flags);
        append(glyf, s.composite.take(componentRest(flags)));
        // One component with the flag is enough, but the length and the instructions come once,
        // after the last component.
        instructions |= (flags & haveInstructions) != 0;
        if (!(flags & moreComponents))
            break;
    }
    if (instructions) {
        const std::uint16_t length = s.glyph.u255();
        put16(glyf, length);
        append(glyf, s.instruction.take(length));
    }
    return static_cast<std::int16_t>(box[0] << 8 | box[1]);
}

std::int16_t simpleGlyph(Streams& s, std::size_t index, std::int16_t contours, bool explicitBox,
                         std::vector<Point>& points, std::vector<std::uint16_t>& ends, Bytes& glyf) {
    ends.clear();
    std::size_t total = 0;
    for (int c = 0; c < contours; ++c) {
        total += s.nPoints.u255();
        if (total > maxPoints)
            Reader::fail();
        // Ends are inclusive indexes: contours of 4 and 3 points give 3 and 6.
        ends.push_back(static_cast<std::uint16_t>(total - 1));
    }
    points.clear();
    // The position runs on from one contour to the next; only a new glyph starts at 0.
    std::int64_t x = 0, y = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const Point point = tripletPoint(s.flag.u8(), s.glyph, x, y);
        points.push_back(point);
        x = point.x;
        y = point.y;
    }
    // The length follows the glyph's last triplet in the same stream, so it can't be read before
    // the points.
    const std::uint16_t instructionLength = s.glyph.u255();
    const auto instructions = s.instruction.take(instructionLength);

    // In the order xMin, yMin, xMax, yMax. It stays zero for a glyph that has neither points nor
    // an explicit box.
    std::array<std::uint32_t, 4> box{};
    if (explicitBox) {
        for (std::uint32_t& value : box)
            value = s.bbox.u16be();
    } else if (!points.empty()) {
        auto [minX, maxX] = std::ranges::minmax(points, {}, &Point::x);
        auto [minY, maxY] = std::ranges::minmax(points, {}, &Point::y);
        box = {static_cast<std::uint32_t>(minX.x), static_cast<std::uint32_t>(minY.y),
               static_cast<std::uint32_t>(maxX.x), static_cast<std::uint32_t>(maxY.y)};
    }

    // The 12 bytes are the contour count, the box and the instruction length; a point takes one
    // flag byte and two 16-bit deltas.
    glyf.reserve(glyf.size() + 12 + 2 * ends.size() + instructions.size() + 5 * points.size());
    put16(glyf, static_cast<std::uint16_t>(contours));
    for (const std::uint32_t value : box)
        put16(glyf, value);
    for (const std::uint16_t end : ends)
        put16(glyf, end);
    put16(glyf, instructionLength);
    append(glyf, instructions);
    const bool overlap = !s.overlapBitmap.empty() && bitSet(s.overlapBitmap, index);
    for (std::size_t i = 0; i < points.size(); ++i)
        glyf.push_back(
            static_cast<std::uint8_t>((points[i].onCurve ? 0x01 : 0x00) | (i == 0 && overlap ? 0x40 : 0)));
    // All x deltas come before the first y delta. put16 keeps the low 16 bits, so a delta of -5 is
    // written as 0xFFFB.
    std::int64_t previous = 0;
    for (const Point& point : points) {
        put16(glyf, static_cast<std::uint32_t>(point.x - previous));
        previous = point.x;
    }
    previous = 0;
    for (const Point& point : points) {
        put16(glyf, static_cast<std::uint32_t>(point.y - previous));
        previous = point.y;
    }
    return static_cast<std::int16_t>(box[0]);
}

} // namespace

Glyphs reconstructGlyf(std::span<const std::uint8_t> table) {
    Reader header(table);
    header.u16be(); // reserved
    const std::uint16_t optionFlags = header.u16be();
    const std::size_t numGlyphs = header.u16be();
    const std::uint16_t indexFormat = header.u16be();
    std::array<std::span<const std::uint8_t>, 7> spans;
    std::array<std::uint32_t, 7> sizes{};
    for (std::uint32_t& size : sizes)
        size = header.u32be();
    // 64-bit, so that adding seven 32-bit sizes can't overflow.
    std::uint64_t at = header.offset();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        spans[i] = header.bytesAt(at, sizes[i]);
        at += sizes[i];
    }
    Streams s{Reader(spans[0]),
              Reader(spans[1]),
              Reader(spans[2]),
              Reader(spans[3]),
              Reader(spans[4]),
              Reader(spans[5]),
              Reader(spans[6]),
              {},
              {}};
    // The bitmap opens the bbox stream and fills whole 4-byte units, so 33 glyphs take 8 bytes.
    // Taking it here leaves the reader at the first explicit box.
    s.bboxBitmap = s.bbox.take(4 * ((numGlyphs + 31) / 32));
    // The header has no size for this bitmap; it follows the last substream and is rounded up to
    // whole bytes only, so 33 glyphs take 5.
    if (optionFlags & 1)
        s.overlapBitmap = header.bytesAt(at, (numGlyphs + 7) / 8);

    Glyphs result;
    result.glyf.reserve(std::min<std::size_t>(table.size() * 2, maxGlyf));
    // One entry more than there are glyphs: glyph i lies between entries i and i + 1, and an empty
    // glyph repeats the offset.
    std::vector<std::uint32_t> offsets{0};
    offsets.reserve(numGlyphs + 1);
    std::vector<Point> points;
    std::vector<std::uint16_t> ends;
    result.xMins.reserve(numGlyphs);
    for (std::size_t i = 0; i < numGlyphs; ++i) {
        const auto contours = static_cast<std::int16_t>(s.nContour.u16be());
        const bool explicitBox = bitSet(s.bboxBitmap, i);
        if (contours == 0) {
            if (explicitBox)
                Reader::fail();
            result.xMins.push_back(0);
        } else if (contours == -1) {
            result.xMins.push_back(compositeGlyph(s, explicitBox, result.glyf));
        } else if (contours < 0) {
            Reader::fail();
        } else {
            result.xMins.push_back(simpleGlyph(s, i, contours, explicitBox, points, ends, result.glyf));
        }
        // Padding to 4 bytes keeps every offset even, so halving it for a short loca loses
        // nothing.
        result.glyf.resize((result.glyf.size() + 3) & ~std::size_t{3}, 0);
        if (result.glyf.size() > maxGlyf)
            Reader::fail();
        offsets.push_back(static_cast<std::uint32_t>(result.glyf.size()));
    }

    result.loca.reserve(offsets.size() * (indexFormat == 0 ? 2 : 4));
    for (const std::uint32_t offset : offsets) {
        if (indexFormat != 0) {
            put16(result.loca, offset >> 16);
            put16(result.loca, offset);
            continue;
        }
        // Short offsets end at 131,070 bytes; a larger glyf would wrap and point into the wrong glyphs.
        if (offset / 2 > std::numeric_limits<std::uint16_t>::max())
            Reader::fail();
        put16(result.loca, offset / 2);
    }
    return result;
}

Bytes reconstructHmtx(std::span<const std::uint8_t> table, std::size_t numHMetrics,
                      std::span<const std::int16_t> xMins) {
    const std::size_t numGlyphs = xMins.size();
    if (numHMetrics < 1 || numHMetrics > numGlyphs)
        Reader::fail();
    Reader reader(table);
    // Bit 0: no proportional side bearings, bit 1: no monospaced ones; other bits have no meaning yet.
    const std::uint8_t flags = reader.u8();
    if (flags & 0xFC)
        Reader::fail();
    // The order of these reads is the layout of the table: advances, then whichever bearing arrays
    // weren't omitted.
    const auto advances = reader.take(2 * numHMetrics);
    Reader proportional(flags & 1 ? std::span<const std::uint8_t>{} : reader.take(2 * numHMetrics));
    Reader monospaced(flags & 2 ? std::span<const std::uint8_t>{}
                                : reader.take(2 * (numGlyphs - numHMetrics)));
    Bytes out;
    out.reserve(2 * numHMetrics + 2 * numGlyphs);
    for (std::size_t i = 0; i < numGlyphs; ++i) {
        if (i < numHMetrics)
            append(out, advances.subspan(2 * i, 2));
        // Glyphs below numHMetrics get an advance and a bearing, the rest a bearing only, and each
        // group has its own flag bit. An omitted group's reader is empty, but it isn't read.
        const bool omitted = flags & (i < numHMetrics ? 1 : 2);
        Reader& bearings = i < numHMetrics ? proportional : monospaced;
        put16(out, omitted ? static_cast<std::uint16_t>(xMins[i]) : bearings.u16be());
    }
    return out;
}

} // namespace KilnhouseCore::WOFF2
