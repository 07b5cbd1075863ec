// Stata data files: the binary layout of releases 114 and 115 (and older ones shaped the same) and
// the tagged layout of releases 117 to 119 with its long strings.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::StatsData {

namespace {

using Strls = std::unordered_map<std::string, std::string>;

// The comma keeps pairs apart that would otherwise join alike, such as 1 and 23 against 12 and 3.
std::string strlKey(std::uint64_t v, std::uint64_t o) {
    return std::to_string(v) + "," + std::to_string(o);
}

// Stata keeps the top of each integer range for missing values. For a one-byte cell with the limit
// 100, a stored 100 stays a number and 101 becomes null.
DataValue integer(std::int64_t value, std::int64_t missingAbove) {
    return value > missingAbove ? DataValue::null() : DataValue::number(std::to_string(value));
}

// The bits are read as an integer in the file's byte order and then reinterpreted. A NaN fails the
// comparison and becomes null in number() instead.
DataValue floatValue(Reader& reader) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(reader.uint(4)));
    return static_cast<double>(value) > 1.7e38 ? DataValue::null() : number(value);
}

DataValue doubleValue(Reader& reader) {
    const double value = std::bit_cast<double>(reader.uint(8));
    return value > 8.98e307 ? DataValue::null() : number(value);
}

// Moves the value's top bit to bit 63 and shifts back, which copies the sign down. For one byte
// holding 0xFE the shift is 56 and the result is -2. The width must be 1 to 8.
DataValue signedValue(Reader& reader, std::size_t width, std::int64_t missingAbove) {
    const std::uint64_t raw = reader.uint(width);
    const int shift = 64 - 8 * static_cast<int>(width);
    return integer(static_cast<std::int64_t>(raw << shift) >> shift, missingAbove);
}

void failIfTooManyRows(std::uint64_t rows, const std::string& name) {
    if (rows > maxRows)
        throw BakeError::document(name + " has more than 2 million rows.");
}

