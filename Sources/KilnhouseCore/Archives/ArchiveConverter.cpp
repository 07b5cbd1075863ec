/*
 * Unpacks archives, installer packages, font and sound banks and compressed streams into a folder,
 * and packs folders into zip, 7z or tar archives. extract picks a route from the first 512 bytes
 * and the extension; an ordinary archive is read once to judge its listing against the limits and
 * again to write it. convert joins extract and pack through a scratch folder, and the permissions
 * recorded on the way out reach Packer through Archives::Modes. The listing, unpacking and packing
 * passes each hold a UTF8Names for their whole length, because the library converts names by the
 * thread's locale.
 */
#include "KilnhouseCore/Archives/ArchiveConverter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <locale.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include "KilnhouseCore/Archives/Banks.h"
#include "KilnhouseCore/Archives/CompressedStreams.h"
#include "KilnhouseCore/Archives/GameAndWebArchives.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/CodePages.h"
#include "Platform/FileDescriptor.h"
#include "Platform/FileNames.h"
#include "Platform/FileSystem.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::ArchiveConverter {
namespace {

namespace fs = std::filesystem;
using Archives::ExtractionFolder;
using Archives::Limits;

using Handle = std::unique_ptr<struct archive, int (*)(struct archive*)>;

constexpr std::size_t maxErrorCharacters = 160;
// 1 MiB (1048576 bytes), used both as the library's read block and as the size of Packer's copy
// buffer.
constexpr std::size_t blockBytes = 1 << 20;
// A Unity asset's "pathname" file holds one relative path.
constexpr std::size_t maxPathnameFileBytes = 65536;

// The text belongs to the handle, so it is copied here and must be fetched before the handle is
// freed. The library returns null when it has recorded no error, which gets a sentence of its own.
std::string libraryError(struct archive* handle) {
    const char* text = archive_error_string(handle);
    std::string message = text ? text : "The archive library gave no reason.";
    if (message.size() > maxErrorCharacters)
        message.resize(maxErrorCharacters);
    return message;
}

// The archive library converts names through the thread's locale, and under "C" it drops UTF-8 names
// it can't represent. Under C.UTF-8 a name arrives, and is written, as the bytes the archive holds.
class UTF8Names {
  public:
    // The locale object is made once per process and shared by later instances; it is never freed,
    // since a thread may still be using it. If the system has no C.UTF-8, previous_ stays null and
    // the thread's locale is left alone.
    UTF8Names() {
        static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
        if (utf8)
            previous_ = ::uselocale(utf8);
    }
    // Restores what uselocale returned, which may be the marker for the global locale. Instances
    // must end on the thread that made them, in reverse order when nested, as uselocale acts on
    // the calling thread.
    ~UTF8Names() {
        if (previous_)
            ::uselocale(previous_);
    }
    // A copy would restore the previous locale a second time, perhaps in the middle of another
    // pass.
    UTF8Names(const UTF8Names&) = delete;
    UTF8Names& operator=(const UTF8Names&) = delete;

