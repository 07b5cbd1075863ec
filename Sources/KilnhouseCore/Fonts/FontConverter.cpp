/*
 * Converts a font between bare sfnt, WOFF and WOFF2 by way of one common form, a flavor plus a
 * list of tables held uncompressed. The source is read whole under a size cap, a reader picked by
 * the recorded flavor splits it into tables, and a writer lays them out again in tag order. For
 * sfnt and WOFF output the head table's adjustment must be fitted before writing, because it
 * depends on the final table order and offsets. The checksum code and both writers therefore share
 * the same sorting, padding and search fields, and a change to one must be made in the others.
 * Table checksums from the source's directory are carried over as they are.
 */
#include "KilnhouseCore/Fonts/FontConverter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zlib.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Fonts/WOFF2.h"
#include "Platform/ByteCursor.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore::FontConverter {

namespace fs = std::filesystem;

namespace {

// Both readers accept 1 to 511 tables. At 511 the search fields still fit 16 bits, as 16 * 511 is
// 8176.
constexpr std::size_t maxTables = 511;

[[noreturn]] void damaged() {
    throw BakeError::document("This font file is damaged.");
}

// The same error as a type, so that ByteCursor can take it as a template argument.
struct Damaged {
    void operator()() const { damaged(); }
};
using Cursor = Platform::ByteCursor<Damaged>;

// Big-endian, as sfnt and WOFF store their numbers: 0x00010000 becomes 00 01 00 00.
void append32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void append16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8. It works in 64 bits so that sums of
// table sizes don't wrap.
std::uint64_t padded(std::uint64_t length) {
    return (length + 3) & ~std::uint64_t{3};
}

// The offset table's search fields for n tables.
struct SearchFields {
    std::uint16_t searchRange, entrySelector, rangeShift;
};
// Finds the largest power of two not above n. For 10 tables that is 8, so the range is 16 * 8 =
// 128, the selector 3 and the shift 160 - 128 = 32.
SearchFields searchFields(std::size_t n) {
    std::uint32_t power = 1, log = 0;
    while (power * 2 <= n) {
        power *= 2;
        ++log;
    }
    const auto range = static_cast<std::uint16_t>(16 * power);
    return {range, static_cast<std::uint16_t>(log), static_cast<std::uint16_t>(16 * n - range)};
}

// Stable and by tag as unsigned numbers: upper-case tags sort before lower-case ones.
void sortByTag(std::vector<Table>& tables) {
    std::ranges::stable_sort(tables, {}, &Table::tag);
}

// Takes raw DEFLATE without the zlib wrapper and returns exactly the expected number of bytes, or
// throws.
Bytes inflateTable(std::span<const std::uint8_t> data, std::uint32_t expected) {
    if (expected < 1 || data.empty())
        damaged();
    Bytes out(expected);
    z_stream stream{};
    // Negative window bits tell zlib to expect no header or trailer.
    if (inflateInit2(&stream, -15) != Z_OK)
        damaged();
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = expected;
    const int status = inflate(&stream, Z_FINISH);
    const std::size_t produced = expected - stream.avail_out;
    // The zlib state is released before the checks below, which may throw.
    inflateEnd(&stream);
    // A stream that goes on past the declared length gives its first bytes.
    if (produced != expected || (status != Z_STREAM_END && status != Z_BUF_ERROR && status != Z_OK))
        damaged();
    return out;
}

// RFC 1950 around raw DEFLATE; the input itself when it can't be compressed into the fixed room.
Bytes deflateZlib(std::span<const std::uint8_t> data) {
    if (data.empty())
        return {};
    // Spare room for data that grows when compressed: 1000 bytes get 1000 + 100 + 64 = 1164. The
    // two bytes of header and four of trailer come on top.
    const std::size_t room = data.size() + data.size() / 10 + 64;
    Bytes out(2 + room + 4);
    out[0] = 0x78;
    out[1] = 0x9C;
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {data.begin(), data.end()};
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data() + 2;
    stream.avail_out = static_cast<uInt>(room);
    // One call has to finish the stream. If the room runs out, the status isn't Z_STREAM_END and
    // the input is returned instead.
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t produced = room - stream.avail_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END || produced < 1)
        return {data.begin(), data.end()};
    // Cuts off the unused room, so that the trailer follows the compressed bytes directly. The
    // Adler-32 covers the uncompressed data.
    out.resize(2 + produced);
    append32(out, static_cast<std::uint32_t>(
                      adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()))));
    return out;
}

