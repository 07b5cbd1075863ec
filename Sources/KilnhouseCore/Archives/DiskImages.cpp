/*
 * Turns UDIF disk images into raw sector images and back, and repacks what an image holds. A UDIF
 * file is read from its end: the trailer locates an XML property list, the list carries block
 * tables, and their entries say which stored run fills which output sectors. Writing puts the data
 * first, then the list, then the trailer, because the later parts record offsets, lengths and
 * checksums of the earlier ones. convert() ties both together: it decodes a UDIF source into
 * scratch space, then renames that raw image to the target or unpacks and repacks its contents.
 */
#include "KilnhouseCore/Archives/DiskImages.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <bzlib.h>
#include <zlib.h>

#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "Platform/ByteCursor.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Paths.h"
#include "Platform/PropertyList.h"

namespace KilnhouseCore::DiskImages {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t trailerBytes = 512;
constexpr std::uint64_t sectorBytes = 512;
// 1 MiB of image per chunk, as the usual tools write them.
constexpr std::uint64_t chunkSectors = 2048;
// The property list is loaded into memory whole, so a claimed length above 64 MiB is refused
// before the buffer is allocated.
constexpr std::uint64_t maxTableBytes = 64 << 20;
// A chunk never expands a sector run past this; larger claims are damage.
constexpr std::uint64_t maxChunkSectors = 1 << 20;
constexpr std::uint32_t zeroChunk = 0x00000000, rawChunk = 0x00000001, freeChunk = 0x00000002,
                        zlibChunk = 0x80000005, bzip2Chunk = 0x80000006, commentChunk = 0x7FFFFFFE,
                        lastChunk = 0xFFFFFFFF;

[[noreturn]] void unreadable(const fs::path& source) {
    throw BakeError::archive(source.filename().string() + " couldn't be opened. It may be encrypted or damaged.");
}

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
[[noreturn]] void systemFailure(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// pread may return fewer bytes than asked, so the loop goes on until the count is met. Callers
// work out the range beforehand, so reaching the end of the file early is treated like a read
// error.
void readAt(int fd, void* into, std::size_t count, std::uint64_t offset, const fs::path& source) {
    auto* at = static_cast<char*>(into);
    while (count > 0) {
        const ssize_t got = ::pread(fd, at, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            unreadable(source);
        at += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
}

// Writes at the descriptor's current position and moves it on: readUDIF seeks first, while
// writeUDZO relies on its parts following one another.
void writeAll(int fd, const void* bytes, std::size_t count, const fs::path& target) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t done = ::write(fd, at, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            systemFailure("Couldn't write the file", target);
        at += done;
        count -= static_cast<std::size_t>(done);
    }
}

// The "Data" values of the blkx list: each a "mish" block table.
class BlockTables final : public Platform::PropertyList::Sink {
  public:
    std::vector<std::string> tables;
    void beginArray() override {}
    void beginDictionary() override {}
    // The data callback isn't told its key, so whether the last one was "Data" is remembered here.
    void key(std::string_view key) override { dataNext_ = key == "Data"; }
    void end() override {}
    void string(std::string_view) override {}
    void data(std::string_view bytes) override {
        // The enclosing list isn't tracked; the "mish" prefix is what keeps other Data values out.
        // The bytes are copied, so the tables stay usable after the parse.
        if (dataNext_ && bytes.starts_with("mish"))
            tables.emplace_back(bytes);
    }
    void date(double) override {}
    void boolean(bool) override {}
    void integer(Platform::PropertyList::Integer) override {}
    void real(double) override {}
    void other() override {}

  private:
    bool dataNext_ = false;
};

struct Trailer {
    std::uint64_t dataForkOffset = 0;
    std::uint64_t dataForkLength = 0;
    std::uint64_t xmlOffset = 0;
    std::uint64_t xmlLength = 0;
    std::uint64_t sectors = 0;
};

// Empty means there is no trailer: the file is shorter than 512 bytes or its last 512 don't begin
// with "koly". A failed read throws instead. The highest field read ends at 0x1EC + 8 = 500,
// inside the buffer.
std::optional<Trailer> trailer(int fd, std::uint64_t size, const fs::path& source) {
    if (size < trailerBytes)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(trailerBytes);
    readAt(fd, bytes.data(), bytes.size(), size - trailerBytes, source);
    const Platform::ByteCursor koly(std::span<const std::uint8_t>(bytes), [&] { unreadable(source); });
    if (koly.textAt(0, 4) != "koly")
        return std::nullopt;
    return Trailer{koly.beAt(0x18, 8), koly.beAt(0x20, 8), koly.beAt(0xD8, 8), koly.beAt(0xE0, 8),
                   koly.beAt(0x1EC, 8)};
}

} // namespace

bool isUDIF(const fs::path& source) {
    const Platform::FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return false;
    // trailer() throws when the read fails; for a yes-or-no question that counts as no.
    try {
        return trailer(fd.get(), static_cast<std::uint64_t>(st.st_size), source).has_value();
    } catch (const BakeError&) {
        return false;
    }
}

void readUDIF(const fs::path& source, const fs::path& target, const ConversionContext& context, std::int64_t limit) {
    const Platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!in.valid() || ::fstat(in.get(), &st) != 0)
        systemFailure("Couldn't read the file", source);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::optional<Trailer> koly = trailer(in.get(), size, source);
    // The offset is compared with the file size first, so size - xmlOffset can't wrap below zero.
    // Adding offset and length instead could overflow and let a false pair pass.
    if (!koly || koly->xmlLength == 0 || koly->xmlLength > maxTableBytes || koly->xmlOffset > size ||
        koly->xmlLength > size - koly->xmlOffset || koly->dataForkOffset > size)
        unreadable(source);
    std::string xml(koly->xmlLength, '\0');
    readAt(in.get(), xml.data(), xml.size(), koly->xmlOffset, source);
    BlockTables tables;
    try {
        Platform::PropertyList::parse(xml, tables);
    } catch (const Platform::Failure&) {
        unreadable(source);
    }
    if (tables.tables.empty())
        unreadable(source);

    // Created once the tables have parsed, so an image refused up to here leaves no file. O_EXCL
    // makes an existing target an error instead of overwriting it.
    const Platform::FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid())
        systemFailure("Couldn't create the file", target);
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> plain;
    std::uint64_t end = 0;
    std::int64_t written = 0;
    for (const std::string& table : tables.tables) {
        const Platform::ByteCursor mish(std::string_view(table), [&] { unreadable(source); });
        const std::uint64_t firstSector = mish.beAt(0x08, 8);
        const std::uint64_t dataOffset = mish.beAt(0x18, 8);
        const std::uint64_t chunks = mish.beAt(0xC8, 4);
        // Asks for the whole entry list before the loop starts. The count is a 32-bit value, so
        // times 40 it can't overflow 64 bits.
        mish.require(0xCC, chunks * 40);
        for (std::uint64_t i = 0; i < chunks; ++i) {
            if (context.job && context.job->isCancelled())
                throw BakeError::cancelled();
            const std::uint64_t at = 0xCC + i * 40;
            const auto type = static_cast<std::uint32_t>(mish.beAt(at, 4));
            const std::uint64_t sector = mish.beAt(at + 8, 8);
            const std::uint64_t count = mish.beAt(at + 16, 8);
            const std::uint64_t offset = mish.beAt(at + 24, 8);
            const std::uint64_t length = mish.beAt(at + 32, 8);
            if (type == commentChunk || type == lastChunk)
                continue;
            // These bounds keep the arithmetic below from overflowing: at most 2^41 sectors times
            // 512 is 2^50. They also cap one chunk's output at 2^20 sectors, or 512 MiB.
            if (count > maxChunkSectors || sector > (1ull << 40) || firstSector > (1ull << 40))
                unreadable(source);
            // Chunk sectors count from the table's first sector. With firstSector 64, sector 2048
            // and count 2048, the output starts at 2112 * 512 = 1081344 and ends 1048576 bytes
            // later, at 2129920.
            const std::uint64_t outOffset = (firstSector + sector) * sectorBytes;
            const std::uint64_t outBytes = count * sectorBytes;
            if (outOffset + outBytes > static_cast<std::uint64_t>(limit))
                throw BakeError::archive(source.filename().string() + " expands beyond 8 GB.");
            // Holes count here too, though they write nothing, so the file gets its full length
            // even when it ends in one.
            end = std::max(end, outOffset + outBytes);
            if (type == zeroChunk || type == freeChunk)
                continue; // a hole; the final size fills it with zeros
            // Offsets nest: the chunk's is relative to the table's, which is relative to the data
            // fork.
            const std::uint64_t from = koly->dataForkOffset + dataOffset + offset;
            // Packed data may be a little larger than what it unpacks to, hence the 1 MiB of
            // slack. The check comes before the resize, so a false length can't cause a huge
            // allocation.
            if (length > outBytes + (1 << 20) || from > size || length > size - from)
                unreadable(source);
            packed.resize(length);
            readAt(in.get(), packed.data(), packed.size(), from, source);
            // The buffer is reused and a chunk may decode to fewer bytes than its sectors hold;
            // the rest must then be zeros, not leftovers.
            plain.assign(outBytes, 0);
            if (type == rawChunk) {
                std::copy_n(packed.begin(), std::min<std::uint64_t>(length, outBytes), plain.begin());
            } else if (type == zlibChunk) {
                // Goes in as the room in plain, so data that unpacks to more than its sectors
                // makes zlib fail instead of overrunning the buffer.
                uLongf produced = static_cast<uLongf>(outBytes);
                if (uncompress(plain.data(), &produced, packed.data(), static_cast<uLong>(length)) != Z_OK)
                    unreadable(source);
            } else if (type == bzip2Chunk) {
                // bzip2 takes 32-bit sizes. The casts keep the values, as outBytes is at most 512
                // MiB and length at most 1 MiB more.
                unsigned produced = static_cast<unsigned>(outBytes);
                if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(plain.data()), &produced,
                                               reinterpret_cast<char*>(packed.data()),
                                               static_cast<unsigned>(length), 0, 0) != BZ_OK)
                    unreadable(source);
            } else {
                unreadable(source); // ADC, LZFSE, LZMA: not read here
            }
            // The earlier check bounds where a chunk ends, this one how much is written in all.
            // Chunks that land on the same sectors again and again would pass the first and are
            // stopped here.
            written += static_cast<std::int64_t>(outBytes);
            if (written > limit)
                throw BakeError::archive(source.filename().string() + " expands beyond 8 GB.");
            // Chunks needn't come in sector order and holes are skipped, so the position is set
            // before writing.
            if (::lseek(out.get(), static_cast<off_t>(outOffset), SEEK_SET) < 0)
                systemFailure("Couldn't write the file", target);
            writeAll(out.get(), plain.data(), plain.size(), target);
        }
    }
    // Extends the file over a trailing hole, which no write has reached.
    if (::ftruncate(out.get(), static_cast<off_t>(end)) != 0)
        systemFailure("Couldn't write the file", target);
}