  private:
    locale_t previous_ = nullptr;
};

// An entry's name as the archive holds it. ZIP names without the UTF-8 flag are in the DOS code page
// (437) by the format's rules; one that happens to be valid UTF-8 was written by a UTF-8 system.
std::string entryPath(struct archive* reader, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string path = raw ? raw : "";
    // The mask removes the variant bits, so each flavour of ZIP compares equal to the base format.
    // A name holding the single byte 0x81 between ASCII letters isn't valid UTF-8 and is read as
    // code page 437, where that byte is "ü"; a plain ASCII name is valid UTF-8 and stays as it is.
    if ((archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP && !Platform::isValidUTF8(path))
        path = Platform::fromCodePage(path, 437);
    return path;
}

// Used when a source can't be opened or its listing can't be read; failures in the unpacking pass
// give the library's own reason instead.
BakeError damaged(const std::string& name) {
    return BakeError::archive(name + " is damaged or uses an unsupported archive format.");
}

// Read formats are named one by one: never mtree (it names local files), raw or warc, so that a
// compressed stream that isn't an archive fails the probe and reaches the stream decoder.
Handle openReader(const fs::path& source) {
    Handle reader(archive_read_new(), archive_read_free);
    struct archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_lzip(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_ar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_lha(a);
    // A null handle tells the caller that opening failed. The half-made reader is freed on return
    // and its error text goes with it, so callers must test the handle before they use it and word
    // the failure themselves.
    if (archive_read_open_filename(a, source.c_str(), blockBytes) != ARCHIVE_OK)
        return {nullptr, archive_read_free};
    return reader;
}

// Whether the archive library reads the source as an archive (the first entry's header).
bool readsAsArchive(const fs::path& source) {
    Handle reader = openReader(source);
    archive_entry* entry = nullptr;
    // An end of archive or a warning on the first header counts as "no" here, which is stricter
    // than the passes below that accept warnings.
    return reader && archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK;
}

// The listing pass: the early refusal from the entries and their declared sizes, before anything is
// written. The data is skipped, not decoded, where the format allows.
void checkListing(const fs::path& source, const std::string& name, const Limits& limits, const BakeJob* job) {
    const UTF8Names locale;
    Handle reader = openReader(source);
    if (!reader)
        throw damaged(name);
    std::int64_t items = 0;
    std::int64_t declared = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // The library's status codes fall as things get worse, with success at 0 and a warning
        // below it. Comparing with ARCHIVE_WARN therefore stops on failed and fatal results and
        // lets warnings through.
        if (status < ARCHIVE_WARN)
            throw damaged(name);
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        // Counted before the comparison, so a limit of 3 accepts three entries and refuses at the
        // fourth header, without reading the rest of a huge listing.
        if (++items > limits.items)
            Archives::tooManyItems(name, limits.items);
        if (archive_entry_size_is_set(entry)) {
            const std::int64_t size = std::max<std::int64_t>(archive_entry_size(entry), 0);
            // The sum can't overflow and sticks once it is over the limit. With a limit of 100 and
            // 70 declared, a size of 40 exceeds the remaining 30 and gives 101; the next entry
            // then compares with -1, so even a size of 0 keeps it at 101. Negative sizes were
            // raised to 0 above, which this depends on.
            declared = size > limits.bytes - declared ? limits.bytes + 1 : declared + size;
        }
    }
    if (declared > limits.bytes)
        Archives::tooLarge(name);
}

// Second pass over the source: writes each entry through `folder`, in the archive's order. Callers
// run checkListing first, but declared sizes may be absent or untrue, so the folder is given the
// limits too and not just the listing. With dropLinks set, hard and symbolic links are left out
// without an error.
void unpackEntries(const fs::path& source, ExtractionFolder& folder, bool dropLinks) {
    const std::string& name = folder.name();
    const UTF8Names locale;
    Handle reader = openReader(source);
    if (!reader)
        throw damaged(name);
    archive_entry* entry = nullptr;
    // A folder's time is set once everything inside it is made, which would change it again.
    std::vector<std::pair<std::string, timespec>> folderTimes;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            throw BakeError::archive(name + " couldn't be unpacked. " + libraryError(reader.get()));
        folder.checkCancelled();
        const std::string path = entryPath(reader.get(), entry);
        const unsigned perm = archive_entry_perm(entry);
        const mode_t type = archive_entry_filetype(entry);
        // Stays empty when the archive records no time, so that a missing time isn't applied as
        // 1970.
        const std::optional<timespec> modified =
            archive_entry_mtime_is_set(entry)
                ? std::optional(timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)})
                : std::nullopt;
        // Tested before the file type, because a hard link entry can carry the type of a regular
        // file and would otherwise be created as a separate file.
        if (const char* target = archive_entry_hardlink(entry)) {
            if (!dropLinks)
                folder.makeHardLink(path, target);
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!dropLinks && target) {
                folder.makeSymlink(path, target);
                if (modified)
                    folder.setTime(path, *modified);
            }
            continue;
        }
        if (type == AE_IFDIR) {
            folder.makeFolder(path, perm);
            if (modified)
                folderTimes.emplace_back(path, *modified);
            continue;
        }
        if (type != AE_IFREG)
            continue; // devices, pipes and sockets have no place among a user's files
        ExtractionFolder::File file = folder.create(path, perm);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // The end of the last block, which is where the next one belongs if the file has no holes.
        // Sparse entries skip ranges: after a block of 4096 bytes at offset 0, one at offset
        // 1048576 doesn't match position 4096 and goes through writeAt.
        la_int64_t position = 0;
        while (true) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_WARN)
                throw BakeError::archive(name + " couldn't be unpacked. " + libraryError(reader.get()));
            const std::span bytes(static_cast<const std::uint8_t*>(block), size);
            if (offset != position)
                file.writeAt(bytes, offset);
            else
                file.write(bytes);
            position = offset + static_cast<la_int64_t>(size);
        }
        // A sparse file's trailing hole; its size was among the declared sizes judged before.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > position)
            file.setSize(archive_entry_size(entry));
        // Comes after the data, since writing to a file changes its modification time.
        if (modified)
            folder.setTime(path, *modified);
    }
    for (const auto& [path, modified] : folderTimes)
        folder.setTime(path, modified);
}

