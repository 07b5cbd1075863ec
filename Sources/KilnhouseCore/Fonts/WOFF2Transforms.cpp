/*
 * Splits each glyph into the streams that reconstructGlyf reads back, and drops from hmtx the side
 * bearings that equal the glyphs' xMin. transformGlyf walks loca and passes every glyph in turn to
 * one GlyfEncoder, which appends to its streams and adds up the size the decoder will produce;
 * finish then joins the streams behind a header. The result carries the xMin values that
 * transformHmtx compares with, so glyf has to be transformed first. Whatever couldn't be rebuilt
 * ends in std::nullopt, never in a partly transformed table. Stream order, bitmap sizes and limits
 * must stay in step with the decoder.
 */
#include "KilnhouseCore/Fonts/WOFF2Transforms.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "KilnhouseCore/Fonts/FontConverter.h"
#include "KilnhouseCore/Fonts/WOFF2Reader.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::WOFF2 {

namespace {

// The decoder's own limits: a glyph it would refuse to rebuild makes the whole font keep glyf as it is.
constexpr std::size_t maxGlyphPoints = 65'535;
constexpr std::size_t maxRebuiltGlyf = FontConverter::maxFontBytes;
// A short loca stores half the offset in 16 bits, which reaches 2 * 65,535 = 131,070 bytes.
constexpr std::size_t maxShortOffset = 2 * std::size_t{std::numeric_limits<std::uint16_t>::max()};

// Thrown by every read of a glyph that runs short or doesn't add up; caught in transformGlyf.
struct Untransformable {};
// Makes the shared byte cursor throw a type that transformGlyf can catch, where the decoder's
// cursor reports a damaged font.
struct RefuseTransform {
    [[noreturn]] void operator()() const { throw Untransformable{}; }
};
using GlyphCursor = Platform::ByteCursor<RefuseTransform>;

// The two SameOrPositive bits change meaning with the size bit: for a byte they give the sign,
// otherwise they say that the delta is 0 and takes no bytes.
enum : std::uint8_t {
    pointOnCurve = 0x01,
    xIsByte = 0x02,
    yIsByte = 0x04,
    flagRepeats = 0x08,
    xSameOrPositive = 0x10,
    ySameOrPositive = 0x20,
    contoursOverlap = 0x40,
};

// 255UInt16 in its shortest form.
void push255(Bytes& out, std::uint16_t value) {
    // Values up to 252 stand for themselves, since 253 to 255 are the codes for the longer forms.
    // 253 becomes 255, 0 and 600 becomes 254, 94; from 762 on it takes three bytes.
    if (value < 253) {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value < 506) {
        out.push_back(255);
        out.push_back(static_cast<std::uint8_t>(value - 253));
    } else if (value < 762) {
        out.push_back(254);
        out.push_back(static_cast<std::uint8_t>(value - 506));
    } else {
        out.push_back(253);
        put16(out, value);
    }
}

// Counts from the high bit of each byte, as the decoder's bitSet does.
void setBit(Bytes& bitmap, std::size_t index) {
    bitmap[index / 8] |= static_cast<std::uint8_t>(0x80 >> (index % 8));
}

// Appends one point's deltas in the smallest triplet form and returns its flag byte; bit 7 marks a point
// off the curve.
std::uint8_t pushTriplet(Bytes& glyph, int dx, int dy, bool onCurve) {
    const int ax = std::abs(dx), ay = std::abs(dy);
    // Bit 0 is set for a positive dx, bit 1 for a positive dy. A zero counts as negative, which
    // changes nothing when it is read back.
    const int signs = (dx > 0 ? 1 : 0) + (dy > 0 ? 2 : 0);
    int flag = 0;
    // The two single-axis forms have to be tried first: the forms up to 64 and 768 store the
    // distance less one and have no way to write a zero. Here dy = -300 gives flag 2 and byte 44.
    if (dx == 0 && ay < 1280) {
        flag = ((ay >> 8) << 1) + (dy > 0 ? 1 : 0);
        glyph.push_back(static_cast<std::uint8_t>(ay));
    } else if (dy == 0 && ax < 1280) {
        // dx = 700 gives flag 10 + 4 + 1 = 15 and byte 700 - 512 = 188.
        flag = 10 + ((ax >> 8) << 1) + (dx > 0 ? 1 : 0);
        glyph.push_back(static_cast<std::uint8_t>(ax));
    } else if (ax <= 64 && ay <= 64) {
        // The flag holds bits 4 and 5 of each distance less one, the byte holds the low four. dx =
        // 20 and dy = -5 give flag 20 + 16 + 0 + 1 = 37 and byte 0x34.
        flag = 20 + ((ax - 1) & 0x30) + (((ay - 1) & 0x30) >> 2) + signs;
        glyph.push_back(static_cast<std::uint8_t>(((ax - 1) & 0x0F) << 4 | ((ay - 1) & 0x0F)));
    } else if (ax <= 768 && ay <= 768) {
        // dx = 300 and dy = -100 give flag 84 + 12 + 0 + 1 = 97 and bytes 43 and 99; the casts
        // keep the low eight bits.
        flag = 84 + 12 * ((ax - 1) >> 8) + (((ay - 1) >> 8) << 2) + signs;
        glyph.push_back(static_cast<std::uint8_t>(ax - 1));
        glyph.push_back(static_cast<std::uint8_t>(ay - 1));
    } else if (ax < 4096 && ay < 4096) {
        // Distances are stored as they are from here on, so a zero beside a long move fits. 1,000
        // and 2,000 give flag 123 and bytes 62, 135 and 208.
        flag = 120 + signs;
        glyph.push_back(static_cast<std::uint8_t>(ax >> 4));
        glyph.push_back(static_cast<std::uint8_t>((ax & 0x0F) << 4 | ay >> 8));
        glyph.push_back(static_cast<std::uint8_t>(ay));
    } else {
        // The distance is stored without its sign, so even 32,768, from a delta of -32,768, fits
        // in 16 bits.
        flag = 124 + signs;
        put16(glyph, static_cast<std::uint32_t>(ax));
        put16(glyph, static_cast<std::uint32_t>(ay));
    }
    return static_cast<std::uint8_t>(flag | (onCurve ? 0 : 0x80));
}

// Collects the streams of a whole font. add has to be called once per glyph in index order,
// because the streams grow by appending while the bitmaps go by index; finish comes last and only
// once. After a throw the streams may hold half a glyph, so the encoder has to be dropped.
class GlyfEncoder {
  public:
    // Both bitmaps get their full size up front, by the same rounding the decoder uses to find
    // where they end.
    explicit GlyfEncoder(std::size_t numGlyphs)
        : numGlyphs_(numGlyphs), bboxBitmap_(4 * ((numGlyphs + 31) / 32), 0),
          overlapBitmap_((numGlyphs + 7) / 8, 0) {
        xMins_.reserve(numGlyphs);
    }