namespace {

// Appends the low width bytes, highest first: 258 with width 4 gives 00 00 01 02.
void be(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Overwrites width bytes in place, filling from the last one back. The string must already reach
// at + width; nothing grows here.
void putBE(std::string& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
}

} // namespace

// Makes one pass over the raw image, compressing and writing up to 1 MiB at a time while the chunk
// entries and checksums collect in memory. An empty image still gets a table, holding just the
// closing entry.
void writeUDZO(const fs::path& raw, const fs::path& target, const BakeJob* job) {
    const Platform::FileDescriptor in(::open(raw.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!in.valid() || ::fstat(in.get(), &st) != 0)
        systemFailure("Couldn't read the file", raw);
    const Platform::FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid())
        systemFailure("Couldn't create the file", target);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Rounds up to whole sectors: 1000000 bytes give 1954 sectors, or 1000448 bytes, and the
    // missing 448 are padded with zeros.
    const std::uint64_t sectors = (size + sectorBytes - 1) / sectorBytes;

    std::string chunks; // 40-byte chunk entries of the one partition
    std::vector<std::uint8_t> plain(chunkSectors * sectorBytes);
    // compressBound is zlib's worst case for this input size, so data that doesn't compress still
    // fits.
    std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(plain.size())));
    std::uint64_t dataFork = 0;
    // Two running checksums: plainCRC over the padded sectors, zero chunks included, and forkCRC
    // over the compressed bytes as written.
    uLong plainCRC = crc32(0, nullptr, 0);
    uLong forkCRC = crc32(0, nullptr, 0);
    std::uint64_t chunkCount = 0;
    for (std::uint64_t sector = 0; sector < sectors; sector += chunkSectors) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        const std::uint64_t count = std::min(chunkSectors, sectors - sector);
        const std::size_t bytes = static_cast<std::size_t>(std::min(count * sectorBytes, size - sector * sectorBytes));
        // The last chunk may be short, and bytes left from the chunk before would otherwise end up
        // as its padding.
        std::fill(plain.begin(), plain.end(), 0);
        readAt(in.get(), plain.data(), bytes, sector * sectorBytes, raw);
        const std::size_t whole = static_cast<std::size_t>(count * sectorBytes);
        plainCRC = crc32(plainCRC, plain.data(), static_cast<uInt>(whole));
        const bool zero = std::all_of(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(whole),
                                      [](std::uint8_t b) { return b == 0; });
        // A chunk of zeros takes no space in the data fork: it keeps length 0, and a reader
        // recreates it from the sector count.
        std::uint64_t length = 0;
        std::uint32_t type = zeroChunk;
        if (!zero) {
            uLongf made = static_cast<uLongf>(packed.size());
            if (compress2(packed.data(), &made, plain.data(), static_cast<uLong>(whole), Z_DEFAULT_COMPRESSION) !=
                Z_OK)
                throw BakeError::archive("Couldn't create " + target.filename().string() + ".");
            type = zlibChunk;
            length = made;
            writeAll(out.get(), packed.data(), made, target);
            forkCRC = crc32(forkCRC, packed.data(), static_cast<uInt>(made));
        }
        // Same 40-byte layout as readUDIF takes apart: type at 0, sector at 8, count at 16, offset
        // at 24, length at 32. Packed lengths of 400000, 0 and 300000 give offsets 0, 400000 and
        // 400000.
        be(chunks, type, 4);
        be(chunks, 0, 4);
        be(chunks, sector, 8);
        be(chunks, count, 8);
        be(chunks, zero ? dataFork : dataFork, 8);
        be(chunks, length, 8);
        dataFork += length;
        ++chunkCount;
    }
    // The closing entry sits at the end of the disk and is counted as well: 5000 sectors make
    // chunks of 2048, 2048 and 904, so chunkCount becomes 4.
    be(chunks, lastChunk, 4);
    be(chunks, 0, 4);
    be(chunks, sectors, 8);
    be(chunks, 0, 8);
    be(chunks, dataFork, 8);
    be(chunks, 0, 8);
    ++chunkCount;

    // Field order and widths are fixed: they add up to 204 bytes, which puts the count at 0xC8 and
    // the first entry at 0xCC, where readUDIF looks for them.
    std::string mish = "mish";
    be(mish, 1, 4);
    be(mish, 0, 8);       // first sector
    be(mish, sectors, 8); // sector count
    be(mish, 0, 8);       // data offset
    be(mish, chunkSectors + 8, 4); // buffers needed
    be(mish, 0, 4);       // block descriptor
    mish += std::string(24, '\0');
    be(mish, 2, 4); // CRC32
    be(mish, 32, 4);
    // The checksum field is 128 bytes wide; the CRC32 fills the first four and the rest stays
    // zero.
    std::string checksum(128, '\0');
    putBE(checksum, 0, plainCRC, 4);
    mish += checksum;
    be(mish, chunkCount, 4);
    mish += chunks;

    Platform::PropertyList::XMLWriter plist;
    plist.beginDictionary();
    plist.key("resource-fork");
    plist.beginDictionary();
    plist.key("blkx");
    plist.beginArray();
    plist.beginDictionary();
    plist.key("Attributes");
    plist.string("0x0050");
    plist.key("CFName");
    plist.string("whole disk (Apple_ISO : 0)");
    plist.key("Data");
    plist.data(mish);
    plist.key("ID");
    plist.string("0");
    plist.key("Name");
    plist.string("whole disk (Apple_ISO : 0)");
    plist.end();
    plist.end();
    plist.end();
    plist.end();
    const std::string xml = plist.finish();
    writeAll(out.get(), xml.data(), xml.size(), target);

    // Fields not set below stay zero. That includes the data fork offset at 0x18, which fits
    // because the compressed data starts at byte 0 of the file.
    std::string koly(trailerBytes, '\0');
    koly.replace(0, 4, "koly");
    putBE(koly, 0x04, 4, 4);
    putBE(koly, 0x08, trailerBytes, 4);
    putBE(koly, 0x0C, 1, 4); // flattened
    putBE(koly, 0x20, dataFork, 8);
    putBE(koly, 0x38, 1, 4);
    putBE(koly, 0x3C, 1, 4);
    putBE(koly, 0x50, 2, 4);
    putBE(koly, 0x54, 32, 4);
    putBE(koly, 0x58, forkCRC, 4);
    // The list was written straight after the data, so its offset is the data fork's length.
    putBE(koly, 0xD8, dataFork, 8);
    putBE(koly, 0xE0, xml.size(), 8);
    // The master checksum: the CRC32 of the partitions' own checksums.
    std::string partitionSums;
    // The CRC is hashed as its four big-endian bytes, the way it stands in the block table, not as
    // a native integer.
    be(partitionSums, plainCRC, 4);
    putBE(koly, 0x160, 2, 4);
    putBE(koly, 0x164, 32, 4);
    putBE(koly, 0x168, crc32(0, reinterpret_cast<const Bytef*>(partitionSums.data()), 4), 4);
    putBE(koly, 0x1E8, 1, 4);
    putBE(koly, 0x1EC, sectors, 8);
    writeAll(out.get(), koly.data(), koly.size(), target);
}