// The whole-file checksum of the sfnt that sfntData lays out, without laying it out.
std::uint32_t sfntChecksum(std::uint32_t flavor, const std::vector<Table>& tables) {
    // Sorting pointers leaves the caller's tables in place and copies no font data.
    std::vector<const Table*> sorted;
    for (const Table& table : tables)
        sorted.push_back(&table);
    // Must give the same order as sortByTag, also for equal tags, since the offsets summed below
    // depend on it.
    std::ranges::stable_sort(sorted, {}, [](const Table* table) { return table->tag; });
    const std::size_t n = sorted.size();
    const SearchFields fields = searchFields(n);
    std::uint32_t sum = flavor + (std::uint32_t(n) << 16 | fields.searchRange) +
                        (std::uint32_t(fields.entrySelector) << 16 | fields.rangeShift);
    std::uint64_t offset = 12 + 16 * n;
    for (const Table* table : sorted) {
        // The stored checksum counts as a word of the directory record; the computed one stands
        // for the table's contents. The two may differ, so neither can replace the other.
        sum += table->tag + table->checksum + static_cast<std::uint32_t>(offset) +
               static_cast<std::uint32_t>(table->data.size()) + checksum(table->data);
        offset += padded(table->data.size());
    }
    return sum;
}

} // namespace

// Sums the bytes as big-endian 32-bit words, wrapping on overflow. Empty input gives 0. With a job
// given, cancellation is looked for before each stride and once at the end, and ends the call by
// throwing.
std::uint32_t checksum(std::span<const std::uint8_t> bytes, const BakeJob* job) {
    // A multiple of four, so a stride never ends inside a word.
    constexpr std::size_t stride = 16'384;
    std::uint32_t sum = 0;
    std::size_t at = 0;
    const std::size_t whole = bytes.size() & ~std::size_t{3};
    while (at < whole) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        const std::size_t end = std::min(whole, at + stride);
        for (; at < end; at += 4)
            sum += std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
                   std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    }
    if (job && job->isCancelled())
        throw BakeError::cancelled();
    // One to three leftover bytes fill the last word from the top, as if zeros followed: AB CD
    // counts as 0xABCD0000. The sum thus matches that of the padded table in the file.
    std::uint32_t last = 0;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= std::uint32_t(bytes[i]) << (24 - 8 * (i - whole));
    return sum + last;
}

// Sets the head table's adjustment, bytes 8 to 11, so that the finished sfnt sums to 0xB1B0AFBA.
// Without a head table, or with one too short to hold the field, the tables stay unchanged.
// Changing, adding or removing a table afterwards makes the value stale.
void fitHeadAdjustment(std::uint32_t flavor, std::vector<Table>& tables) {
    const auto head = std::ranges::find(tables, tag("head"), &Table::tag);
    if (head == tables.end() || head->data.size() < 12)
        return;
    // The field must be zero while the sum is taken, or the old adjustment would be counted in the
    // new one.
    std::fill_n(head->data.begin() + 8, 4, std::uint8_t{0});
    // Unsigned subtraction wraps as intended: a sum of 0xB1B0AFBB gives 0xFFFFFFFF, and adding
    // that brings the total back to 0xB1B0AFBA.
    const std::uint32_t adjustment = 0xB1B0AFBAu - sfntChecksum(flavor, tables);
    for (int i = 0; i < 4; ++i)
        head->data[8 + i] = static_cast<std::uint8_t>(adjustment >> (24 - 8 * i));
}

// Writes the 12-byte header, a 16-byte record for each table, then the contents in the same order.
// Tables of 10 and 20 bytes start at 12 + 32 = 44 and 44 + 12 = 56, and the file ends at 76.
Bytes sfntData(std::uint32_t flavor, std::vector<Table> tables) {
    sortByTag(tables);
    const std::size_t n = tables.size();
    std::uint64_t total = 12 + 16 * n;
    for (const Table& table : tables)
        total += padded(table.data.size());
    Bytes out;
    out.reserve(static_cast<std::size_t>(total));
    const SearchFields fields = searchFields(n);
    append32(out, flavor);
    append16(out, static_cast<std::uint16_t>(n));
    append16(out, fields.searchRange);
    append16(out, fields.entrySelector);
    append16(out, fields.rangeShift);
    std::uint64_t offset = 12 + 16 * n;
    for (const Table& table : tables) {
        append32(out, table.tag);
        append32(out, table.checksum);
        append32(out, static_cast<std::uint32_t>(offset));
        // The record holds the true length; only the offsets count the padding.
        append32(out, static_cast<std::uint32_t>(table.data.size()));
        offset += padded(table.data.size());
    }
    for (const Table& table : tables) {
        out.insert(out.end(), table.data.begin(), table.data.end());
        // Padding the whole output pads this table, since its start was already a multiple of
        // four. The last table is padded as well.
        out.resize(static_cast<std::size_t>(padded(out.size())), 0);
    }
    return out;
}