std::vector<DataValue::Key> keysOf(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

// Reads the tagged layout through a borrowed reader, which must outlive it. The header sets the
// release and byte order that later field widths and long string references depend on, so the
// steps in read() can't be reordered.
class Tagged {
  public:
    explicit Tagged(Reader& reader) : reader_(reader) {}

    void read(const RowSink& sink) {
        expect("<stata_dta><header><release>");
        const std::string releaseText = reader_.text(3);
        // The digits are checked before the conversion so that stoi can't throw its own exception.
        // Other text counts as release 0 and is refused with the same sentence.
        const int release =
            releaseText.size() == 3 && std::all_of(releaseText.begin(), releaseText.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; })
                ? std::stoi(releaseText)
                : 0;
        if (release < 117 || release > 119)
            throw BakeError::document(reader_.name() + " is Stata release " + std::to_string(release) +
                                      ", which Calyxa doesn't read.");
        release_ = release;
        expect("</release><byteorder>");
        // Must be set before the first count is read, since every later number depends on it.
        reader_.littleEndian = reader_.text(3) == "LSF";
        expect("</byteorder><K>");
        const std::uint64_t k = reader_.uint(release == 119 ? 4 : 2);
        expect("</K><N>");
        const std::uint64_t n = reader_.uint(release >= 118 ? 8 : 4);

        skipTo("<variable_types>");
        // Each type takes two bytes, so a count the rest of the file can't hold is refused before
        // memory is set aside for it.
        if (k > reader_.remaining() / 2)
            reader_.fail();
        std::vector<std::uint16_t> types(static_cast<std::size_t>(k));
        for (auto& type : types)
            type = static_cast<std::uint16_t>(reader_.uint(2));
        skipTo("<varnames>");
        const std::uint64_t nameWidth = release == 117 ? 33 : 129;
        // Dividing the bytes left avoids the overflow that multiplying an untested count could
        // bring.
        if (k > reader_.remaining() / nameWidth)
            reader_.fail();
        std::vector<std::string> names;
        names.reserve(types.size());
        for (std::size_t i = 0; i < types.size(); ++i)
            names.push_back(reader_.text(nameWidth));
        skipTo("<data>");
        // Cells refer to long strings by key, and those are searched for from the start of the
        // data onward. They are collected first, then the cursor returns here for the rows.
        const std::uint64_t data = reader_.position();
        readStrls(data);
        reader_.seek(data);

        // Tested before the sink gets its columns, so a refused table hands nothing on.
        failIfTooManyRows(n, reader_.name());
        const auto keys = keysOf(names);
        sink.columns(keys);
        for (std::uint64_t row = 0; row < n; ++row) {
            DataValue::Object members;
            members.reserve(types.size());
            for (std::size_t i = 0; i < types.size(); ++i)
                members.emplace_back(keys[i], value(types[i]));
            sink.row(std::move(members));
        }
    }

  private:
    // The cursor must stand exactly at the tag and ends up just after it.
    void expect(std::string_view tag) {
        const Bytes got = reader_.take(tag.size());
        if (std::memcmp(got.data(), tag.data(), tag.size()) != 0)
            reader_.fail();
    }

    // Finds the first match at or after the given offset, which must not lie past the end. No
    // match gives the size plus one, a place no match can have, so callers test for a result above
    // the size.
    std::uint64_t find(std::string_view tag, std::uint64_t from) const {
        const Bytes all = reader_.bytes();
        const auto at = std::search(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), tag.begin(),
                                    tag.end(), [](std::uint8_t b, char c) { return b == std::uint8_t(c); });
        return at == all.end() ? all.size() + 1 : static_cast<std::uint64_t>(at - all.begin());
    }

    // Passes over whatever lies before the tag without parsing it.
    void skipTo(std::string_view tag) {
        const std::uint64_t at = find(tag, reader_.position());
        if (at > reader_.size())
            reader_.fail();
        reader_.seek(at + tag.size());
    }

    void readStrls(std::uint64_t from) {
        // A file without this section is valid and leaves the map empty.
        const std::uint64_t at = find("<strls>", from);
        if (at > reader_.size())
            return;
        reader_.seek(at + 7);
        // The length is tested first so that the comparison stays inside the file. The loop ends
        // at the first bytes that don't open another entry, such as a closing tag.
        while (reader_.remaining() >= 3 &&
               std::memcmp(reader_.bytes().data() + reader_.position(), "GSO", 3) == 0) {
            reader_.skip(3);
            const std::uint64_t v = reader_.uint(4);
            const std::uint64_t o = reader_.uint(release_ == 117 ? 4 : 8);
            const std::uint64_t type = reader_.uint(1);
            const Bytes content = reader_.take(reader_.uint(4));
            std::string text;
            // Text is cut at its first zero byte, or kept whole without one. Content of another
            // type is replaced by its size, such as "(12 bytes)".
            if (type == 130) {
                const auto zero = std::find(content.begin(), content.end(), std::uint8_t{0});
                text = Platform::lossyUTF8({reinterpret_cast<const char*>(content.data()),
                                            static_cast<std::size_t>(zero - content.begin())});
            } else {
                text = "(" + std::to_string(content.size()) + " bytes)";
            }
            strls_[strlKey(v, o)] = std::move(text);
        }
    }

    DataValue strl() {
        std::uint64_t v = 0, o = 0;
        if (release_ == 117) {
            v = reader_.uint(4);
            o = reader_.uint(4);
        } else {
            // One 8-byte number packs both halves of the key, and the byte order decides which end
            // holds v. In release 118, little-endian 0x50002 gives v = 2 from the low 16 bits and
            // o = 5 from the rest; big-endian has v in the top 16 bits.
            const std::uint64_t both = reader_.uint(8);
            const int vBits = release_ == 119 ? 24 : 16;
            if (reader_.littleEndian) {
                v = both & ((std::uint64_t{1} << vBits) - 1);
                o = both >> vBits;
            } else {
                v = both >> (64 - vBits);
                o = both & ((std::uint64_t{1} << (64 - vBits)) - 1);
            }
        }
        if (v == 0)
            return DataValue::string("");
        // A reference to an entry that was not collected reads as an empty string and does not
        // fail the file.
        const auto found = strls_.find(strlKey(v, o));
        return DataValue::string(found == strls_.end() ? std::string_view()
                                                       : std::string_view(found->second));
    }

    // Must consume exactly the width of the cell, because nothing separates cells and an error
    // would shift the rest of the table. A code up to 2045 is itself the width of a text cell; an
    // unknown code fails, as its width can't be known.
    DataValue value(std::uint16_t type) {
        if (type >= 1 && type <= 2045)
            return DataValue::string(reader_.text(type));
        switch (type) {
        case 32768:
            return strl();
        case 65526:
            return doubleValue(reader_);
        case 65527:
            return floatValue(reader_);
        case 65528:
            return signedValue(reader_, 4, 2147483620);
        case 65529:
            return signedValue(reader_, 2, 32740);
        case 65530:
            return signedValue(reader_, 1, 100);
        default:
            reader_.fail();
        }
    }

    Reader& reader_;
    int release_ = 0;
    Strls strls_;
};

