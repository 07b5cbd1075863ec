// SPSS system files: the dictionary records that name the columns, then the cases, uncompressed or
// in bytecode compression.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::StatsData {

namespace {

// Stored in a numeric cell to mean "no value"; it is compared exactly, so the literal must give
// the same double as the file's bits.
constexpr double systemMissing = -1.7976931348623157e308;

// A string column's stored pieces: how many data elements each takes and how many of its bytes hold
// the value.
struct Segment {
    std::size_t elements;
    std::size_t bytes;
};

// One output column. Its segments are filled in after the whole dictionary is read, and a very
// long string ends up with several of them.
struct Column {
    std::string name;
    std::int32_t width; // 0 numeric, else string bytes
    std::vector<Segment> segments{};
};

// A string longer than 255 bytes is stored as one column per 252 bytes of its width, rounded up; each
// holds the next 255 bytes of the value, the last one what is left.
constexpr std::int64_t segmentShare = 252;
constexpr std::int64_t segmentBytes = 255;

// One data element: the end of the data, eight raw bytes, a compressed number, blanks or missing.
struct Element {
    // A raw element's bytes can point into the reader's window, so they must be used before the
    // next element is read.
    enum Kind { end, raw, number, space, missing } kind = end;
    Bytes bytes;
    double value = 0;
};

// Turns the case data into a flat run of elements, so the row loop needn't know whether the file
// is compressed. In compressed data, blocks of eight one-byte codes alternate with the raw values
// those codes call for.
class Elements {
  public:
    Elements(StreamReader& reader, bool compressed, double bias)
        : reader_(reader), compressed_(compressed), bias_(bias) {}

    Element next() {
        // Fewer than eight bytes left counts as the end of the data, not as an error.
        if (!compressed_)
            return reader_.remaining() >= 8 ? Element{Element::raw, reader_.take(8)} : Element{};
        while (!ended_) {
            // The index starts at 8, so the first call loads a block. Raw values of a block lie
            // right after it, which means they are all consumed before the next block is due.
            if (code_ == 8) {
                if (reader_.remaining() < 8)
                    return {};
                // Copied: a raw value read next may move the reader's window.
                const Bytes codes = reader_.take(8);
                std::copy(codes.begin(), codes.end(), block_.begin());
                code_ = 0;
            }
            const std::uint8_t code = block_[code_++];
            switch (code) {
            case 0:
                // Padding: the code yields no element and the loop moves on to the next one.
                continue;
            case 252:
                // Remembered, so that later calls keep answering "end" without reading further.
                ended_ = true;
                return {};
            case 253:
                return {Element::raw, reader_.take(8)}; // short data here is damage, not the end
            case 254:
                return {Element::space, {}};
            case 255:
                return {Element::missing, {}};
            default:
                // The number is held in the code itself: with a bias of 100, code 105 stands for
                // 5.
                return {Element::number, {}, code - bias_};
            }
        }
        return {};
    }

  private:
    StreamReader& reader_;
    bool compressed_;
    double bias_;
    std::array<std::uint8_t, 8> block_{};
    int code_ = 8;
    bool ended_ = false;
};

double rawDouble(Bytes bytes, bool littleEndian) {
    std::uint64_t bits = 0;
    // Bytes are taken from the most significant one down, so the result doesn't depend on the byte
    // order of the machine running this.
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | bytes[littleEndian ? 7 - i : i];
    return std::bit_cast<double>(bits);
}

// Long variable names: tab-separated SHORT=Long pairs.
void longNames(std::string_view text, std::map<std::string, std::string>& names) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\t', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        // Leading equals signs would otherwise make the name look empty and lose the pair.
        while (!piece.empty() && piece.front() == '=')
            piece.remove_prefix(1);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == piece.size())
            continue;
        names[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    }
}

// Very long string widths: NAME=WIDTH pairs, each ended by a NUL and a tab.
void longWidths(std::string_view text, std::map<std::string, std::int64_t>& widths) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\t', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        while (!piece.empty() && piece.back() == '\0')
            piece.remove_suffix(1);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        const std::string_view digits = piece.substr(equals + 1);
        // At most five digits means at most 99999, so neither the conversion below nor the later
        // cast to 32 bits can overflow.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        widths[std::string(piece.substr(0, equals))] = std::stoll(std::string(digits));
    }
}

