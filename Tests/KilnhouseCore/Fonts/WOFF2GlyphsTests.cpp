/*
 * Hand-built transformed glyf and hmtx tables are given to the WOFF2 decoder, and the rebuilt
 * bytes are compared with tables written out in full. Transformed gathers the separate streams
 * glyph by glyph, and its table() joins them behind a header. The damage tests start from the same
 * builder and spoil one stream or count, and they expect the one sentence for damaged files. The
 * last test builds very large glyphs to try the limits on points, coordinates and short offsets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "FontFixtures.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/WOFF2.h"
#include "TestSupport.h"

namespace WOFF2GlyphsTestsFile {

using namespace KilnhouseCore;
using namespace FontFixtures;

namespace {

// A transformed glyf table put together stream by stream.
struct Transformed {
    std::uint16_t numGlyphs = 0;
    std::uint16_t indexFormat = 0;
    bool overlapFlag = false;
    // `bbox` holds just the box values; table() puts the bitmap in front of them. The streams can
    // be changed directly after the add calls, which is how the damaged cases are made.
    Bytes nContour, nPoints, flag, glyph, composite, bbox, instruction, overlap;
    // One entry per glyph. The add methods keep it as long as numGlyphs, so code that sets
    // numGlyphs by hand has to fill this too.
    std::vector<bool> explicitBox;

    // The header is four 16-bit fields and seven 32-bit stream lengths, 36 bytes in all, and the
    // streams follow in the order of their lengths.
    Bytes table() const {
        // The bitmap grows in steps of 4 bytes for each 32 glyphs begun: none for 0 glyphs, 4
        // bytes for 1 to 32 and 8 for 33.
        Bytes bitmap(4 * ((numGlyphs + 31) / 32), 0);
        // Bits run from the highest down: glyph 0 is 0x80 in byte 0 and glyph 9 is 0x40 in byte 1.
        for (std::size_t i = 0; i < explicitBox.size(); ++i)
            if (explicitBox[i])
                bitmap[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        // The bitmap and the boxes share one length in the header, so they are joined before the
        // sizes are written.
        const Bytes boxes = join({bitmap, bbox});
        Bytes out;
        add16(out, 0);
        add16(out, overlapFlag ? 1 : 0);
        add16(out, numGlyphs);
        add16(out, indexFormat);
        for (const Bytes* stream : {&nContour, &nPoints, &flag, &glyph, &composite, &boxes, &instruction})
            add32(out, static_cast<std::uint32_t>(stream->size()));
        // The overlap bitmap comes last and has no length in the header; the decoder learns of it
        // from the flag in the second field.
        for (const Bytes* stream :
             {&nContour, &nPoints, &flag, &glyph, &composite, &boxes, &instruction, &overlap})
            out.insert(out.end(), stream->begin(), stream->end());
        return out;
    }

    // Three points (0,10) on, (5,10) off, (5,13) on: one-byte triplets 1 (dy +b) and 11 (dx +b).
    void addSimple() {
        ++numGlyphs;
        explicitBox.push_back(false);
        add16(nContour, 1);
        nPoints.push_back(3);
        // The top bit of a flag marks a point off the curve, so 0x8B is triplet 11 with that bit
        // set.
        flag.insert(flag.end(), {0x01, 0x8B, 0x01});
        glyph.insert(glyph.end(), {10, 5, 3, 0}); // the deltas, then no instructions
    }
    // With `box` the bitmap claims a box for a glyph that has no outline, and no box values are
    // added.
    void addEmpty(bool box = false) {
        ++numGlyphs;
        explicitBox.push_back(box);
        add16(nContour, 0);
    }
    // One component with word arguments and instructions.
    void addComposite(bool box = true) {
        ++numGlyphs;
        explicitBox.push_back(box);
        // 0xFFFF is a contour count of -1, the mark of a composite glyph.
        add16(nContour, 0xFFFF);
        for (std::uint32_t value : {1, 2, 3, 4})
            add16(bbox, value);
        // Flags 0x0101 (word arguments, instructions follow), glyph 0, then the offsets 7 and 9.
        // The instruction count goes to the glyph stream below and the instructions to their own
        // stream.
        composite.insert(composite.end(), {0x01, 0x01, 0, 0, 0, 7, 0, 9});
        glyph.push_back(2);
        instruction.insert(instruction.end(), {0xB0, 0x01});
    }
};

// 32 bytes: the flags use neither short nor repeated forms, so every delta takes two bytes. The
// box 0, 10, 5, 13 comes from adding up the deltas of addSimple.
const Bytes simpleGlyph = {0, 1,  0, 0, 0, 10, 0, 5, 0, 13, // contours, box
                           0, 2,  0, 0,                     // end point, no instructions
                           1, 0,  1,                        // flags
                           0, 0,  0, 5, 0, 0,               // x deltas
                           0, 10, 0, 0, 0, 3,               // y deltas
                           0, 0,  0};                       // padding
// 22 bytes and 2 of padding. The box is the explicit 1, 2, 3, 4, because a composite has no points
// of its own to compute one from.
const Bytes compositeGlyph = {0xFF, 0xFF, 0, 1, 0, 2, 0, 3, 0,    4,    0x01, 0x01,
                              0,    0,    0, 7, 0, 9, 0, 2, 0xB0, 0x01, 0,    0};

} // namespace

// loca has one entry more than there are glyphs, so even an empty font gets a single zero, in two
// bytes for short offsets and four for long ones.
TEST(WOFF2Glyphs, NoGlyphs) {
    Transformed none;
    EXPECT_TRUE(WOFF2::reconstructGlyf(none.table()).glyf.empty());
    EXPECT_EQ(WOFF2::reconstructGlyf(none.table()).loca, (Bytes{0, 0}));
    none.indexFormat = 1;
    EXPECT_EQ(WOFF2::reconstructGlyf(none.table()).loca, (Bytes{0, 0, 0, 0}));
}

TEST(WOFF2Glyphs, SimpleEmptyAndCompositeGlyphs) {
    Transformed font;
    font.addSimple();
    font.addEmpty();
    font.addComposite();
    const WOFF2::Glyphs glyphs = WOFF2::reconstructGlyf(font.table());
    EXPECT_EQ(glyphs.glyf, join({simpleGlyph, compositeGlyph}));
    // Short offsets are halved: the simple glyph ends at 32, the empty one adds nothing and the
    // composite ends at 56, which gives 0, 16, 16, 28.
    EXPECT_EQ(glyphs.loca, (Bytes{0, 0, 0, 16, 0, 16, 0, 28}));

    font.indexFormat = 1;
    EXPECT_EQ(WOFF2::reconstructGlyf(font.table()).loca,
              (Bytes{0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 56}));

    // The overlap bit marks the first point's flag.
    Transformed overlapping;
    overlapping.addSimple();
    overlapping.overlapFlag = true;
    // The highest bit of the first byte belongs to glyph 0.
    overlapping.overlap = {0x80};
    // Byte 14 is the first flag, after 10 bytes of header, 2 for the end point and 2 for the
    // instruction length. On-curve 0x01 with the overlap bit 0x40 makes 0x41.
    EXPECT_EQ(WOFF2::reconstructGlyf(overlapping.table()).glyf[14], 0x41);

    // An explicit box replaces the computed one.
    Transformed boxed;
    boxed.addSimple();
    boxed.explicitBox[0] = true;
    // The points alone would give 0, 10, 5, 13, so none of these values except the 0 could come
    // from a computed box by chance. 0xFFFE is -2.
    for (std::uint32_t value : {0xFFFE, 0, 100, 200})
        add16(boxed.bbox, value);
    const WOFF2::Glyphs boxedGlyphs = WOFF2::reconstructGlyf(boxed.table());
    EXPECT_EQ(Bytes(boxedGlyphs.glyf.begin() + 2, boxedGlyphs.glyf.begin() + 10),
              (Bytes{0xFF, 0xFE, 0, 0, 0, 100, 0, 200}));

    // Each glyph's xMin, for the side bearings a transformed hmtx leaves out.
    EXPECT_EQ(boxedGlyphs.xMins, std::vector<std::int16_t>{-2});
    // The simple glyph's 0 is computed, the empty glyph counts as 0 and the composite's 1 is read
    // from its box.
    EXPECT_EQ(glyphs.xMins, (std::vector<std::int16_t>{0, 0, 1}));
}

TEST(WOFF2Glyphs, TransformedMetrics) {
    // Three glyphs, two with their own advance; xMins 5, -7 and 9.
    const std::vector<std::int16_t> xMins = {5, -7, 9};
    // The advances 500 and 600.
    const Bytes advances = {0x01, 0xF4, 0x02, 0x58};
    const Bytes plain = {0x01, 0xF4, 0, 5, 0x02, 0x58, 0xFF, 0xF0, 0, 3};
    struct Case {
        Bytes table;
        std::size_t numHMetrics;
        std::optional<Bytes> expected; // none: damaged
    };
    // Bit 0 of the first byte leaves out the bearings of glyphs with their own advance, and bit 1
    // those of the glyphs after them. With 1 the first two become 5 and -7 (0xFFF9) from xMins and
    // the stored 3 stays; with 2 only the last becomes 9; with 3 all of them come from xMins.
    const Case cases[] = {
        {join({{0}, advances, {0, 5, 0xFF, 0xF0}, {0, 3}}), 2, plain},
        {join({{1}, advances, {0, 3}}), 2, Bytes{0x01, 0xF4, 0, 5, 0x02, 0x58, 0xFF, 0xF9, 0, 3}},
        {join({{2}, advances, {0, 5, 0xFF, 0xF0}}), 2, Bytes{0x01, 0xF4, 0, 5, 0x02, 0x58, 0xFF, 0xF0, 0, 9}},
        {join({{3}, advances}), 2, Bytes{0x01, 0xF4, 0, 5, 0x02, 0x58, 0xFF, 0xF9, 0, 9}},
        {join({{3}, advances, {0, 7}}), 3, Bytes{0x01, 0xF4, 0, 5, 0x02, 0x58, 0xFF, 0xF9, 0, 7, 0, 9}},
        {join({{4}, advances}), 2, {}},      // a flag without a meaning
        {join({{3}, advances}), 0, {}},      // no advance at all
        {join({{3}, advances}), 4, {}},      // more advances than glyphs
        {join({{1}, {0x01, 0xF4}}), 2, {}},  // advances cut short
        {join({{1}, advances, {0}}), 2, {}}, // side bearings cut short
    };
    for (const Case& row : cases) {
        Bytes got;
        const std::string failure =
            sentence([&] { got = WOFF2::reconstructHmtx(row.table, row.numHMetrics, xMins); });
        if (row.expected) {
            EXPECT_EQ(failure, "(no error)");
            EXPECT_EQ(got, *row.expected);
        } else {
            EXPECT_EQ(failure, woff2Damaged);
        }
    }
}

TEST(WOFF2Glyphs, DamagedStreams) {
    const std::pair<std::function<void(Transformed&)>, const char*> cases[] = {
        {[](Transformed& t) { t.addEmpty(true); }, "empty glyph with a box"},
        {[](Transformed& t) { t.addComposite(false); }, "composite glyph without a box"},
        {[](Transformed& t) {
             t.addEmpty();
             // Of the negative counts, -1 alone has a meaning.
             t.nContour = {0xFF, 0xFE};
         },
         "contour count -2"},
        {[](Transformed& t) {
             t.addSimple();
             t.flag[2] = 124; // four triplet bytes, one left
         },
         "short triplet"},
        {[](Transformed& t) {
             t.addSimple();
             // Removes the final 0. The three deltas can still be read in full, so the failure
             // comes from the instruction count.
             t.glyph.pop_back();
         },
         "missing instruction length"},
        {[](Transformed& t) {
             t.addComposite();
             // The last byte of the second word argument is gone.
             t.composite.pop_back();
         },
         "short component"},
        {[](Transformed& t) {
             t.addSimple();
             t.overlapFlag = true;
         },
         "missing overlap bitmap"},
        {[](Transformed& t) { t.numGlyphs = 1; }, "glyph without streams"},
    };
    for (const auto& [build, what] : cases) {
        Transformed font;
        build(font);
        EXPECT_EQ(sentence([&] { WOFF2::reconstructGlyf(font.table()); }), woff2Damaged) << what;
    }
    Transformed font;
    font.addSimple();
    Bytes table = font.table();
    // The first 8 bytes are the four short fields, and three 4-byte lengths come before that of
    // the glyph stream.
    put32(table, 8 + 12, 1000); // the glyph stream runs past the table
    EXPECT_EQ(sentence([&] { WOFF2::reconstructGlyf(table); }), woff2Damaged);
    // 35 bytes are one short of the header.
    EXPECT_EQ(sentence([&] { WOFF2::reconstructGlyf(Bytes(35, 0)); }), woff2Damaged);
}

TEST(WOFF2Glyphs, PointAndOffsetLimits) {
    // 65,535 points in one glyph are rebuilt, 65,536 are not.
    auto glyphOf = [](std::size_t points, std::uint16_t indexFormat) {
        Transformed font;
        font.indexFormat = indexFormat;
        font.numGlyphs = 1;
        font.explicitBox = {false};
        add16(font.nContour, 2);
        font.nPoints = {253, 0, 1}; // 1 point, then the rest
        font.nPoints.push_back(253);
        add16(font.nPoints, static_cast<std::uint32_t>(points - 1));
        // Each point is on the curve and moves by +1 in y, at a cost of one flag byte and one data
        // byte.
        font.flag.assign(points, 1);
        font.glyph.assign(points, 1);
        font.glyph.push_back(0);
        return font.table();
    };
    // Sanitized builds use a smaller glyph for the success case; the refusal of 65,536 points is
    // tried in every build.
    const std::size_t most = TestSupport::sanitizedBuild ? 30'000 : 65'535;
    const WOFF2::Glyphs glyphs = WOFF2::reconstructGlyf(glyphOf(most, 1));
    // The fixed part is 10 bytes of header, 4 for two end points and 2 for the instruction length.
    // Each point takes 5 bytes, a flag and two 16-bit deltas. 65,535 points give 327,691, rounded
    // up to 327,692.
    EXPECT_EQ(glyphs.glyf.size(), (12 + 2 * 2 + 5 * most + 3) & ~std::size_t{3});
    // Offset 12 holds the second end point, which is the index of the last point.
    EXPECT_EQ(get16(glyphs.glyf, 12), most - 1);
    EXPECT_EQ(sentence([&] { WOFF2::reconstructGlyf(glyphOf(65'536, 1)); }), woff2Damaged);
    // Coordinates far past 32 bits of sum: 33,000 steps of +65,535 in x (triplet 125: four bytes).
    Transformed far;
    far.indexFormat = 1;
    far.numGlyphs = 1;
    far.explicitBox = {false};
    add16(far.nContour, 1);
    far.nPoints = {253};
    add16(far.nPoints, 33'000);
    // The x sum reaches 33,000 × 65,535 = 2,162,655,000, above the 2,147,483,647 that a signed
    // 32-bit number holds.
    far.flag.assign(33'000, 125);
    for (int i = 0; i < 33'000; ++i)
        far.glyph.insert(far.glyph.end(), {0xFF, 0xFF, 0, 0});
    far.glyph.push_back(0);
    const Bytes farGlyf = WOFF2::reconstructGlyf(far.table()).glyf;
    EXPECT_EQ(get16(farGlyf, 14 + 33'000 + 2), 0xFFFF); // the second x delta
    // Short loca offsets end at 131,070 bytes: a larger glyf can't be addressed.
    EXPECT_EQ(sentence([&] { WOFF2::reconstructGlyf(glyphOf(30'000, 0)); }), woff2Damaged);
    // 20,000 points take 100,016 bytes, within reach of short offsets, and one glyph needs two
    // 2-byte entries. The 30,000 points above would take 150,016.
    EXPECT_EQ(WOFF2::reconstructGlyf(glyphOf(20'000, 0)).loca.size(), 4u);
}

} // namespace WOFF2GlyphsTestsFile
