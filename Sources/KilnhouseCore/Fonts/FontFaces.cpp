/*
 * Validates one sfnt face inside a larger buffer and copies it out as a standalone font. face()
 * reads the table directory, refuses misplaced or overlapping ranges, tests the required tables,
 * then the character maps and outlines, and returns ranges without copying table data. rebuild()
 * takes those ranges with the same buffer, copies each table, computes new checksums and leaves
 * the layout to FontConverter. Font fields are read through uint(), which checks offsets against
 * the whole buffer only, so staying inside one table depends on the length tests made beforehand.
 */
#include "KilnhouseCore/Fonts/FontFaces.h"

#include <algorithm>
#include <optional>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"

namespace KilnhouseCore::FontFaces {

namespace {

using FontConverter::tag;
using Bytes = std::span<const std::uint8_t>;

constexpr const char* damagedTables = "This font has damaged or unsupported tables.";
constexpr const char* missingTables = "The font is missing required outline tables.";

// Rounds up to a multiple of four, the sfnt table alignment: 5 becomes 8 and 8 stays 8.
std::int64_t rounded(std::int64_t length) {
    return (length + 3) & ~std::int64_t{3};
}

// The first record with the tag, at least minimum bytes long.
Range required(const std::vector<Record>& records, std::uint32_t wanted, std::int64_t minimum) {
    const auto found = std::ranges::find(records, wanted, &Record::tag);
    // An absent table and a short one give the same error. The minimum is what keeps the callers'
    // reads at fixed offsets inside the table.
    if (found == records.end() || found->range.end - found->range.start < minimum)
        throw BakeError::document(missingTables);
    return found->range;
}

// Null when no record has the tag. The pointer goes stale once the vector grows.
const Record* find(const std::vector<Record>& records, std::uint32_t wanted) {
    const auto found = std::ranges::find(records, wanted, &Record::tag);
    return found == records.end() ? nullptr : &*found;
}

// Where a cmap subtable format keeps its length and item count, and the fewest bytes it can have.
// Offsets count from the start of the subtable.
struct CmapFormat {
    std::uint16_t format;
    std::int64_t minimum;
    int lengthWidth;
    std::int64_t lengthAt;
    std::int64_t countAt; // 0: none
    std::int64_t recordSize;
};

// Format 12, for example, needs 16 bytes, has a 4-byte length at offset 4 and a 4-byte count at
// 12, and its records take 12 bytes each.
constexpr CmapFormat cmapFormats[] = {
    {0, 262, 2, 2, 0, 0},   {2, 518, 2, 2, 0, 0},      {4, 16, 2, 2, 6, 8},
    {6, 10, 2, 2, 8, 2},    {8, 8208, 4, 4, 8204, 12}, {10, 20, 4, 4, 16, 2},
    {12, 16, 4, 4, 12, 12}, {13, 16, 4, 4, 12, 12},    {14, 10, 4, 2, 6, 11},
};

// The caller has already made sure that count 8-byte encoding records fit in the table.
void checkCmapSubtables(Bytes data, const Range& cmap, std::int64_t count) {
    const std::int64_t cmapLength = cmap.end - cmap.start;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t offset = uint(data, cmap.start + 4 + 8 * i + 4, 4);
        // A subtable must start after the encoding records and leave room for its 2-byte format:
        // with two records, the lowest offset is 20.
        if (offset < 4 + 8 * count || offset > cmapLength - 2)
            throw BakeError::document("A font character map points outside its table.");
        const std::int64_t at = cmap.start + offset;
        const auto format = static_cast<std::uint16_t>(uint(data, at, 2));
        const auto row = std::ranges::find(cmapFormats, format, &CmapFormat::format);
        if (row == std::end(cmapFormats))
            throw BakeError::document("This font character-map format isn't supported.");
        const std::int64_t available = cmapLength - offset;
        // Tested before the length is read, because the length field itself lies within these
        // minimum bytes.
        if (available < row->minimum)
            throw BakeError::document("A font character map is truncated.");
        const std::int64_t length = uint(data, at + row->lengthAt, row->lengthWidth);
        if (length < row->minimum || length > available)
            throw BakeError::document("A font character-map length is invalid.");
        if (row->countAt == 0)
            continue;
        if (format == 4) {
            // Format 4 stores twice its segment count, and each segment takes 8 bytes beyond the
            // fixed 16. A value of 4 means two segments, so the length must be at least 32.
            const std::int64_t segCountX2 = uint(data, at + 6, 2);
            if (segCountX2 == 0 || segCountX2 % 2 != 0 || (length - 16) / 8 < segCountX2 / 2)
                throw BakeError::document(damagedTables);
        } else if (format == 6) {
            if ((length - 10) / 2 < uint(data, at + 8, 2))
                throw BakeError::document(damagedTables);
        } else if ((length - row->minimum) / row->recordSize < uint(data, at + row->countAt, 4)) {
            // The minimum doubles as the header size here: a format 12 subtable of 40 bytes has
            // room for (40 - 16) / 12 = 2 records, so a count of 3 fails.
            throw BakeError::document(damagedTables);
        }
    }
}

// An OTTO face is judged by the header of its CFF table, or of CFF2 when it has no CFF. Other
// flavours must have TrueType outlines, and there each loca offset is tested.
void checkOutlines(Bytes data, const Face& face, const std::vector<Record>& records, const Range& head,
                   const Range& maxp, std::int64_t numGlyphs) {
    if (face.flavor == tag("OTTO")) {
        if (find(records, tag("CFF "))) {
            const Range range = required(records, tag("CFF "), 4);
            const std::int64_t length = range.end - range.start;
            const auto offSize = uint(data, range.start + 3, 1);
            const auto headerSize = uint(data, range.start + 2, 1);
            if (uint(data, range.start, 1) != 1 || offSize < 1 || offSize > 4 || headerSize < 4 ||
                headerSize > length)
                throw BakeError::document("The CFF outline header is invalid.");
            return;
        }
        const Range range = required(records, tag("CFF2"), 5);
        const auto headerSize = uint(data, range.start + 2, 1);
        if (uint(data, range.start, 1) != 2 || headerSize < 5 || headerSize > range.end - range.start)
            throw BakeError::document("The CFF2 outline header is invalid.");
        return;
    }
    // Version 1.0 of maxp is 32 bytes long, while face() has only asked for 6.
    if (uint(data, maxp.start, 4) != 0x00010000 || maxp.end - maxp.start < 32)
        throw BakeError::document("The TrueType maximum profile is invalid.");
    const auto format = uint(data, head.start + 50, 2);
    if (format > 1)
        throw BakeError::document("The TrueType glyph location format isn't supported.");
    const int width = format == 0 ? 2 : 4;
    // loca has one entry more than there are glyphs; the extra one marks the end of the last
    // glyph.
    const Range loca = required(records, tag("loca"), (numGlyphs + 1) * width);
    const Range glyf = required(records, tag("glyf"), 0);
    const std::int64_t glyfLength = glyf.end - glyf.start;
    std::int64_t previous = 0;
    for (std::int64_t i = 0; i <= numGlyphs; ++i) {
        std::int64_t entry = uint(data, loca.start + width * i, width);
        // The short format stores half the offset, so a stored 10 means byte 20.
        if (format == 0)
            entry *= 2;
        // Equal neighbours pass, since they describe a glyph without an outline.
        if (entry < previous || entry > glyfLength)
            throw BakeError::document("The TrueType glyph offsets are invalid.");
        previous = entry;
    }
}

} // namespace

