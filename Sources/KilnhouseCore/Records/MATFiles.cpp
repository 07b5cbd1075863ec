// Uncompressed MATLAB level-5 files: two-dimensional numeric and character matrices as coordinate
// records. Everything else the format can hold is refused with its own sentence.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"
#include "Platform/ByteCursor.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::ScienceTables {

namespace {

// This limit is for the whole file, not for one matrix: mat() adds up the cells of the matrices
// and refuses the one that would pass it. Characters count as single cells, although a whole line
// of them becomes one row.
constexpr std::uint64_t maxValues = 100000;
constexpr std::uint64_t maxMatrices = 256;
constexpr std::uint64_t maxNameBytes = 1024;
constexpr const char* compressedSentence =
    "Compressed MATLAB elements aren't supported. Save with '-v6' or disable compression first.";

// These values are the type numbers found in the file's tags, so neither the order nor the gaps
// may change. The unassigned names count on from the one before: miUINT8 is 2, miUINT64 is 13,
// miMATRIX is 14 and miUTF16 is 17.
enum : std::uint32_t {
    miINT8 = 1,
    miUINT8,
    miINT16,
    miUINT16,
    miINT32,
    miUINT32,
    miSINGLE,
    miDOUBLE = 9,
    miINT64 = 12,
    miUINT64,
    miMATRIX,
    miCOMPRESSED,
    miUTF8,
    miUTF16
};

// Bytes per value of a numeric storage type. Types that can't hold plain numbers, including miUTF8
// and miUTF16, give 0, which mat() treats as a refusal before it reads a value.
std::uint64_t storageSize(std::uint32_t type) {
    switch (type) {
    case miINT8:
    case miUINT8:
        return 1;
    case miINT16:
    case miUINT16:
        return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE:
        return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64:
        return 8;
    default:
        return 0;
    }
}

// The storage type each integer class is written with.
std::uint32_t naturalStorage(std::uint32_t arrayClass) {
    static constexpr std::uint32_t types[] = {miINT8,  miUINT8,  miINT16, miUINT16,
                                              miINT32, miUINT32, miINT64, miUINT64};
    // Class 8 maps to the first entry and class 15 to the last, so class 12 gives miINT32. Other
    // classes give 0, which equals none of the storage types.
    return arrayClass >= 8 && arrayClass <= 15 ? types[arrayClass - 8] : 0;
}

// A half-open byte range [start, end) in the file with its storage type. The range covers the data
// only, without the tag or the padding.
struct Element {
    std::uint32_t dataType;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t size() const { return end - start; }
};

// The file with its byte order; the bounds of every element are checked before its data is read.
class MAT {
  public:
    MAT(Bytes data, bool littleEndian) : cursor_(data), littleEndian_(littleEndian) {}

    std::uint64_t uint(std::uint64_t offset, std::size_t width) const {
        return littleEndian_ ? cursor_.leAt(offset, width) : cursor_.beAt(offset, width);
    }

    // Reads the tag at `pos`, checks that the element fits before `end`, and moves `pos` past its
    // data and padding. `pos` moves only on success. Calling it repeatedly with the same `pos`
    // walks through sibling elements; passing an outer element's range as start and end walks
    // through its contents.
    Element element(std::uint64_t& pos, std::uint64_t end) const {
        if (pos > end || end - pos < 8)
            throw BakeError::document("MATLAB tag is truncated.");
        const auto word = static_cast<std::uint32_t>(uint(pos, 4));
        // In a small element the type and byte count share the first word and the data follows in
        // the same 8 bytes. A regular tag has its type alone in that word, and since types stay
        // below 19 its upper half is zero. For example, 0x00040001 is a small element of type 1
        // with 4 bytes.
        if ((word & 0xFFFF) != 0 && (word >> 16) != 0) {
            const std::uint32_t count = word >> 16, type = word & 0xFFFF;
            if (count >= 5 || type >= 19)
                throw BakeError::document("MATLAB small-data tag is invalid.");
            if (type == miCOMPRESSED)
                throw BakeError::document(compressedSentence);
            const Element small{type, pos + 4, pos + 4 + count};
            // A small element takes up 8 bytes however few of its 4 data bytes are used.
            pos += 8;
            return small;
        }
        const std::uint32_t type = word;
        const std::uint64_t count = uint(pos + 4, 4);
        if (type < 1 || type > 18 || count > end - pos - 8)
            throw BakeError::document("MATLAB element size is invalid.");
        // Tested before the padding, so a compressed element whose length isn't a multiple of 8
        // still gets the sentence about compression.
        if (type == miCOMPRESSED)
            throw BakeError::document(compressedSentence);
        // Rounds up to a multiple of 8: 5 becomes 8, 8 stays 8 and 0 stays 0. The count comes from
        // a 4-byte field, so adding 7 in 64 bits can't overflow.
        const std::uint64_t padded = (count + 7) / 8 * 8;
        if (padded > end - pos - 8)
            throw BakeError::document("MATLAB element padding is truncated.");
        const Element regular{type, pos + 8, pos + 8 + count};
        pos += 8 + padded;
        return regular;
    }