// Lines of a Unity "pathname" file: any of the Unicode line breaks ends one.
std::string firstLine(const std::string& text) {
    // Skips empty lines and returns the first one with text, without its line break.
    // "Assets/a.png", a line break and "00" gives "Assets/a.png"; empty text gives an empty
    // string, which the caller takes as no path.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && Platform::lineBreakCharacterLength(text, end) == 0)
            ++end;
        if (end > i)
            return text.substr(i, end - i);
        i = end + 1;
    }
    return {};
}

// Whether every folder on the way to the target below the root is a real folder (or missing).
bool passesNoLink(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path at = root;
    // Stops before the last part: for Assets/Art/a.png it looks at Assets and Assets/Art. The
    // first missing folder ends the walk, as nothing can exist below it. symlink_status is used
    // because status would follow a link and report the folder behind it.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec || status.type() == fs::file_type::not_found)
            return true;
        if (status.type() != fs::file_type::directory)
            return false;
    }
    std::error_code ec;
    // The last part may be missing, a file or a folder, but not a link. back() needs a non-empty
    // list, which restoreUnityPaths tests before it calls.
    return fs::symlink_status(root / parts.back(), ec).type() != fs::file_type::symlink;
}

// Unity packages hold one folder per asset, named by its identifier; the asset moves to the path its
// "pathname" file names. A path that climbs out, is absolute or passes a link stays where it is.
void restoreUnityPaths(const fs::path& root) {
    std::error_code ec;
    // The list is complete before anything moves, because the loop below adds folders to the root
    // and removes others, and a running directory iterator may or may not show such changes.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(it->path());
    for (const fs::path& child : children) {
        // Links are not followed, here or for the "pathname" file, so a link in the package can't
        // stand in for an asset's folder or its path file.
        if (fs::symlink_status(child, ec).type() != fs::file_type::directory)
            continue;
        const fs::path pathnameFile = child / "pathname";
        if (fs::symlink_status(pathnameFile, ec).type() != fs::file_type::regular)
            continue;
        const std::optional<std::string> text = Platform::regularFileBytes(pathnameFile, maxPathnameFileBytes);
        if (!text)
            continue;
        const std::string line = firstLine(*text);
        if (line.empty() || line.front() == '/')
            continue;
        std::vector<std::string> parts;
        bool climbs = false;
        // Splits at slashes and drops empty and "." parts: "Assets//Art/./a.png" gives Assets, Art
        // and a.png. The last part has no slash after it, so the search is set to the end of the
        // line, which moves start past size() and ends the loop.
        for (std::size_t start = 0; start <= line.size();) {
            std::size_t slash = line.find('/', start);
            if (slash == std::string::npos)
                slash = line.size();
            const std::string part = line.substr(start, slash - start);
            start = slash + 1;
            if (part == "..")
                climbs = true;
            if (!part.empty() && part != ".")
                parts.push_back(part);
        }
        // The order matters: passesNoLink needs at least one part, and the tests before it ensure
        // that.
        if (climbs || parts.empty() || !passesNoLink(root, parts))
            continue;
        fs::path target = root;
        for (const std::string& part : parts)
            target /= part;
        if (target == child)
            continue;
        const fs::path asset = child / "asset";
        // An asset folder without an "asset" file describes a folder in the project, so the else
        // branch creates the target path itself as a folder.
        if (fs::symlink_status(asset, ec).type() != fs::file_type::not_found) {
            fs::create_directories(target.parent_path());
            if (fs::symlink_status(target, ec).type() == fs::file_type::not_found)
                fs::rename(asset, target);
        } else {
            fs::create_directories(target);
        }
        fs::remove_all(child, ec);
    }
}

