/*
 * Reads the bytes of statistics files, picks the reader for a file by its extension, and turns
 * rows into table text. The stream cursor serves spans from a window that is refilled from disk
 * when the position leaves it, while bytes in memory are one window from the start. For table
 * output a format reader pushes its columns and then its rows into a sink, which formats them into
 * a buffer and creates the target only at the first row. Columns that need the general path stop
 * the reader through an exception caught here, so the caller can fall back with nothing written.
 */
#include "KilnhouseCore/Records/StatsData.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/CodePages.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::StatsData {

void damaged(std::string_view name) {
    throw BakeError::document(std::string(name) + " is damaged or uses a variant Calyxa doesn't read.");
}

std::string fieldText(Bytes bytes) {
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return decodedField(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<std::size_t>(zero - bytes.begin())));
}

std::string decodedField(std::string_view raw) {
    if (Platform::isValidUTF8(raw))
        return std::string(Platform::trimmed(raw));
    // Every byte has a meaning in Windows-1252 here (the unassigned five read as U+FFFD), so the
    // fallback never leaves the field empty.
    return std::string(Platform::trimmed(Platform::fromCodePage(raw, 1252)));
}

// The failure handler points at the member, not at the parameter, which is moved from and gone
// once the constructor returns.
Reader::Reader(Bytes bytes, std::string name) : name_(std::move(name)), cursor_(bytes, Short{&name_}) {}

// The window covers the whole input from offset 0, so a read within the size never needs load().
StreamReader::StreamReader(Bytes bytes, std::string name)
    : name_(std::move(name)), size_(bytes.size()), window_(bytes) {}

StreamReader::StreamReader(const std::filesystem::path& path, std::string name)
    : name_(std::move(name)), url_(path) {
    // The window stays empty here, so the first read of any bytes goes through load(). The
    // descriptor passes to this object, whose destructor closes it.
    Platform::OpenedFile file = Platform::openRegularFile(path);
    size_ = file.size;
    descriptor_ = file.descriptor.release();
}

StreamReader::~StreamReader() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// Takes the bytes from the most significant down, whichever end they start at. Little-endian 34 12
// (hex) is read from its last byte and gives 0x1234. The width may not exceed 8, or the top bytes
// are shifted out.
std::uint64_t StreamReader::uint(std::size_t width) {
    const Bytes bytes = take(width);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = value << 8 | bytes[littleEndian ? width - 1 - i : i];
    return value;
}