    // Writes one stored value as JSON number text. The bytes are read as an unsigned integer first
    // and then narrowed or reinterpreted by type, so the byte FF is -1 as miINT8 but 255 as
    // miUINT8. The type must have a nonzero storageSize(), and the caller must have checked that
    // the value lies inside its element.
    std::string number(std::uint64_t offset, std::uint32_t type) const {
        const std::uint64_t raw = uint(offset, static_cast<std::size_t>(storageSize(type)));
        switch (type) {
        case miINT8:
            return std::to_string(static_cast<std::int8_t>(raw));
        case miINT16:
            return std::to_string(static_cast<std::int16_t>(raw));
        case miINT32:
            return std::to_string(static_cast<std::int32_t>(raw));
        case miINT64:
            return std::to_string(static_cast<std::int64_t>(raw));
        case miSINGLE: {
            const float value = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            if (!std::isfinite(value))
                throw BakeError::document("MATLAB NaN and infinity aren't portable JSON values.");
            return NumberText::pointed(value);
        }
        case miDOUBLE: {
            const double value = std::bit_cast<double>(raw);
            if (!std::isfinite(value))
                throw BakeError::document("MATLAB NaN and infinity aren't portable JSON values.");
            return NumberText::pointed(value);
        }
        default:
            return std::to_string(raw);
        }
    }

  private:
    Platform::ByteCursor<> cursor_;
    bool littleEndian_;
};

// UTF-16 code units as UTF-8; a lone surrogate fails.
std::string fromUTF16(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A high and a low surrogate are joined into one character, and the index moves past the
        // second unit. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate
        // at the very end has no partner and fails.
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            throw BakeError::document("MATLAB string contains invalid UTF-16.");
        Platform::appendUTF8(out, c);
    }
    return out;
}

// Numeric cells and character lines share these four members, so matrices of both kinds fit in one
// table. `r` is expected to count from 1 already.
DataValue row(const std::string& name, std::uint64_t r, DataValue column, DataValue value) {
    DataValue::Object members;
    members.reserve(4);
    members.emplace_back("variable", DataValue::string(name));
    members.emplace_back("row", DataValue::number(std::to_string(r)));
    members.emplace_back("column", std::move(column));
    members.emplace_back("value", std::move(value));
    return DataValue::object(std::move(members));
}

} // namespace