// Throws instead of reading short. Bytes 01 02 give 0x0102, or 0x0201 when little is set, as the
// bytes are then taken last to first.
std::uint32_t uint(Bytes data, std::int64_t offset, int count, bool little) {
    if (count < 1 || count > 4 || offset < 0 || offset + count > static_cast<std::int64_t>(data.size()))
        throw BakeError::document(damagedTables);
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t byte = data[static_cast<std::size_t>(offset + (little ? count - 1 - i : i))];
        value = value << 8 | byte;
    }
    return value;
}

Face face(Bytes data, std::int64_t offset) {
    const auto size = static_cast<std::int64_t>(data.size());
    Face result;
    result.flavor = uint(data, offset, 4);
    const std::int64_t count = uint(data, offset + 4, 2);
    // The last test makes sure the whole directory lies in the buffer before the loop reads its
    // 16-byte records.
    if ((result.flavor != 0x00010000 && result.flavor != tag("true") && result.flavor != tag("OTTO")) ||
        count < 1 || count > 511 || size < offset + 12 || (size - offset - 12) / 16 < count)
        throw BakeError::document(damagedTables);
    result.directory = {offset, offset + 12 + 16 * count};

    std::vector<Record> all;
    all.reserve(static_cast<std::size_t>(count));
    std::int64_t running = 12 + 16 * count;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t record = offset + 12 + 16 * i;
        const std::uint32_t tableTag = uint(data, record, 4);
        const std::int64_t start = uint(data, record + 8, 4);
        const std::int64_t length = uint(data, record + 12, 4);
        // Refusing a repeated tag leaves at most one match for every later lookup. The sum is
        // 64-bit and can't wrap, and an empty table may start right at the end of the buffer.
        if (find(all, tableTag) || start % 4 != 0 || start > size || start + length > size)
            throw BakeError::document(damagedTables);
        const Range range{start, start + length};
        // Empty ranges are let through first because overlaps() would report one that sits inside
        // the directory, though it covers no bytes.
        if ((!range.empty() && range.overlaps(result.directory)) || length > maxFaceBytes ||
            running + rounded(length) > maxFaceBytes)
            throw BakeError::document("An extracted font exceeds the 64 MB limit.");
        all.push_back({tableTag, range});
        running += rounded(length);
    }
    result.size = running;

    std::vector<Range> ranges;
    for (const Record& record : all)
        if (!record.range.empty())
            ranges.push_back(record.range);
    // Once the ranges are sorted by start, comparing neighbours is enough to find any overlap.
    std::ranges::stable_sort(ranges, {}, &Range::start);
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i - 1].overlaps(ranges[i]))
            throw BakeError::document("Font tables overlap.");

    const Range head = required(all, tag("head"), 54);
    const Range maxp = required(all, tag("maxp"), 6);
    const Range hhea = required(all, tag("hhea"), 36);
    required(all, tag("name"), 6);
    const Range cmap = required(all, tag("cmap"), 4);

    const std::int64_t unitsPerEm = uint(data, head.start + 18, 2);
    const std::int64_t numGlyphs = uint(data, maxp.start + 4, 2);
    const std::int64_t metrics = uint(data, hhea.start + 34, 2);
    const std::int64_t subtables = uint(data, cmap.start + 2, 2);
    // Keeping metrics at or below numGlyphs also stops the subtraction in the hmtx size below from
    // going negative.
    if (uint(data, head.start, 4) != 0x00010000 || uint(data, head.start + 12, 4) != 0x5F0F3CF5 ||
        unitsPerEm < 16 || unitsPerEm > 16384 || numGlyphs == 0 || metrics == 0 || numGlyphs < metrics ||
        uint(data, cmap.start, 2) != 0 || subtables == 0 || (cmap.end - cmap.start - 4) / 8 < subtables)
        throw BakeError::document(damagedTables);
    checkCmapSubtables(data, cmap, subtables);
    // Full metrics take 4 bytes, and each remaining glyph has a 2-byte side bearing: 3 metrics for
    // 10 glyphs need 12 + 14 = 26 bytes.
    required(all, tag("hmtx"), 4 * metrics + 2 * (numGlyphs - metrics));
    checkOutlines(data, result, all, head, maxp, numGlyphs);

    // A signature covers the bytes of the font it was made for, so it couldn't match the rebuilt
    // one.
    for (Record& record : all)
        if (record.tag != tag("DSIG"))
            result.records.push_back(record);
    return result;
}

// The ranges are used without further tests, so bytes must be the buffer that face() validated.
FontConverter::Bytes rebuild(const Face& face, Bytes bytes, const BakeJob* job) {
    std::vector<FontConverter::Table> tables;
    tables.reserve(face.records.size());
    for (const Record& record : face.records) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        const auto first = bytes.begin() + record.range.start;
        FontConverter::Bytes data(first, first + (record.range.end - record.range.start));
        // The head checksum is taken with its checkSumAdjustment zeroed.
        if (record.tag == tag("head") && data.size() >= 12)
            std::fill_n(data.begin() + 8, 4, std::uint8_t{0});
        const std::uint32_t sum = FontConverter::checksum(data, job);
        tables.push_back({record.tag, sum, std::move(data)});
    }
    // Without a head table, fitHeadAdjustment would change nothing and the whole-font checksum
    // would not come out as promised.
    if (!find(face.records, tag("head")))
        throw BakeError::document(damagedTables);
    // Comes after the loop because the adjustment depends on every table's checksum, and before
    // the layout because it edits the head data.
    FontConverter::fitHeadAdjustment(face.flavor, tables);
    return FontConverter::sfntData(face.flavor, std::move(tables));
}

} // namespace KilnhouseCore::FontFaces