// A pbzx payload (newer installer packages): "pbzx", the chunk size, then chunks of an 8-byte
// decoded size, an 8-byte stored size and the data, xz-compressed when stored smaller than decoded.
// The decoded chunks are one cpio archive, written to `target` within the byte limit.
void decodePBZX(const fs::path& source, const fs::path& target, const std::string& name, std::int64_t limit) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    const auto damaged = [&name] { return BakeError::archive(name + " couldn't be unpacked. A payload is damaged."); };
    // Reads a big-endian number, most significant byte first: 00 00 00 00 01 00 00 00 gives
    // 16777216. False means that fewer than 8 bytes were left.
    const auto u64 = [&](std::uint64_t& value) {
        unsigned char bytes[8];
        if (!in.read(reinterpret_cast<char*>(bytes), 8))
            return false;
        value = 0;
        for (const unsigned char b : bytes)
            value = value << 8 | b;
        return true;
    };
    char magic[4];
    std::uint64_t chunkSize = 0;
    // The chunk size is read just to move past it; each chunk carries its own sizes, and those
    // drive the loop.
    if (!in.read(magic, 4) || std::string_view(magic, 4) != "pbzx" || !u64(chunkSize))
        throw damaged();
    std::int64_t total = 0;
    std::uint64_t decoded = 0;
    std::uint64_t stored = 0;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> plain;
    while (u64(decoded)) {
        // Both sizes come from the file and set the sizes of buffers, so they are held to 64 MiB
        // (67108864 bytes) before any resize. The bound also keeps the casts to signed types below
        // in range.
        if (!u64(stored) || stored > (64u << 20) || decoded > (64u << 20))
            throw damaged();
        packed.resize(stored);
        if (!in.read(reinterpret_cast<char*>(packed.data()), static_cast<std::streamsize>(stored)))
            throw damaged();
        // Counts the size the chunk claims, before decoding. The output buffer has just that size,
        // so the bytes written can't exceed the total judged here.
        total += static_cast<std::int64_t>(decoded);
        if (total > limit)
            Archives::tooLarge(name);
        if (stored == decoded) {
            out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(stored));
            continue;
        }
        plain.resize(decoded);
        // The decoder may use up to 256 MiB; a chunk that asks for more fails and is reported as
        // damaged.
        std::uint64_t memory = 256u << 20;
        std::size_t inAt = 0;
        std::size_t outAt = 0;
        if (lzma_stream_buffer_decode(&memory, 0, nullptr, packed.data(), &inAt, packed.size(), plain.data(), &outAt,
                                      plain.size()) != LZMA_OK)
            throw damaged();
        // Writes outAt bytes, the amount really decoded, which may be less than the chunk claimed.
        out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(outAt));
    }
    if (!out)
        throw fs::filesystem_error("Couldn't write the file", target, std::make_error_code(std::errc::io_error));
}