// Walks the top-level elements after the 128-byte header, each of which must be a matrix. Inside a
// matrix the parts have a fixed order: flags, dimensions, name, values. Each part is validated
// before the next is read, and rows are added only once the value length agrees with the
// dimensions. Numeric matrices give one row per cell, column by column; character matrices give
// one row per line of text.
DataValue mat(Bytes bytes, const BakeJob* job) {
    if (bytes.size() < 128 || std::memcmp(bytes.data(), "MATLAB 5.0 MAT-file", 19) != 0 ||
        !((bytes[126] == 'I' && bytes[127] == 'M') || (bytes[126] == 'M' && bytes[127] == 'I')))
        throw BakeError::document("This isn't a MATLAB v5 file.");
    const MAT file(bytes, bytes[126] == 'I');
    // The version is read in the byte order just found, so a header whose order mark doesn't match
    // its data would show 0x0001 here and be refused.
    if (file.uint(124, 2) != 0x0100)
        throw BakeError::document("Only MATLAB v5 files are supported.");

    std::uint64_t offset = 128, matrices = 0, total = 0;
    std::set<std::string> names;
    DataValue::Array rows;
    while (offset < bytes.size()) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        const Element matrix = file.element(offset, bytes.size());
        if (matrix.dataType != miMATRIX || matrices == maxMatrices)
            throw BakeError::document("MATLAB contains unsupported elements or more than 256 matrices.");
        // `offset` already points to the next matrix. This second position moves through the
        // current one, bounded by its end, so a damaged inner element can't reach into the
        // following matrix.
        std::uint64_t at = matrix.start;
        const Element flags = file.element(at, matrix.end);
        if (flags.dataType != miUINT32 || flags.size() != 8)
            throw BakeError::document("MATLAB array flags are invalid.");
        const std::uint64_t flagWord = file.uint(flags.start, 4);
        const auto arrayClass = static_cast<std::uint32_t>(flagWord & 0xFF);
        if ((flagWord & 0x800) || (flagWord & 0x200) ||
            !(arrayClass == 4 || (arrayClass >= 6 && arrayClass <= 15)))
            throw BakeError::document("MATLAB complex, sparse, logical, cell and object arrays aren't supported.");
        const Element dimensions = file.element(at, matrix.end);
        if (dimensions.dataType != miINT32 || dimensions.size() != 8)
            throw BakeError::document("MATLAB exports currently support two-dimensional matrices only.");
        const std::uint64_t height = file.uint(dimensions.start, 4),
                            width = file.uint(dimensions.start + 4, 4);
        // Dividing instead of multiplying keeps the size test from overflowing, and the zero tests
        // must come first because `height` is the divisor. The dimensions are read as unsigned, so
        // a negative one turns into a huge number and fails here.
        if (height == 0 || width == 0 || height > maxValues || width > maxValues / height ||
            total + height * width > maxValues)
            throw BakeError::document("MATLAB matrix exceeds the 100,000-value limit or is empty.");
        const Element nameElement = file.element(at, matrix.end);
        // Copies at most one byte more than the longest allowed name, so an oversized name is
        // refused without being copied whole. The same condition also records the name in `names`,
        // which is how a second variable with that name is caught.
        const std::string name(reinterpret_cast<const char*>(bytes.data()) + nameElement.start,
                               static_cast<std::size_t>(std::min(nameElement.size(), maxNameBytes + 1)));
        if (nameElement.dataType != miINT8 || nameElement.size() > maxNameBytes || name.empty() ||
            !Platform::isValidUTF8(name) || !names.insert(name).second)
            throw BakeError::document("MATLAB variable names must be unique, nonempty UTF-8 text.");
        const Element real = file.element(at, matrix.end);
        // The values must end exactly where the matrix ends. An additional part, or a gap after
        // the values, is refused.
        if (at != matrix.end)
            throw BakeError::document("MATLAB matrix has unexpected extra elements.");
        ++matrices;
        total += height * width;

        if (arrayClass == 4) {
            const std::uint32_t type = real.dataType;
            const std::uint64_t unit = type == miUINT8 || type == miUTF8     ? 1
                                       : type == miUINT16 || type == miUTF16 ? 2
                                                                             : 0;
            if (unit == 0 || real.size() != height * width * unit)
                throw BakeError::document("MATLAB character storage isn't supported.");
            // With one byte per character, a byte of 0x80 or above would be only a part of a UTF-8
            // character, and the cells would no longer match the characters.
            if (unit == 1)
                for (std::uint64_t i = real.start; i < real.end; ++i)
                    if (bytes[i] >= 0x80)
                        throw BakeError::document("MATLAB multibyte UTF-8 character matrices aren't supported; save as UTF-16.");
            std::u16string units;
            for (std::uint64_t r = 0; r < height; ++r) {
                // Values are stored column by column, so a line of text is gathered by stepping
                // `height` characters at a time. For the lines "abc" and "def" the file holds
                // "adbecf", and the second line takes positions 1, 3 and 5.
                units.clear();
                // One-byte storage holds one character per byte, widened to a code unit.
                for (std::uint64_t c = 0; c < width; ++c)
                    units += static_cast<char16_t>(file.uint(real.start + (r + c * height) * unit, unit));
                rows.push_back(row(name, r + 1, DataValue::null(), DataValue::string(fromUTF16(units))));
            }
            continue;
        }
        const std::uint32_t type = real.dataType;
        const std::uint64_t size = storageSize(type);
        // Classes 6 and 7 accept any numeric storage type, since MATLAB may save floating-point
        // arrays in a smaller integer type. The integer classes must use their own type.
        if ((arrayClass != 6 && arrayClass != 7 && type != naturalStorage(arrayClass)) || size == 0 ||
            real.size() != height * width * size)
            throw BakeError::document("MATLAB numeric element length is invalid.");
        for (std::uint64_t c = 0; c < width; ++c) {
            if (job && job->isCancelled())
                throw BakeError::cancelled();
            // The loops follow the storage order, so bytes are read front to back. Row and column
            // numbers in the output count from 1, as in MATLAB.
            for (std::uint64_t r = 0; r < height; ++r)
                rows.push_back(
                    row(name, r + 1, DataValue::number(std::to_string(c + 1)),
                        DataValue::number(file.number(real.start + (c * height + r) * size, type))));
        }
    }
    // Reached with no rows when the file ends right after its header.
    if (rows.empty())
        throw BakeError::document("MATLAB file has no supported matrix values.");
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::ScienceTables
