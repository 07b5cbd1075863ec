/*
 * Takes the ready-made preview out of a DOS EPS or Clip Studio file without drawing the design
 * itself. extract maps the file read-only, looks at its first bytes to choose the branch, and
 * writes what epsPreview or clipPreview returns into the folder. The EPS branch copies a byte
 * range named in the header; the Clip Studio branch finds an embedded SQLite database, loads it in
 * memory and reads one PNG blob. Both check offsets and lengths against the mapped size before
 * using them, and refuse with BakeError::image.
 */
#include "KilnhouseCore/Images/DesignPreviews.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <sqlite3.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::DesignPreviews {

namespace {

constexpr std::string_view epsSignature = "\xC5\xD0\xD3\xC6";
// A preview length at or above 2^28 bytes (256 MiB) counts as no preview in epsPreview.
constexpr std::uint32_t maxTIFF = std::uint32_t{1} << 28;
constexpr std::uint64_t maxClip = std::uint64_t{1} << 31;
// Handed to SQLite as its length limit, so that no single value read from the database can exceed
// 256 MiB.
constexpr int maxBlob = 256 << 20;
constexpr std::string_view sqliteTag = "CHNKSQLi";

std::string_view text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The whole file mapped read-only; a Clip Studio file can be large and only one chunk is wanted.
class Mapped {
  public:
    explicit Mapped(const fs::path& path) {
        // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; the
        // regular-file check below then refuses it.
        Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0)
            throw std::system_error(errno, std::generic_category(), path.filename().string());
        if (!S_ISREG(info.st_mode))
            throw std::system_error(EINVAL, std::generic_category(), path.filename().string());
        size_ = static_cast<std::size_t>(info.st_size);
        if (size_ > maxClip) {
            size_ = 0;
            throw BakeError::image(path.filename().string() + " is larger than 2 GB.");
        }
        // mmap rejects a length of zero, so an empty file stays unmapped and bytes() gives an
        // empty span.
        if (size_ == 0)
            return;
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
        if (at == MAP_FAILED)
            throw std::system_error(errno, std::generic_category(), path.filename().string());
        // The mapping stays valid after the descriptor closes at the end of the constructor.
        data_ = static_cast<const std::uint8_t*>(at);
    }
    // One owner per mapping; a copy would unmap the same pages twice.
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() {
        if (data_)
            ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct CloseDatabase {
    void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

} // namespace

bool isClip(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "clip" && ByteSignatures::startsWith(head, "CSFCHUNK");
}

std::string noPreview(const std::string& name) {
    return name + " has no TIFF preview. Calyxa doesn't draw PostScript, so only EPS files saved with a preview "
                  "can be converted.";
}

std::string epsPreview(std::span<const std::uint8_t> bytes, const std::string& name) {
    if (bytes.size() < 30)
        throw BakeError::image(name + " is damaged.");
    Platform::ByteCursor<> header(bytes.first(30));
    const std::uint64_t offset = header.leAt(20, 4);
    const std::uint64_t length = header.leAt(24, 4);
    if (length == 0 || length >= maxTIFF)
        throw BakeError::image(noPreview(name));
    // The offset is tested first so that the subtraction can't wrap. In a file of 1000 bytes,
    // offset 900 with length 100 passes and length 101 is refused.
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw BakeError::image(name + " is damaged.");
    return std::string(text(bytes.subspan(offset, length)));
}

std::string clipPreview(std::span<const std::uint8_t> bytes, const std::string& name) {
    const std::string refusal = name + " has no canvas preview Calyxa can read.";
    if (bytes.size() > maxClip)
        throw BakeError::image(name + " is larger than 2 GB.");
    const std::string_view all = text(bytes);
    const std::size_t tag = all.find(sqliteTag);
    if (tag == std::string_view::npos)
        throw BakeError::image(refusal);
    // After the tag come eight bytes of big-endian length, then that many bytes of database.
    const std::size_t lengthAt = tag + sqliteTag.size();
    if (bytes.size() - lengthAt < 8)
        throw BakeError::image(refusal);
    const auto length = static_cast<std::int64_t>(Platform::ByteCursor<>(bytes).beAt(lengthAt, 8));
    const std::size_t start = lengthAt + 8;
    // Read as signed, a length with its top bit set turns negative and is refused here together
    // with zero.
    if (length <= 0 || static_cast<std::uint64_t>(length) > bytes.size() - start)
        throw BakeError::image(refusal);

    // The database is opened in memory from a copy: no scratch file, and SQLite is told to distrust it.
    sqlite3* opened = nullptr;
    if (sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, and it has to be closed too.
        sqlite3_close_v2(opened);
        throw BakeError::image(refusal);
    }
    const std::unique_ptr<sqlite3, CloseDatabase> database(opened);
    sqlite3_db_config(opened, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(opened, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(opened, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(opened, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(opened, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(opened, SQLITE_LIMIT_LENGTH, maxBlob);
    const auto size = static_cast<sqlite3_int64>(length);
    // SQLITE_DESERIALIZE_FREEONCLOSE makes SQLite free the copy itself, also when
    // sqlite3_deserialize fails, so it must come from SQLite's allocator and must not be freed
    // here.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (!copy)
        throw BakeError::image(refusal);
    std::copy_n(bytes.data() + start, size, copy);
    if (sqlite3_deserialize(opened, "main", copy, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
        throw BakeError::image(refusal);
    sqlite3_exec(opened, "PRAGMA trusted_schema=OFF; PRAGMA cell_size_check=ON;", nullptr, nullptr, nullptr);

    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(opened, "SELECT ImageData FROM CanvasPreview LIMIT 1", -1, &prepared, nullptr) !=
            SQLITE_OK ||
        !prepared) {
        sqlite3_finalize(prepared);
        throw BakeError::image(refusal);
    }
    // Declared after the database, so it is finalized before the connection closes.
    const std::unique_ptr<sqlite3_stmt, Finalize> statement(prepared);
    if (sqlite3_step(prepared) != SQLITE_ROW || sqlite3_column_type(prepared, 0) != SQLITE_BLOB)
        throw BakeError::image(refusal);
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(prepared, 0));
    const int blobSize = sqlite3_column_bytes(prepared, 0);
    // A zero-length blob comes back as a null pointer; it becomes an empty view and fails the PNG
    // test.
    const std::string_view png(blob ? blob : "", blob ? static_cast<std::size_t>(blobSize) : 0);
    if (!png.starts_with("\x89PNG"))
        throw BakeError::image(refusal);
    // Copied here because the blob's memory goes with the statement.
    return std::string(png);
}

fs::path extract(const fs::path& path, const fs::path& folder) {
    const std::string name = path.filename().string();
    const Mapped file(path);
    fs::create_directories(folder);
    const bool eps = text(file.bytes()).starts_with(epsSignature);
    const fs::path result = folder / (BakeEngine::baseStem(path) + (eps ? ".tiff" : ".png"));
    // The preview is built before writeNewFile is called, so a refused file leaves no output,
    // though the folder may have been created.
    Platform::writeNewFile(result, eps ? epsPreview(file.bytes(), name) : clipPreview(file.bytes(), name));
    return result;
}

} // namespace KilnhouseCore::DesignPreviews