// An installer package: a xar archive whose Payload and Scripts (cpio, gzip- or bzip2-compressed)
// each become a folder of that name.
void expandPackage(const fs::path& source, ExtractionFolder& folder, const ConversionContext& context,
                   bool dropLinks, const Limits& limits) {
    // The outer xar is listed and unpacked like any archive; the packed parts inside it are still
    // plain files after this.
    checkListing(source, folder.name(), limits, context.job.get());
    unpackEntries(source, folder, dropLinks);
    // Collected before the loop, which replaces these files with folders of the same name and
    // fills them; a walk still under way could descend into them.
    std::vector<fs::path> parts;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if ((name == "Payload" || name == "Scripts") && it->symlink_status().type() == fs::file_type::regular)
            parts.push_back(it->path());
    }
    for (const fs::path& part : parts) {
        fs::path packed = context.scratch("payload");
        // Moves the packed file out of the way, because the folder that takes its contents gets
        // the same path.
        fs::rename(part, packed);
        if (ByteSignatures::startsWith(SourceInspector::header(packed, 4), "pbzx")) {
            const fs::path cpio = context.scratch("payload.cpio");
            decodePBZX(packed, cpio, folder.name(), limits.bytes - folder.writtenBytes());
            // From here on a pbzx part is treated like the others: the library sees a cpio archive
            // in either case.
            packed = cpio;
        }
        const std::string relative = fs::relative(part, folder.path()).generic_string();
        folder.makeFolder(relative);
        // Each part counts against what remains of the package's own budget.
        const Limits left{limits.items - folder.items(), limits.bytes - folder.writtenBytes()};
        ExtractionFolder inner(part, folder.name(), left, context.job.get());
        checkListing(packed, folder.name(), left, context.job.get());
        unpackEntries(packed, inner, dropLinks);
        folder.countBytes(inner.writtenBytes());
        // The inner folder records permissions by paths relative to itself; they are handed over
        // together with the part's path within the package, for the caller that reads
        // folder.modes().
        folder.adoptModes(inner, relative);
        for (std::int64_t i = 0; i < inner.items(); ++i)
            folder.countItem();
    }
}

// Writes each face as a file numbered from 1 with at least two digits. With the stem "Face", the
// third face is "Face 03.otf" if its data starts with "OTTO", the mark of CFF outlines, and "Face
// 03.ttf" otherwise.
void writeFaces(const fs::path& source, ExtractionFolder& folder) {
    const std::vector<std::vector<std::uint8_t>> faces = Banks::dfontFaces(source);
    const std::string stem = BakeEngine::baseStem(source);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const bool cff = ByteSignatures::startsWith(faces[i], "OTTO");
        char number[24];
        std::snprintf(number, sizeof number, " %02zu.", i + 1);
        folder.write(stem + number + (cff ? "otf" : "ttf"), faces[i]);
    }
}

// Decodes into scratch first, because what the stream holds shows only in the decoded bytes: a web
// archive is extracted, a tar goes back through extract, and anything else is itself the result.
// `modes` is filled on the tar route alone.
void decompressStream(const fs::path& source, CompressedStreams::Kind kind, const fs::path& destination,
                      const ConversionContext& context, bool dropLinks, const Limits& limits, Archives::Modes* modes) {
    const fs::path scratch = context.scratch("stream");
    fs::create_directories(scratch);
    // The file gets its final name inside a scratch folder of its own, since that name is used for
    // the result and in messages.
    const fs::path decompressed = scratch / CompressedStreams::innerName(source);
    CompressedStreams::decompress(source, kind, decompressed, limits.bytes, context.job.get());
    const std::vector<std::uint8_t> head = SourceInspector::header(decompressed, 512);
    if (GameAndWebArchives::isWARC(head)) {
        ExtractionFolder folder(destination, decompressed.filename().string(), limits, context.job.get());
        GameAndWebArchives::extractWARC(decompressed, folder);
        return;
    }
    // The tar mark lies at offset 257 and takes 5 bytes, up to 261; shorter files can't hold it.
    if (head.size() >= 263 && ByteSignatures::hasAt(head, 257, "ustar")) {
        extract(decompressed, destination, context, dropLinks, limits, modes);
        return;
    }
    fs::create_directories(destination);
    fs::rename(decompressed, destination / decompressed.filename());
}

} // namespace