// The counterpart of Tagged::value for one-byte type codes, with the same limits for missing
// numbers. Here text widths stop at 244.
DataValue binaryValue(Reader& reader, std::uint8_t type) {
    if (type >= 1 && type <= 244)
        return DataValue::string(reader.text(type));
    switch (type) {
    case 251:
        return signedValue(reader, 1, 100);
    case 252:
        return signedValue(reader, 2, 32740);
    case 253:
        return signedValue(reader, 4, 2147483620);
    case 254:
        return floatValue(reader);
    case 255:
        return doubleValue(reader);
    default:
        reader.fail();
    }
}

} // namespace

void stataRows(Bytes bytes, const std::string& name, const RowSink& sink) {
    Reader reader(bytes, name);
    constexpr std::string_view tagged = "<stata_dta>";
    // The opening tag selects the tagged layout; other content is parsed as the older binary
    // header.
    if (bytes.size() >= tagged.size() && std::memcmp(bytes.data(), tagged.data(), tagged.size()) == 0)
        return Tagged(reader).read(sink);

    const std::uint8_t release = reader.take(1)[0];
    // Set from the second byte, before the counts at offset 4 are read in that order.
    reader.littleEndian = reader.take(1)[0] == 2;
    reader.seek(4);
    const std::uint64_t k = reader.uint(2);
    const std::uint64_t n = reader.uint(4);
    reader.skip(99);
    const Bytes types = reader.take(k);
    std::vector<std::string> names;
    if (k > reader.remaining() / 33)
        reader.fail();
    names.reserve(static_cast<std::size_t>(k));
    for (std::uint64_t i = 0; i < k; ++i)
        names.push_back(reader.text(33));
    const std::uint64_t formatWidth = release == 114 || release == 115 ? 49 : 12;
    // Steps over per-variable tables whose sizes follow from the count. With 3 variables in
    // release 114 that is 8 + 147 + 99 + 243 = 497 bytes. The count has 16 bits, so the sum can't
    // overflow.
    reader.skip(2 * (k + 1) + formatWidth * k + 33 * k + 81 * k);
    // Skips blocks, each a type byte and a length, until both are zero; the rows start right after
    // that pair. Each round consumes at least five bytes, so a file without the closing pair ends
    // in a failed read.
    for (;;) {
        const std::uint64_t type = reader.uint(1);
        const std::uint64_t length = reader.uint(4);
        if (type == 0 && length == 0)
            break;
        reader.skip(length);
    }
    failIfTooManyRows(n, name);
    const auto keys = keysOf(names);
    sink.columns(keys);
    for (std::uint64_t row = 0; row < n; ++row) {
        DataValue::Object members;
        members.reserve(types.size());
        for (std::size_t i = 0; i < types.size(); ++i)
            members.emplace_back(keys[i], binaryValue(reader, types[i]));
        sink.row(std::move(members));
    }
}

DataValue stata(Bytes bytes, const std::string& name) {
    // Rows are appended as they are read; the declared count sizes nothing.
    DataValue::Array rows;
    // The column callback does nothing because each row object already carries its keys.
    stataRows(bytes, name,
              {[](const auto&) {},
               [&](DataValue::Object&& row) { rows.push_back(DataValue::object(std::move(row))); }});
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::StatsData