// Returns at most limit + 1 bytes. The extra byte tells the caller that the file is too large
// without reading the rest: with a limit of 10, a file of 15 bytes gives 11.
Bytes readCapped(const fs::path& path, std::size_t limit) {
    Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        throw fs::filesystem_error("Can't open the file", path,
                                   std::error_code(errno, std::generic_category()));
    Bytes data;
    struct stat info {};
    // The reported size only sets the reservation. The loop goes by what is actually read, so a
    // failed fstat or a file that changes size does no harm here.
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
        data.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), limit) + 1);
    std::uint8_t block[1 << 16];
    while (data.size() <= limit) {
        const std::size_t want = std::min(sizeof block, limit + 1 - data.size());
        const ssize_t got = ::read(file.get(), block, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw fs::filesystem_error("Can't read the file", path,
                                       std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        data.insert(data.end(), block, block + got);
    }
    return data;
}

namespace testing {

// Each 16-byte record after the 12-byte header holds tag, checksum, offset and length, in that
// order.
Font readSFNT(std::span<const std::uint8_t> data) {
    const Cursor cursor(data);
    Font font;
    font.flavor = static_cast<std::uint32_t>(cursor.beAt(0, 4));
    const std::size_t count = cursor.beAt(4, 2);
    if (count < 1 || count > maxTables)
        damaged();
    // Records may overlap, so their lengths are summed and capped: 511 records over one large file
    // would otherwise copy and write gigabytes.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t record = 12 + 16 * i;
        const std::uint64_t offset = cursor.beAt(record + 8, 4);
        const std::uint64_t length = cursor.beAt(record + 12, 4);
        // The sum is checked before the table is copied. It can't overflow: 511 lengths of 32 bits
        // stay far below 64 bits.
        total += length;
        if (total > maxFontBytes)
            damaged();
        const auto bytes = cursor.bytesAt(offset, length);
        font.tables.push_back({static_cast<std::uint32_t>(cursor.beAt(record, 4)),
                               static_cast<std::uint32_t>(cursor.beAt(record + 4, 4)),
                               Bytes(bytes.begin(), bytes.end())});
    }
    return font;
}

// The flavor of the wrapped font is at byte 4, after the signature. The 20-byte entries after the
// 44-byte header hold tag, offset, stored length, original length and checksum.
Font readWOFF(std::span<const std::uint8_t> data) {
    const Cursor cursor(data);
    Font font;
    font.flavor = static_cast<std::uint32_t>(cursor.beAt(4, 4));
    const std::size_t count = cursor.beAt(12, 2);
    if (count < 1 || count > maxTables)
        damaged();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t entry = 44 + 20 * i;
        const std::uint64_t offset = cursor.beAt(entry + 4, 4);
        const std::uint64_t compLength = cursor.beAt(entry + 8, 4);
        const std::uint64_t origLength = cursor.beAt(entry + 12, 4);
        // Counts the unpacked sizes, so the cap holds before inflateTable allocates what an entry
        // declares.
        total += origLength;
        if (total > maxFontBytes)
            damaged();
        const auto stored = cursor.bytesAt(offset, compLength);
        Bytes table;
        // A stored length below the original one marks a compressed table. Equal lengths mean
        // plain bytes, and a longer stored length fails the size check below.
        if (compLength < origLength) {
            if (compLength < 3)
                damaged();
            // Skips the two-byte zlib header, as inflateTable wants raw DEFLATE. The check above
            // leaves it at least one byte.
            table = inflateTable(stored.subspan(2), static_cast<std::uint32_t>(origLength));
        } else {
            table.assign(stored.begin(), stored.end());
        }
        if (table.size() != origLength)
            damaged();
        font.tables.push_back({static_cast<std::uint32_t>(cursor.beAt(entry, 4)),
                               static_cast<std::uint32_t>(cursor.beAt(entry + 16, 4)), std::move(table)});
    }
    return font;
}