// Sends the source down the first route that fits. The special formats are recognised by their
// content, some with the extension's help, and come before the general reader. `modes` may be
// null, and routes that record no permissions leave it untouched.
void extract(const fs::path& source, const fs::path& destination, const ConversionContext& context, bool dropLinks,
             Limits limits, Archives::Modes* modes) {
    const std::string name = source.filename().string();
    const std::string ext = Platform::lowercasedExtension(source);
    const std::vector<std::uint8_t> head = SourceInspector::header(source, 512);
    const BakeJob* job = context.job.get();

    if (CompressedStreams::isAppleArchive(head))
        CompressedStreams::extractAppleArchive(source);
    if (Banks::isSoundFont(head)) {
        ExtractionFolder folder(destination, name, limits, job);
        Banks::soundFontSamples(source, folder);
        return;
    }
    if (Banks::isDFont(head, ext)) {
        ExtractionFolder folder(destination, name, limits, job);
        writeFaces(source, folder);
        return;
    }
    if (GameAndWebArchives::isWAD(head, ext)) {
        ExtractionFolder folder(destination, name, limits, job);
        GameAndWebArchives::extractWAD(source, folder);
        return;
    }
    if (GameAndWebArchives::isWARC(head)) {
        ExtractionFolder folder(destination, name, limits, job);
        GameAndWebArchives::extractWARC(source, folder);
        return;
    }
    if ((ext == "pkg" || ext == "mpkg") && ByteSignatures::startsWith(head, "xar!")) {
        std::error_code ignored;
        // Whatever the destination already holds is deleted on this route, so a caller must not
        // pass a folder with contents to keep.
        fs::remove_all(destination, ignored);
        ExtractionFolder folder(destination, name, limits, job);
        expandPackage(source, folder, context, dropLinks, limits);
        if (modes)
            *modes = folder.modes();
        return;
    }
    // A .tar.gz is a compressed stream too, but the library reads through its compression, so it
    // stays on the general route. The probe opens the file and therefore runs only when a stream
    // kind was recognised.
    if (const auto kind = CompressedStreams::kind(head, ext); kind && !readsAsArchive(source)) {
        decompressStream(source, *kind, destination, context, dropLinks, limits, modes);
        return;
    }

    // Comes before the ExtractionFolder is made, so an archive refused for its listing leaves
    // nothing behind.
    checkListing(source, name, limits, job);
    ExtractionFolder folder(destination, name, limits, job);
    unpackEntries(source, folder, dropLinks);
    if (modes)
        *modes = folder.modes();
    if (ext == "unitypackage")
        restoreUnityPaths(destination);
}