    void add(std::size_t index, std::span<const std::uint8_t> data) {
        GlyphCursor in(data);
        // Zero bytes between two offsets mean an empty glyph, which has no header to read.
        const auto contours = data.empty() ? 0 : static_cast<std::int16_t>(in.u16be());
        put16(nContour_, static_cast<std::uint16_t>(contours));
        // A glyph without contours is empty whatever its header says; its bounding box means nothing.
        if (contours == 0) {
            xMins_.push_back(0);
            return;
        }
        // The decoder knows only -1 as the mark of a composite glyph and refuses other negative
        // counts.
        if (contours < -1)
            throw Untransformable{};
        const auto box = in.take(8);
        xMins_.push_back(static_cast<std::int16_t>(box[0] << 8 | box[1]));
        const std::size_t size = contours > 0 ? simple(in, index, contours, box) : composite(in, index, box);
        // Rounded up as the decoder pads each glyph, so the sum is the exact length of the rebuilt
        // glyf.
        rebuiltSize_ += (size + 3) & ~std::size_t{3};
        if (rebuiltSize_ > maxRebuiltGlyf)
            throw Untransformable{};
    }

    std::size_t rebuiltSize() const { return rebuiltSize_; }

    GlyfTransform finish(int indexFormat) {
        // The bitmap is written only if some glyph needs it; bit 0 of the option flags tells the
        // decoder that it's there.
        const bool overlaps =
            std::ranges::any_of(overlapBitmap_, [](std::uint8_t byte) { return byte != 0; });
        GlyfTransform result;
        Bytes& out = result.table;
        out.reserve(36 + nContour_.size() + nPoints_.size() + flag_.size() + glyph_.size() +
                    composite_.size() + bboxBitmap_.size() + bbox_.size() + instruction_.size() +
                    (overlaps ? overlapBitmap_.size() : 0));
        put16(out, 0);
        put16(out, overlaps ? 1 : 0);
        put16(out, static_cast<std::uint32_t>(numGlyphs_));
        put16(out, static_cast<std::uint32_t>(indexFormat));
        for (const Bytes* stream : {&nContour_, &nPoints_, &flag_, &glyph_, &composite_})
            put32(out, static_cast<std::uint32_t>(stream->size()));
        // The bbox stream is the bitmap and the boxes together, so both count towards one size.
        put32(out, static_cast<std::uint32_t>(bboxBitmap_.size() + bbox_.size()));
        put32(out, static_cast<std::uint32_t>(instruction_.size()));
        // The order has to match the sizes above, since the decoder finds each stream by adding
        // them up. The overlap bitmap comes after them without a size of its own.
        for (const Bytes* stream :
             {&nContour_, &nPoints_, &flag_, &glyph_, &composite_, &bboxBitmap_, &bbox_, &instruction_})
            append(out, *stream);
        if (overlaps)
            append(out, overlapBitmap_);
        // Moves the list out, which leaves the encoder spent.
        result.xMins = std::move(xMins_);
        return result;
    }