void StreamReader::load(std::uint64_t count) {
    // take() checked the count against the size, so only a file that shrank since it was opened (or
    // bytes in memory, which are never loaded) can come up short here.
    if (descriptor_ < 0)
        fail();
    constexpr std::uint64_t piece = 1 << 20;
    // Reads at least 1 MiB at a time so that small fields don't each cost a system call, more when
    // one field is larger, and never past the recorded size.
    const auto wanted = static_cast<std::size_t>(std::min(remaining(), std::max(count, piece)));
    // The buffer only grows and is overwritten in place, which is why a span from an earlier read
    // ends with this one.
    if (buffer_.size() < wanted)
        buffer_.resize(wanted);
    std::size_t filled = 0;
    while (filled < wanted) {
        // The offset is given explicitly, so skip() and seek() only need to change the position. A
        // call may return fewer bytes than asked, so the loop goes on until the piece is full or
        // the file ends.
        const ssize_t got = ::pread(descriptor_, buffer_.data() + filled, wanted - filled,
                                    static_cast<off_t>(position_ + filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::filesystem::filesystem_error("Couldn't read the file", url_,
                                                    std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // Falling short of the full piece is fine as long as the requested bytes arrived; the window
    // is then just smaller.
    if (filled < count)
        fail();
    start_ = position_;
    window_ = Bytes(buffer_.data(), filled);
}

DataValue number(double value) {
    if (auto text = NumberText::wholeOrShortest(value))
        return DataValue::number(*text);
    return DataValue::null();
}

namespace {

// The length is compared first, so a head shorter than the prefix gives false and is not read past
// its end.
bool startsWith(Bytes head, std::string_view prefix) {
    return head.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), head.begin(),
                      [](char c, std::uint8_t b) { return std::uint8_t(c) == b; });
}

} // namespace

// Needs both a known extension and a matching signature; otherwise there is no label. Sixteen
// bytes are enough, as the longest signature tested has 11.
std::optional<std::string> detail(std::string_view ext, Bytes head) {
    head = head.first(std::min<std::size_t>(head.size(), 16));
    if (ext == "sav") {
        if (startsWith(head, "$FL2"))
            return "SPSS data";
        if (startsWith(head, "$FL3"))
            return "SPSS data (compressed)";
        return std::nullopt;
    }
    if (ext == "dta") {
        if (startsWith(head, "<stata_dta>"))
            return "Stata data";
        if (head.size() >= 3 && (head[0] == 114 || head[0] == 115) && (head[1] == 1 || head[1] == 2))
            return "Stata data";
        return std::nullopt;
    }
    if (ext == "avro")
        return startsWith(head, std::string_view("Obj\x01", 4)) ? std::optional<std::string>("Avro data")
                                                                : std::nullopt;
    if (ext == "nc" || ext == "cdf" || ext == "netcdf") {
        if (startsWith(head, "CDF") && head.size() >= 4 && (head[3] == 1 || head[3] == 2 || head[3] == 5))
            return "NetCDF data";
        if (startsWith(head, "\x89HDF"))
            return "NetCDF-4 data";
    }
    return std::nullopt;
}

// Only the extension chooses the reader; content that doesn't fit it is left for that reader to
// refuse.
std::optional<DataValue> read(const std::filesystem::path& path, Bytes bytes) {
    const std::string name = path.filename().string();
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext == "sav")
        return spss(bytes, name);
    if (ext == "dta")
        return stata(bytes, name);
    if (ext == "avro")
        return avro(bytes, name);
    if (ext == "nc" || ext == "cdf" || ext == "netcdf")
        return netCDF(bytes, name);
    return std::nullopt;
}

namespace {

// Names the table writer takes as they are: no repeats, nothing it would rename or compose.
bool plainNames(const std::vector<DataValue::Key>& names) {
    // Holds views into the names, which stay in place for the length of this call.
    std::unordered_set<std::string_view> seen;
    for (const DataValue::Key& name : names) {
        if (name.starts_with("column") || !seen.insert(name.view()).second)
            return false;
        if (std::any_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return false;
    }
    return !names.empty();
}

// Thrown from the column callback to leave the format reader early, and caught in writeRows so
// that it never reaches a caller.
struct NotPlain {};

} // namespace

namespace {

// The rows `read` hands to its sink written as table text; false (nothing written) when the columns
// need the general path or there are no rows.
bool writeRows(const std::function<void(const RowSink&)>& read, std::string_view separator,
               const std::filesystem::path& target) {
    // The file is made with the first row, so a table without rows is left to the general path.
    std::optional<Platform::NewFile> file;
    // Gathers finished lines between writes. The header waits here too, since the file doesn't
    // exist until a row arrives.
    std::string pending;
    auto line = [&](auto&& cells, auto&& text) {
        bool first = true;
        for (const auto& cell : cells) {
            if (!first)
                pending += separator;
            first = false;
            Table::appendCell(pending, text(cell), separator);
        }
        pending += "\r\n";
    };
    const RowSink sink{
        [&](const std::vector<DataValue::Key>& columns) {
            // The columns come before the rows, so leaving here means the target has not been
            // created.
            if (!plainNames(columns))
                throw NotPlain();
            line(columns, [](const DataValue::Key& key) { return key.view(); });
        },
        [&](DataValue::Object&& row) {
            if (!file)
                file.emplace(target);
            line(row, [](const DataValue::Member& member) { return Table::cellText(member.second); });
            // Tested after each whole row, so the buffer passes 1 MiB by at most one row before it
            // is written and emptied.
            if (pending.size() > (1 << 20)) {
                file->write(pending);
                pending.clear();
            }
        }};
    // Only NotPlain is turned into false. A damaged file or a failed write passes on to the
    // caller, and finish() is then not reached.
    try {
        read(sink);
    } catch (const NotPlain&) {
        return false;
    }
    // Without rows the header text is simply dropped.
    if (!file)
        return false;
    // Writes what is left below the 1 MiB mark, which for a small table is the whole output,
    // before the file is finished.
    file->write(pending);
    file->finish();
    return true;
}

} // namespace

bool writeTable(const std::filesystem::path& path, Bytes bytes, std::string_view separator,
                const std::filesystem::path& target) {
    // Decided before anything is read or created, so other extensions return at once.
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext != "sav" && ext != "dta")
        return false;
    const std::string name = path.filename().string();
    return writeRows(
        [&](const RowSink& sink) {
            ext == "sav" ? spssRows(bytes, name, sink) : stataRows(bytes, name, sink);
        },
        separator, target);
}

// Takes the caller's reader, which must stay alive for the call; the rows are pulled from it while
// the output is written.
bool writeSPSSTable(StreamReader& reader, std::string_view separator, const std::filesystem::path& target) {
    return writeRows([&](const RowSink& sink) { spssRows(reader, sink); }, separator, target);
}

} // namespace KilnhouseCore::StatsData