namespace {

struct Tally {
    std::int64_t items = 0;
    std::int64_t bytes = 0;
};
// nftw hands no user pointer to its callback, so tallyEntry reaches the running count through
// this. It is per thread, so that walks on different threads don't mix their counts, and is set
// just for the length of the walk.
thread_local Tally* currentTally = nullptr;

int tallyEntry(const char*, const struct stat* st, int, FTW*) {
    ++currentTally->items;
    // st_blocks counts 512-byte units on disk, so a sparse file is measured by what it takes up,
    // not by its length.
    currentTally->bytes += static_cast<std::int64_t>(st->st_blocks) * 512;
    return 0;
}

// What 7-Zip unpacked, measured on disk: the same limits as every other unpacking.
void checkUnpacked(const fs::path& folder, const std::string& name, const Archives::Limits& limits) {
    // Goes before the count because the walk can't look inside a folder its user may not read.
    Archives::makeOwnerAccessible(folder);
    Tally tally;
    currentTally = &tally;
    ::nftw(folder.c_str(), tallyEntry, 64, FTW_PHYS);
    currentTally = nullptr;
    // The walk reports the folder itself too: three files in it make four entries, hence the 1
    // taken off.
    if (tally.items - 1 > limits.items)
        Archives::tooManyItems(name, limits.items);
    if (tally.bytes > limits.bytes)
        Archives::tooLarge(name);
}

// The image's files in a folder: ISO 9660 through the archive library, HFS+, APFS, UDF and the rest
// through 7-Zip.
void unpackImage(const fs::path& raw, const fs::path& folder, const std::string& name, const ConversionContext& context,
                 const Archives::Limits& limits, Archives::Modes& modes) {
    try {
        ArchiveConverter::extract(raw, folder, context, false, limits, &modes);
        return;
    } catch (const BakeError& error) {
        // Whether 7-Zip gets a try hangs on the wording of the error, so this phrase must stay in
        // step with the one extract() throws. Cancellation and errors worded otherwise go straight
        // to the caller.
        if (error.kind() == BakeError::Kind::cancelled || error.errorDescription().find("damaged or uses") ==
                                                                  std::string::npos)
            throw;
    }
    const fs::path sevenZip = "/usr/bin/7zz";
    if (!fs::exists(sevenZip))
        throw BakeError::archive(name + " couldn't be opened. It may be encrypted or damaged.");
    // Clears what the first attempt may have left, so that its files don't get mixed with 7-Zip's.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.indeterminate = true;
    options.timeout = 1800;
    options.stdinData = std::vector<std::uint8_t>{};
    // A dummy password: an encrypted image fails instead of waiting for one.
    const ProcessRunner::RunResult result = ProcessRunner::run(
        sevenZip, {"x", "-y", "-bd", "-pnone", "-snld", "-o" + folder.string(), "--", raw.string()}, options);
    // 7-Zip reports mere warnings with status 1, which counts as failure here as well.
    if (result.status != 0)
        throw BakeError::archive(name + " couldn't be opened. It may be encrypted or damaged.");
    checkUnpacked(folder, name, limits);
}

} // namespace