  private:
    // Returns the size of the glyph as the decoder writes it back: one flag byte and two 16-bit deltas
    // per point.
    std::size_t simple(GlyphCursor& in, std::size_t index, int contours, std::span<const std::uint8_t> box) {
        std::size_t points = 0;
        for (int c = 0; c < contours; ++c) {
            // Ends are inclusive, so ends of 3 and 6 become counts of 4 and 3. An end of 65,535
            // makes 65,536 points; the cast below may then store 0, but the check after the loop
            // refuses the glyph.
            const std::size_t end = std::size_t{in.u16be()} + 1;
            if (end < points)
                throw Untransformable{};
            push255(nPoints_, static_cast<std::uint16_t>(end - points));
            points = end;
        }
        if (points > maxGlyphPoints)
            throw Untransformable{};
        const std::uint16_t instructionLength = in.u16be();
        const auto instructions = in.take(instructionLength);

        flags_.clear();
        while (flags_.size() < points) {
            const std::uint8_t flag = in.u8();
            // The byte after a repeating flag counts the extra copies, so a 3 there stands for
            // four points in all. A run past the last point refuses the glyph.
            const std::size_t copies = flag & flagRepeats ? 1 + std::size_t{in.u8()} : 1;
            if (copies > points - flags_.size())
                throw Untransformable{};
            flags_.insert(flags_.end(), copies, flag);
        }
        dx_.resize(points);
        dy_.resize(points);
        // Reads the deltas of one axis. A flag without either bit is followed by a signed 16-bit
        // delta.
        auto deltas = [&](std::vector<int>& out, std::uint8_t isByte, std::uint8_t sameOrPositive) {
            for (std::size_t i = 0; i < points; ++i) {
                const std::uint8_t flag = flags_[i];
                if (flag & isByte)
                    out[i] = flag & sameOrPositive ? in.u8() : -int{in.u8()};
                else
                    out[i] = flag & sameOrPositive ? 0 : static_cast<std::int16_t>(in.u16be());
            }
        };
        // All x deltas are stored before the y deltas, so these two calls can't change places.
        deltas(dx_, xIsByte, xSameOrPositive);
        deltas(dy_, yIsByte, ySameOrPositive);

        std::int64_t x = 0, y = 0;
        std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
        for (std::size_t i = 0; i < points; ++i) {
            x += dx_[i];
            y += dy_[i];
            // The first point sets the box; starting from 0 would stretch it to the origin for
            // glyphs that don't reach there.
            minX = i == 0 ? x : std::min(minX, x);
            maxX = i == 0 ? x : std::max(maxX, x);
            minY = i == 0 ? y : std::min(minY, y);
            maxY = i == 0 ? y : std::max(maxY, y);
            flag_.push_back(pushTriplet(glyph_, dx_[i], dy_[i], flags_[i] & pointOnCurve));
        }
        // Goes into the glyph stream behind the triplets, where the decoder looks for it after the
        // last point.
        push255(glyph_, instructionLength);
        append(instruction_, instructions);
        // Only the first point's flag counts, and the decoder sets the bit on that point alone.
        if (points > 0 && flags_[0] & contoursOverlap)
            setBit(overlapBitmap_, index);

        // The decoder computes the box from the points; one that says otherwise is kept as it is.
        auto fits = [](std::int64_t value) { return value >= -32768 && value <= 32767; };
        // In the order of the glyph header. Without points all four are 0, the box the decoder
        // would write as well. A sum that doesn't fit in 16 bits counts as different and keeps the
        // stored box.
        const std::array<std::int64_t, 4> computed = {minX, minY, maxX, maxY};
        bool same = true;
        for (std::size_t i = 0; i < 4; ++i)
            same = same && fits(computed[i]) &&
                   static_cast<std::int16_t>(box[2 * i] << 8 | box[2 * i + 1]) == computed[i];
        if (!same) {
            setBit(bboxBitmap_, index);
            append(bbox_, box);
        }
        // 2 contours, 10 instruction bytes and 8 points make 12 + 4 + 10 + 40 = 66 bytes, which
        // add pads to 68.
        return 12 + 2 * std::size_t(contours) + instructionLength + 5 * points;
    }

