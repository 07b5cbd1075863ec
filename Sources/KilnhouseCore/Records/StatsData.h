#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"
#include "Platform/ByteCursor.h"

// Statistics files: SPSS, Stata, Avro and NetCDF.
namespace KilnhouseCore::StatsData {

using Bytes = std::span<const std::uint8_t>;

// The failure of every statistics reader for a file it can't make sense of.
[[noreturn]] void damaged(std::string_view name);

// The first bytes of a text field: cut at the first zero byte, read as UTF-8, else as Windows-1252,
// trimmed of white space other than line breaks.
std::string fieldText(Bytes bytes);
// The same without the cut at a zero byte.
std::string decodedField(std::string_view raw);

// A cursor over one whole file whose every short read ends in the damaged sentence naming the file.
class Reader {
  public:
    Reader(Bytes bytes, std::string name);
    Reader(const Reader&) = delete; // the cursor points at the name
    Reader& operator=(const Reader&) = delete;

    const std::string& name() const { return name_; }
    Bytes bytes() const { return cursor_.bytes(); }
    std::uint64_t size() const { return cursor_.size(); }
    std::uint64_t position() const { return cursor_.offset(); }
    std::uint64_t remaining() const { return cursor_.remaining(); }
    bool atEnd() const { return cursor_.atEnd(); }

    // Byte order for uint(); little-endian until a reader learns the file's order.
    bool littleEndian = true;

    Bytes take(std::uint64_t count) { return cursor_.take(count); }
    void skip(std::uint64_t count) { cursor_.skip(count); }
    // Moves to an offset from the start; the end itself is a valid place.
    void seek(std::uint64_t offset) { cursor_.seek(offset); }
    // An unsigned integer of 1 to 8 bytes in the cursor's byte order.
    std::uint64_t uint(std::size_t width) { return littleEndian ? cursor_.le(width) : cursor_.be(width); }
    std::int32_t int32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(uint(4))); }
    // A fixed-width text field (see fieldText).
    std::string text(std::uint64_t count) { return fieldText(take(count)); }

    [[noreturn]] void fail() const { damaged(name_); }

  private:
    struct Short {
        const std::string* name;
        void operator()() const { damaged(*name); }
    };
    std::string name_;
    Platform::ByteCursor<Short> cursor_;
};

// A cursor like Reader for a reader that passes through a file once: over bytes already in memory, or
// over a file read a piece at a time so that only the piece being parsed is held. A span it hands out
// lasts until its next read; a short read ends in the damaged sentence naming the file.
class StreamReader {
  public:
    StreamReader(Bytes bytes, std::string name);
    // The regular file at `path`, its size as the system reports it when opened. Failures to open
    // and read errors throw std::filesystem::filesystem_error.
    StreamReader(const std::filesystem::path& path, std::string name);
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader();

    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return size_ - position_; }

    bool littleEndian = true;

    Bytes take(std::uint64_t count) {
        if (count > remaining()) [[unlikely]]
            fail();
        if (position_ < start_ || position_ - start_ + count > window_.size()) [[unlikely]]
            load(count);
        const Bytes at =
            window_.subspan(static_cast<std::size_t>(position_ - start_), static_cast<std::size_t>(count));
        position_ += count;
        return at;
    }
    void skip(std::uint64_t count) {
        if (count > remaining())
            fail();
        position_ += count;
    }
    void seek(std::uint64_t offset) {
        if (offset > size_)
            fail();
        position_ = offset;
    }
    std::uint64_t uint(std::size_t width);
    std::int32_t int32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(uint(4))); }
    std::string text(std::uint64_t count) { return fieldText(take(count)); }

    [[noreturn]] void fail() const { damaged(name_); }

  private:
    // Reads the file from the position on into the window: at least `count` bytes.
    void load(std::uint64_t count);

    std::string name_;
    std::filesystem::path url_;
    int descriptor_ = -1; // none for bytes in memory
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t start_ = 0; // the file offset of the window's first byte
    Bytes window_;
    std::vector<std::uint8_t> buffer_;
};

// A statistics number: integers below 1e15 as digits, other values as the shortest text that reads
// back the same; null when not finite.
DataValue number(double value);

// The one-line kind label of a statistics file, from its lower-cased extension and first bytes.
std::optional<std::string> detail(std::string_view ext, Bytes head);

// A value from a statistics format known by the file's extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& path, Bytes bytes);

// The readers, each over a whole file and its name; failures are BakeError::document.
DataValue spss(Bytes bytes, const std::string& name);
DataValue stata(Bytes bytes, const std::string& name);
DataValue avro(Bytes bytes, const std::string& name);
DataValue netCDF(Bytes bytes, const std::string& name);

// The SPSS and Stata readers hand their columns once, then each row as it is read, so that a table
// output can be written without holding the table.
struct RowSink {
    std::function<void(const std::vector<DataValue::Key>&)> columns;
    std::function<void(DataValue::Object&&)> row;
};
void spssRows(Bytes bytes, const std::string& name, const RowSink& sink);
void spssRows(StreamReader& reader, const RowSink& sink);
void stataRows(Bytes bytes, const std::string& name, const RowSink& sink);

// An SPSS or Stata file written straight to CSV or TSV as the table writer would write it; false
// (nothing written) for other files, no rows, or column names that need the general path.
bool writeTable(const std::filesystem::path& path, Bytes bytes, std::string_view separator,
                const std::filesystem::path& target);
// The same for an SPSS file read as its cases are written, so that neither the file nor the table is
// held when the reader streams from disk.
bool writeSPSSTable(StreamReader& reader, std::string_view separator, const std::filesystem::path& target);

// Rows a table reader accepts.
inline constexpr std::uint64_t maxRows = 2000000;

} // namespace KilnhouseCore::StatsData