void convert(const SourceInfo& source, const fs::path& target, OutputFormat format, const ConversionContext& context,
             Archives::Limits limits) {
    const std::string name = source.url.filename().string();
    if (format != OutputFormat::dmg && format != OutputFormat::iso && format != OutputFormat::zip)
        throw BakeError::archive(std::string(format.title()) + " isn't a disk image format.");
    try {
        if (format == OutputFormat::dmg) {
            if (isUDIF(source.url))
                unreadable(source.url); // already one; a copy changes nothing
            writeUDZO(source.url, target, context.job.get());
            return;
        }
        // Stays equal to source.url unless a UDIF source gets decoded; the comparisons below use
        // that to tell the user's file from a scratch image.
        fs::path raw = source.url;
        if (isUDIF(source.url)) {
            // Named after the source, so that sentences about the image name the user's file.
            raw = context.scratch("image") / (source.url.stem().string() + ".iso");
            fs::create_directories(raw.parent_path());
            readUDIF(source.url, raw, context, limits.bytes);
        }
        if (format == OutputFormat::iso) {
            // A CD/DVD master already is the raw image.
            if (raw == source.url && Platform::lowercasedExtension(raw) != "cdr")
                unreadable(source.url); // an encrypted or unknown .dmg is no raw image
            // The user's file is copied and stays in place. The scratch image is renamed, which
            // saves a second copy but needs scratch space and target on the same file system.
            if (raw == source.url)
                fs::copy_file(raw, target);
            else
                fs::rename(raw, target);
            return;
        }
        const fs::path contents = context.scratch("contents");
        // Passed to extract() and then on to pack(); the 7-Zip route puts nothing in it.
        Archives::Modes modes;
        unpackImage(raw, contents, name, context, limits, modes);
        // Directory order is unspecified, so the names are sorted to give pack() a stable order. A
        // lone .DS_Store doesn't count as content, so such an image is reported as empty.
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(contents))
            if (entry.path().filename() != ".DS_Store")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        if (names.empty())
            throw BakeError::archive(name + " is empty.");
        ArchiveConverter::pack(contents, names, target, format, context.job.get(), &modes);
    } catch (const BakeError& error) {
        // Sentences that already open with the source's name pass unchanged; others get it put in
        // front and keep their first 140 bytes. A filesystem_error isn't caught here, so failed
        // system calls keep their own message.
        const std::string sentence = error.errorDescription();
        if (error.kind() == BakeError::Kind::cancelled || sentence.starts_with(name))
            throw;
        throw BakeError::archive(name + " couldn't be converted. " + sentence.substr(0, 140));
    }
}

} // namespace KilnhouseCore::DiskImages