// The segments of very long strings joined into their first column.
std::vector<Column> joinedSegments(std::vector<Column> columns,
                                   const std::map<std::string, std::int64_t>& widths, StreamReader& reader) {
    // Needs every column to have its first segment already, and the short names, because the
    // widths are keyed by those.
    std::vector<Column> joined;
    joined.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        Column column = std::move(columns[i]);
        const auto found = widths.find(column.name);
        if (found != widths.end() && found->second > 255 && column.width > 0) {
            const std::int64_t width = found->second;
            // A width of 600 gives (600 + 251) / 252 = 3 columns, holding 255, 255 and 90 bytes.
            const auto count = static_cast<std::size_t>((width + segmentShare - 1) / segmentShare);
            // The columns after this one must suffice for the remaining segments; otherwise the
            // lookups below would run past the end.
            if (count - 1 > columns.size() - 1 - i)
                reader.fail();
            column.segments.front().bytes = segmentBytes;
            for (std::size_t k = 1; k < count; ++k) {
                const Column& next = columns[i + k];
                if (next.width == 0)
                    reader.fail();
                // The share of 252 can call for one column more than 255-byte pieces need. A width
                // of 505 gives 3 columns, and 505 - 510 would be negative, so the last one holds 0
                // bytes; its elements are still read to keep the case aligned.
                const auto bytes =
                    k + 1 < count
                        ? segmentBytes
                        : std::max<std::int64_t>(0, width - segmentBytes * static_cast<std::int64_t>(k));
                column.segments.push_back({next.segments.front().elements, static_cast<std::size_t>(bytes)});
            }
            column.width = static_cast<std::int32_t>(width);
            // The swallowed columns are passed over; the loop's own step moves past the first one.
            i += count - 1;
        }
        joined.push_back(std::move(column));
    }
    return joined;
}

// Rejects negative counts before callers turn them into unsigned sizes, where they would become
// huge.
std::int64_t checkedCount(StreamReader& reader) {
    const std::int32_t count = reader.int32();
    if (count < 0)
        reader.fail();
    return count;
}

} // namespace

void spssRows(Bytes bytes, const std::string& name, const RowSink& sink) {
    StreamReader reader(bytes, name);
    spssRows(reader, sink);
}