namespace {

// Ties an output format to the library calls that set it up. A null filter means that no
// compression is wrapped around the whole archive, as with zip, 7z and plain tar.
struct Format {
    OutputFormat::Case format;
    int (*set)(struct archive*);
    int (*filter)(struct archive*);
};

// Tars are pax archives whose entries have plain ustar headers, with an extended header only for
// what ustar can't hold (a long or non-ASCII name, a size of 8 GiB or more, a time before 1970 or
// after 2038, a name that isn't UTF-8): as bsdtar writes them, without 1 kB more for every entry. A
// time's fraction of a second is kept only in an entry that has an extended header anyway.
const Format* formatFor(OutputFormat format) {
    static const Format formats[] = {
        {OutputFormat::zip, archive_write_set_format_zip, nullptr},
        {OutputFormat::sevenZip, archive_write_set_format_7zip, nullptr},
        {OutputFormat::tar, archive_write_set_format_pax_restricted, nullptr},
        {OutputFormat::tgz, archive_write_set_format_pax_restricted, archive_write_add_filter_gzip},
        {OutputFormat::txz, archive_write_set_format_pax_restricted, archive_write_add_filter_xz},
        {OutputFormat::tbz, archive_write_set_format_pax_restricted, archive_write_add_filter_bzip2},
    };
    for (const Format& entry : formats)
        if (format == entry.format)
            return &entry;
    // Null means that the format isn't an archive format; pack and convert turn it into an error
    // before they touch any file.
    return nullptr;
}

// Carries a reason from Packer or check up to pack, which adds the target's name and throws a
// BakeError. It must not leave pack, as callers don't know the type.
struct CreateFailure {
    std::string reason;
};

// Throws for results worse than a warning, and must be called while the writer still holds the
// error text.
void check(struct archive* writer, int status) {
    if (status < ARCHIVE_WARN)
        throw CreateFailure{libraryError(writer)};
}

// Writes files and folders below root_ to an open writer. Writer, modes and job are borrowed and
// must outlive the Packer. One entry and one buffer serve the whole recursion, which works because
// a folder's header is written before its children reuse the entry.
class Packer {
  public:
    Packer(struct archive* writer, const fs::path& root, bool storesBytes, const Archives::Modes* modes,
           const BakeJob* job)
        : writer_(writer), root_(root), storesBytes_(storesBytes), modes_(modes), job_(job), buffer_(blockBytes),
          entry_(archive_entry_new(), archive_entry_free) {}

    // The entry and, for a folder, everything below it in name order; links are stored, not followed.
    void add(const std::string& relative) {
        if (job_ && job_->isCancelled())
            throw BakeError::cancelled();
        const fs::path path = root_ / relative;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
            throw CreateFailure{Platform::pathForSentence(relative) + " can't be read."};
        // Clears what the previous entry left, such as a link target or a size, which would
        // otherwise appear in this header.
        archive_entry_clear(entry_.get());
        archive_entry_copy_pathname(entry_.get(), stored(relative).c_str());
        // Keeps the nine permission bits, so a mode of 0104755 gives 0755. A permission recorded
        // during extraction takes precedence over the one on disk.
        unsigned perm = st.st_mode & 0777;
        if (modes_)
            if (const auto recorded = modes_->find(relative); recorded != modes_->end())
                perm = recorded->second;
        archive_entry_set_perm(entry_.get(), perm);
        archive_entry_set_mtime(entry_.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            // readlink adds no terminating zero and returns the length, so the string is cut to
            // it: a 10-byte target gets an 11-byte buffer and ends at 10.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
            target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
            archive_entry_set_filetype(entry_.get(), AE_IFLNK);
            archive_entry_copy_symlink(entry_.get(), stored(target).c_str());
            check(writer_, archive_write_header(writer_, entry_.get()));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            archive_entry_set_filetype(entry_.get(), AE_IFDIR);
            check(writer_, archive_write_header(writer_, entry_.get()));
            // Names are gathered and sorted first, which makes the order independent of the file
            // system and closes the directory before the recursion opens others.
            std::vector<std::string> children;
            std::error_code ec;
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
                children.push_back(it->path().filename().string());
            std::sort(children.begin(), children.end());
            for (const std::string& child : children)
                add(relative + "/" + child);
            return;
        }
        if (!S_ISREG(st.st_mode))
            return;
        archive_entry_set_filetype(entry_.get(), AE_IFREG);
        // The header states the size ahead of the data, so it has to be set before
        // archive_write_header.
        archive_entry_set_size(entry_.get(), st.st_size);
        check(writer_, archive_write_header(writer_, entry_.get()));
        // O_NOFOLLOW makes the open fail if the path has become a link since lstat.
        const Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid())
            throw CreateFailure{Platform::pathForSentence(relative) + " can't be read."};
        std::int64_t left = st.st_size;
        while (left > 0) {
            const ssize_t got = ::read(file.get(), buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR)
                continue;
            // A read of 0 while bytes are still owed means the file got shorter after lstat. The
            // header already promises the old size, so packing stops.
            if (got <= 0)
                throw CreateFailure{Platform::pathForSentence(relative) + " can't be read."};
            if (archive_write_data(writer_, buffer_.data(), static_cast<std::size_t>(got)) < 0)
                throw CreateFailure{libraryError(writer_)};
            left -= got;
        }
        check(writer_, archive_write_finish_entry(writer_));
    }