    std::size_t composite(GlyphCursor& in, std::size_t index, std::span<const std::uint8_t> box) {
        // Set for every composite glyph, since the decoder has no points to compute its box from
        // and refuses one without.
        setBit(bboxBitmap_, index);
        append(bbox_, box);
        // The stream already holds the components of earlier glyphs, so this glyph's share is the
        // growth from here.
        const std::size_t start = composite_.size();
        bool instructions = false;
        for (;;) {
            const std::uint16_t flags = in.u16be();
            put16(composite_, flags);
            append(composite_, in.take(componentRest(flags)));
            instructions = instructions || (flags & haveInstructions);
            if (!(flags & moreComponents))
                break;
        }
        // The contour count and the box take 10 bytes; the component records are copied unchanged.
        std::size_t size = 10 + composite_.size() - start;
        if (instructions) {
            const std::uint16_t length = in.u16be();
            push255(glyph_, length);
            append(instruction_, in.take(length));
            size += 2 + length;
        }
        return size;
    }

    std::size_t numGlyphs_;
    // The first eight are joined in this order by finish, the overlap bitmap behind them if it's
    // needed.
    Bytes nContour_, nPoints_, flag_, glyph_, composite_, bboxBitmap_, bbox_, instruction_, overlapBitmap_;
    std::vector<std::int16_t> xMins_;
    std::size_t rebuiltSize_ = 0;
    // Reused from glyph to glyph.
    std::vector<std::uint8_t> flags_;
    std::vector<int> dx_, dy_;
};

} // namespace