// Works in one forward pass after the header: dictionary first, then the column names to the sink,
// then one row per case. Damage found in the dictionary therefore stops the read before the sink
// has seen anything.
void spssRows(StreamReader& reader, const RowSink& sink) {
    const std::string& name = reader.name();
    if (reader.size() < 4 || std::memcmp(reader.take(4).data(), "$FL2", 4) != 0)
        throw BakeError::document(name + " uses SPSS's newer compressed format. Save it from SPSS as an "
                                         "uncompressed or standard .sav file.");
    reader.seek(64);
    std::uint64_t layout = reader.uint(4);
    // The layout code doubles as the byte order test: if it isn't 2 or 3 as first read, the same
    // four bytes are read again in big-endian order. That setting then holds for every later
    // number.
    if (layout != 2 && layout != 3) {
        reader.littleEndian = false;
        reader.seek(64);
        layout = reader.uint(4);
        if (layout != 2 && layout != 3)
            reader.fail();
    }
    reader.skip(4); // nominal case size
    const std::int32_t compression = reader.int32();
    if (compression > 1)
        throw BakeError::document(name + " uses zlib compression, which Calyxa doesn't read yet.");
    reader.skip(4); // weight variable
    const std::int32_t caseCount = reader.int32();
    const double bias = rawDouble(reader.take(8), reader.littleEndian);
    // The dictionary starts at byte 176, and its first record tag needs four more bytes.
    if (reader.size() < 180)
        reader.fail();
    reader.seek(176);

    std::vector<std::int32_t> types;
    std::vector<Column> columns;
    std::map<std::string, std::string> names;
    std::map<std::string, std::int64_t> longStrings;
    for (;;) {
        const std::uint64_t record = reader.uint(4);
        if (record == 999) {
            reader.skip(4);
            break;
        }
        if (record == 2) {
            const std::int32_t type = reader.int32();
            const std::int32_t hasLabel = reader.int32();
            const std::int32_t missingCount = reader.int32();
            reader.skip(8);
            std::string shortName = reader.text(8);
            // The label's text is padded to a multiple of 4, so a length of 5 skips 8 bytes.
            if (hasLabel == 1)
                reader.skip((reader.uint(4) + 3) / 4 * 4);
            // A negative count is stored with as many 8-byte values as its magnitude: -2 skips 16
            // bytes. Widening before the negation keeps the smallest 32-bit number from
            // overflowing.
            reader.skip(
                static_cast<std::uint64_t>(missingCount < 0 ? -std::int64_t{missingCount} : missingCount) *
                8);
            // Negative types are continuations of the string before them. They are kept in this
            // list for the span check but get no column of their own.
            types.push_back(type);
            if (type >= 0)
                columns.push_back({std::move(shortName), type});
        } else if (record == 3) {
            const std::int64_t count = checkedCount(reader);
            if (count > 9999999)
                reader.fail();
            for (std::int64_t i = 0; i < count; ++i) {
                // The value's 8 bytes, then the label's length and the label padded to 8 with it.
                const std::uint64_t length = reader.take(9)[8];
                // One byte of the first group of eight is the length, already taken. A 3-byte
                // label skips 7 bytes and an 8-byte label skips 15.
                reader.skip((length + 8) / 8 * 8 - 1);
            }
            // Value labels must be followed directly by the record listing their variables, which
            // is skipped by its count of 4-byte indexes.
            if (reader.uint(4) != 4)
                reader.fail();
            reader.skip(static_cast<std::uint64_t>(checkedCount(reader)) * 4);
        } else if (record == 6) {
            reader.skip(static_cast<std::uint64_t>(checkedCount(reader)) * 80);
        } else if (record == 7) {
            const std::uint64_t subtype = reader.uint(4);
            // Two 32-bit factors can't overflow a 64-bit product, and since only the product
            // matters, the order in which they are read doesn't.
            const std::int64_t total = std::int64_t{reader.int32()} * reader.int32();
            if (total < 0 || static_cast<std::uint64_t>(total) > reader.remaining())
                reader.fail();
            const Bytes content = reader.take(static_cast<std::uint64_t>(total));
            if (subtype == 13)
                longNames(
                    Platform::lossyUTF8({reinterpret_cast<const char*>(content.data()), content.size()}),
                    names);
            else if (subtype == 14)
                longWidths({reinterpret_cast<const char*>(content.data()), content.size()}, longStrings);
        } else {
            // A record of unknown type has no known length, so there is no way to find the next
            // one.
            reader.fail();
        }
        if (reader.remaining() < 4)
            reader.fail();
    }

    // Each column's first type entry; a continuation no string covers can't be a column, and a
    // string's own continuations must all be there.
    std::vector<std::size_t> spans;
    for (std::size_t at = 0; at < types.size();) {
        const std::int32_t type = types[at];
        if (type < 0)
            reader.fail();
        // A string of 20 bytes takes (20 + 7) / 8 = 3 elements, so two continuation entries have
        // to follow it.
        const std::size_t span = type == 0 ? 1 : (static_cast<std::size_t>(type) + 7) / 8;
        if (span > types.size() - at)
            reader.fail();
        for (std::size_t i = 1; i < span; ++i)
            if (types[at + i] >= 0)
                reader.fail();
        spans.push_back(span);
        at += span;
    }
    // Spans and columns line up by index: each span starts at a non-negative type, and exactly
    // those types produced a column.
    for (std::size_t c = 0; c < columns.size(); ++c)
        columns[c].segments = {{spans[c], static_cast<std::size_t>(columns[c].width)}};
    // Joining comes before renaming because the width table uses short names. The long name then
    // applies to the joined column.
    columns = joinedSegments(std::move(columns), longStrings, reader);
    std::vector<DataValue::Key> keys;
    keys.reserve(columns.size());
    for (const Column& column : columns) {
        const auto renamed = names.find(column.name);
        keys.emplace_back(renamed != names.end() ? renamed->second : column.name);
    }

    sink.columns(keys);
    Elements elements(reader, compression != 0, bias);
    std::uint64_t rows = 0;
    std::string text;
    for (;;) {
        // A count below 1 sets no limit, and the cases run until the data ends.
        if (caseCount >= 1 && rows >= static_cast<std::uint64_t>(caseCount))
            break;
        DataValue::Object row;
        row.reserve(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].width == 0) {
                const Element element = elements.next();
                // Data that ends inside a case drops the partial row, as rows reach the sink only
                // when complete.
                if (element.kind == Element::end)
                    return;
                DataValue value;
                if (element.kind == Element::number)
                    value = number(element.value);
                else if (element.kind == Element::raw) {
                    const double stored = rawDouble(element.bytes, reader.littleEndian);
                    // A missing number, in either form, leaves the value as it was default-made.
                    if (stored != systemMissing)
                        value = number(stored);
                }
                row.emplace_back(keys[c], std::move(value));
                continue;
            }
            text.clear();
            for (const Segment& segment : columns[c].segments) {
                const std::size_t start = text.size();
                for (std::size_t i = 0; i < segment.elements; ++i) {
                    const Element element = elements.next();
                    if (element.kind == Element::end)
                        return;
                    if (element.kind == Element::raw)
                        text.append(reinterpret_cast<const char*>(element.bytes.data()), 8);
                    else
                        text.append(8, ' ');
                }
                // Cuts the padding of the last element: 20 bytes stored in 3 elements arrive as 24
                // and are trimmed to 20. Trimming per segment keeps padding out of the middle of a
                // joined string; the minimum keeps a short segment from being extended.
                text.resize(start + std::min(segment.bytes, segment.elements * 8));
            }
            row.emplace_back(keys[c], DataValue::string(decodedField(text)));
        }
        // Checked before the row is handed over, so exactly maxRows cases are still accepted.
        if (rows >= maxRows)
            throw BakeError::document(name + " has more than 2 million cases.");
        ++rows;
        sink.row(std::move(row));
    }
}

// Holds every row in memory. The column callback is ignored because each row carries its own keys,
// so a file without cases gives an empty array and its column names are lost.
DataValue spss(Bytes bytes, const std::string& name) {
    DataValue::Array rows;
    spssRows(bytes, name,
             {[](const auto&) {},
              [&](DataValue::Object&& row) { rows.push_back(DataValue::object(std::move(row))); }});
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::StatsData