  private:
    // Names stay as the source had them: tar keeps the bytes (pax marks a name that isn't UTF-8 as
    // binary); zip and 7z hold Unicode, so such a name is read as Latin-1 there.
    std::string stored(const std::string& name) const { return storesBytes_ ? name : Platform::nameAsUTF8(name); }

    struct archive* writer_;
    fs::path root_;
    bool storesBytes_;
    const Archives::Modes* modes_;
    const BakeJob* job_;
    std::vector<char> buffer_;
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry_;
};

} // namespace

// Packs the named entries of `folder`, in the order given, into `target`. The writer lives inside
// the try block, so it is freed and its file closed before a handler removes the partial target.
// Cancellation passes through the last handler unchanged.
void pack(const fs::path& folder, const std::vector<std::string>& names, const fs::path& target, OutputFormat format,
          const BakeJob* job, const Archives::Modes* modes) {
    const Format* chosen = formatFor(format);
    if (!chosen)
        throw BakeError::archive(std::string(format.title()) + " isn't an archive format.");
    try {
        const UTF8Names locale;
        Handle writer(archive_write_new(), archive_write_free);
        check(writer.get(), chosen->set(writer.get()));
        if (chosen->filter)
            check(writer.get(), chosen->filter(writer.get()));
        if (format == OutputFormat::zip)
            check(writer.get(), archive_write_set_format_option(writer.get(), "zip", "hdrcharset", "UTF-8"));
        check(writer.get(), archive_write_open_filename(writer.get(), target.c_str()));
        const bool storesBytes = format != OutputFormat::zip && format != OutputFormat::sevenZip;
        Packer packer(writer.get(), folder, storesBytes, modes, job);
        for (const std::string& name : names)
            packer.add(name);
        // Closing writes the end of the archive, for a zip its central directory, and can fail on
        // a full disk. Without this explicit call the free would close it and the error would be
        // lost.
        check(writer.get(), archive_write_close(writer.get()));
    } catch (const CreateFailure& failure) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw BakeError::archive("Couldn't create " + target.filename().string() + ". " + failure.reason);
    } catch (...) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
}

void convert(const SourceInfo& source, const fs::path& target, OutputFormat format, const ConversionContext& context,
             Limits limits) {
    // Checked here as well as in pack, so that a wrong format is refused before the work of
    // extracting.
    if (!formatFor(format))
        throw BakeError::archive(std::string(format.title()) + " isn't an archive format.");
    const fs::path contents = context.scratch("contents");
    Archives::Modes modes;
    extract(source.url, contents, context, false, limits, &modes);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(contents)) {
        std::string name = entry.path().filename().string();
        if (name != ".DS_Store")
            names.push_back(std::move(name));
    }
    // Byte order of UTF-8 is the order of the characters' scalar values.
    std::sort(names.begin(), names.end());
    // A source whose top level holds nothing but .DS_Store counts as empty too.
    if (names.empty())
        throw BakeError::archive(source.url.filename().string() + " is empty.");
    // Extraction counts as the first half of the progress.
    if (context.job)
        context.job->report(0.5);
    pack(contents, names, target, format, context.job.get(), &modes);
}

} // namespace KilnhouseCore::ArchiveConverter