std::optional<GlyfTransform> transformGlyf(std::span<const std::uint8_t> glyf,
                                           std::span<const std::uint8_t> loca, std::size_t numGlyphs,
                                           int indexFormat) {
    if (indexFormat != 0 && indexFormat != 1)
        return std::nullopt;
    // A loca longer or shorter than its glyphs need holds something the rebuilt one wouldn't.
    const std::size_t entry = indexFormat == 0 ? 2 : 4;
    if (loca.size() != (numGlyphs + 1) * entry)
        return std::nullopt;
    try {
        const GlyphCursor offsets(loca);
        auto offset = [&](std::size_t i) {
            // Short entries hold half the offset, so they are doubled to get bytes.
            return indexFormat == 0 ? 2 * offsets.beAt(2 * i, 2) : offsets.beAt(4 * i, 4);
        };
        const GlyphCursor glyphs(glyf);
        GlyfEncoder encoder(numGlyphs);
        std::uint64_t start = offset(0);
        for (std::size_t i = 0; i < numGlyphs; ++i) {
            const std::uint64_t end = offset(i + 1);
            // Equal offsets are an empty glyph; falling ones would make the length wrap around.
            if (end < start)
                return std::nullopt;
            encoder.add(i, glyphs.bytesAt(start, end - start));
            start = end;
        }
        // Short offsets can't address a rebuilt glyf past 128 KiB.
        if (indexFormat == 0 && encoder.rebuiltSize() > maxShortOffset)
            return std::nullopt;
        return encoder.finish(indexFormat);
    } catch (const Untransformable&) {
        return std::nullopt;
    }
}

std::optional<Bytes> transformHmtx(std::span<const std::uint8_t> hmtx, std::size_t numHMetrics,
                                   std::span<const std::int16_t> xMins) {
    const std::size_t numGlyphs = xMins.size();
    // The exact size is numHMetrics pairs of advance and bearing, then a lone bearing for each
    // other glyph. The lambdas below index without further checks and rely on it.
    if (numHMetrics < 1 || numHMetrics > numGlyphs || hmtx.size() != 2 * numHMetrics + 2 * numGlyphs)
        return std::nullopt;
    // fontTools rebuilds a transformed hmtx by compiling it, which drops repeated last advances, and then
    // misreads it against hhea's count: such tables stay as they are.
    auto advance = [&](std::size_t i) { return hmtx[4 * i] << 8 | hmtx[4 * i + 1]; };
    if (numHMetrics >= 2 && advance(numHMetrics - 1) == advance(numHMetrics - 2))
        return std::nullopt;
    auto bearing = [&](std::size_t i) {
        // Past the pairs the position is 4 * numHMetrics + 2 * (i - numHMetrics), shortened: with
        // 3 pairs, glyph 4 is at 6 + 8 = 14.
        const std::size_t at = i < numHMetrics ? 4 * i + 2 : 2 * numHMetrics + 2 * i;
        return static_cast<std::int16_t>(hmtx[at] << 8 | hmtx[at + 1]);
    };
    // Each group is dropped as a whole, so one differing bearing keeps all of its group.
    bool proportionalSame = true, monospacedSame = true;
    for (std::size_t i = 0; i < numGlyphs; ++i) {
        bool& same = i < numHMetrics ? proportionalSame : monospacedSame;
        same = same && bearing(i) == xMins[i];
    }
    // Nothing could be dropped here. With a pair for every glyph the second group is empty and
    // counts as the same, but leaving it out saves nothing.
    if (!proportionalSame && (!monospacedSame || numHMetrics == numGlyphs))
        return std::nullopt;

    Bytes out;
    out.reserve(hmtx.size());
    // A set bit means that the group is left out. With 300 glyphs, 200 of them in pairs, and both
    // groups dropped, 1,000 bytes shrink to 401.
    out.push_back(static_cast<std::uint8_t>((proportionalSame ? 1 : 0) | (monospacedSame ? 2 : 0)));
    for (std::size_t i = 0; i < numHMetrics; ++i)
        append(out, hmtx.subspan(4 * i, 2));
    if (!proportionalSame)
        for (std::size_t i = 0; i < numHMetrics; ++i)
            append(out, hmtx.subspan(4 * i + 2, 2));
    // The lone bearings are already contiguous at the end of hmtx, so they are copied in one
    // piece.
    if (!monospacedSame)
        append(out, hmtx.subspan(4 * numHMetrics));
    return out;
}

} // namespace KilnhouseCore::WOFF2