// The header needs the total length and the directory needs the stored sizes, so all tables are
// compressed before anything is written.
Bytes writeWOFF(std::uint32_t flavor, std::vector<Table> tables) {
    sortByTag(tables);
    const std::size_t n = tables.size();
    std::uint64_t sfntSize = 12 + 16 * n;
    std::vector<Bytes> stored(n);
    for (std::size_t i = 0; i < n; ++i) {
        sfntSize += padded(tables[i].data.size());
        Bytes compressed = deflateZlib(tables[i].data);
        // Compression is kept only when it saves bytes. Equal size must stay plain, because a
        // reader takes equal lengths as uncompressed; deflateZlib returning its input falls under
        // this too.
        if (compressed.size() < tables[i].data.size())
            stored[i] = std::move(compressed);
    }
    // An empty entry means the table goes out uncompressed. The sizes, offsets and contents below
    // all go through this one choice, so they can't disagree.
    auto storedBytes = [&](std::size_t i) -> const Bytes& {
        return stored[i].empty() ? tables[i].data : stored[i];
    };

    std::uint64_t length = 44 + 20 * n;
    for (std::size_t i = 0; i < n; ++i)
        length += padded(storedBytes(i).size());
    Bytes out;
    out.reserve(static_cast<std::size_t>(length));
    append32(out, tag("wOFF"));
    append32(out, flavor);
    append32(out, static_cast<std::uint32_t>(length));
    append16(out, static_cast<std::uint16_t>(n));
    append16(out, 0);
    // The size of the unpacked sfnt with its padding, not of this file: one table of 10 bytes
    // gives 12 + 16 + 12 = 40.
    append32(out, static_cast<std::uint32_t>(sfntSize));
    append16(out, 1);
    append16(out, 0);
    out.resize(44, 0); // no metadata, no private block
    std::uint64_t offset = 44 + 20 * n;
    for (std::size_t i = 0; i < n; ++i) {
        append32(out, tables[i].tag);
        append32(out, static_cast<std::uint32_t>(offset));
        append32(out, static_cast<std::uint32_t>(storedBytes(i).size()));
        append32(out, static_cast<std::uint32_t>(tables[i].data.size()));
        append32(out, tables[i].checksum);
        offset += padded(storedBytes(i).size());
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Bytes& bytes = storedBytes(i);
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.resize(static_cast<std::size_t>(padded(out.size())), 0);
    }
    return out;
}

} // namespace testing

// Throws on a source with a recorded problem, on one above the size cap and on damaged data. The
// output is written last, so these failures leave no file behind.
void convert(const SourceInfo& source, const fs::path& output, OutputFormat format) {
    if (source.problem)
        throw BakeError::document(*source.problem);
    Bytes data = readCapped(source.url, maxFontBytes);
    if (data.size() > maxFontBytes)
        throw BakeError::document(source.url.filename().string() + " is larger than 64 MB.");

    const std::string flavor = source.fontFlavor.value_or("");
    // Without a recorded WOFF or WOFF2 flavor the data is read as a bare sfnt.
    Font font = flavor == "woff"    ? testing::readWOFF(data)
                : flavor == "woff2" ? WOFF2::decode(data)
                                    : testing::readSFNT(data);
    // The tables are copies; the source needn't stay in memory while the output is made.
    Bytes().swap(data);
    Bytes out;
    if (format == OutputFormat::woff2) {
        out = WOFF2::encode(font.flavor, std::move(font.tables));
    } else {
        // The tables are laid out afresh, so the whole-font checksum is fitted to the new layout.
        fitHeadAdjustment(font.flavor, font.tables);
        out = format == OutputFormat::woff ? testing::writeWOFF(font.flavor, std::move(font.tables))
                                           : sfntData(font.flavor, std::move(font.tables));
    }
    Platform::writeNewFile(output, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// Tells the extension from the outline type in the first eight bytes, without reading the tables.
// A shorter file throws.
std::string outputExtension(const SourceInfo& source) {
    const auto head = SourceInspector::header(source.url, 8);
    if (head.size() < 8)
        throw BakeError::document(source.url.filename().string() + " is damaged.");
    const bool wrapped = source.fontFlavor == "woff" || source.fontFlavor == "woff2";
    // WOFF and WOFF2 start with their own signature and keep the inner font's flavor at byte 4; a
    // bare sfnt starts with it.
    const std::size_t at = wrapped ? 4 : 0;
    const bool cff = head[at] == 'O' && head[at + 1] == 'T' && head[at + 2] == 'T' && head[at + 3] == 'O';
    return cff ? "otf" : "ttf";
}

} // namespace KilnhouseCore::FontConverter
