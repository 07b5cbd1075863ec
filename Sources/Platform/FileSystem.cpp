/*
 * Wraps POSIX file calls, reporting errno through filesystem_error or an empty result. Reading has
 * two stages: a file is opened and checked through its descriptor, then read to a bounded length.
 * Whoever reads must compare the length with the limit afterwards, because too long a file comes
 * back one byte over instead of failing. The other parts read attributes, measure free space and
 * keep a temporary folder for an object's lifetime.
 */
#include "Platform/FileSystem.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Platform/Text.h"

namespace fs = std::filesystem;

namespace Platform {

bool isPackageExtension(const fs::path& path) {
    // "Deck.key/" as a shell completes it names the same folder.
    const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
    // Lowercased so that "Deck.KEY" counts too. A folder named just ".key" has no extension to
    // std::filesystem and isn't a package.
    const std::string ext = asciiLowercased(name.extension().string());
    return ext == ".pages" || ext == ".numbers" || ext == ".key" || ext == ".keynote";
}

ResourceValues resourceValues(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is neither a directory nor a package
    // here.
    if (::lstat(path.c_str(), &st) != 0) {
        const std::error_code error(errno, std::generic_category()); // before anything can overwrite errno
        throw fs::filesystem_error("Couldn't read the file's attributes", path, error);
    }
    ResourceValues values;
    values.isSymbolicLink = S_ISLNK(st.st_mode);
    values.isRegularFile = S_ISREG(st.st_mode);
    values.isDirectory = S_ISDIR(st.st_mode);
    values.isPackage = values.isDirectory && isPackageExtension(path);
    if (values.isRegularFile)
        values.fileSize = static_cast<std::uint64_t>(st.st_size);
    values.device = static_cast<std::uint64_t>(st.st_dev);
    values.inode = static_cast<std::uint64_t>(st.st_ino);
    return values;
}

fs::path nearestExistingAncestor(const fs::path& path) {
    fs::path candidate = path.lexically_normal();
    std::error_code ec;
    // A dangling link counts as existing, since the status is the link's own. A path whose status
    // can't be read is climbed past like a missing one.
    while (!fs::exists(fs::symlink_status(candidate, ec))) {
        fs::path parent = candidate.parent_path();
        // The parent of "/" is "/" again and that of "out" is empty; either ends the climb.
        if (parent.empty() || parent == candidate)
            break;
        candidate = parent;
    }
    return candidate;
}

std::optional<std::int64_t> availableCapacityForImportantUsage(const fs::path& path) {
    struct statvfs sv {};
    if (::statvfs(nearestExistingAncestor(path).c_str(), &sv) != 0)
        return std::nullopt;
    // f_bavail counts units of f_frsize, with f_bsize standing in when that is zero: 1000 free
    // units of 4096 bytes make 4096000.
    const auto blockSize = static_cast<std::int64_t>(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    if (blockSize <= 0)
        return std::nullopt;
    return static_cast<std::int64_t>(sv.f_bavail) * blockSize;
}

std::optional<std::string> regularFileBytes(const fs::path& path, std::size_t limit) {
    try {
        const OpenedFile file = openRegularFile(path);
        if (file.size > limit)
            return std::nullopt;
        std::string bytes = readToEnd(file, path, limit);
        // A file that reports size 0 passes the first check whatever it holds, so the length
        // actually read decides.
        if (bytes.size() > limit)
            return std::nullopt;
        return bytes;
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

OpenedFile openRegularFile(const fs::path& path, bool followLinks) {
    OpenedFile file;
    file.descriptor = FileDescriptor(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
    if (!file.descriptor.valid())
        throw fs::filesystem_error("Couldn't open the file", path,
                                   std::error_code(errno, std::generic_category()));
    struct stat status {};
    if (::fstat(file.descriptor.get(), &status) != 0)
        throw fs::filesystem_error("Couldn't read the file", path,
                                   std::error_code(errno, std::generic_category()));
    // Checked after opening and on the descriptor, so replacing the file at this path meanwhile
    // can't change the answer.
    if (!S_ISREG(status.st_mode))
        throw fs::filesystem_error("Couldn't read the file", path,
                                   std::make_error_code(std::errc::invalid_argument));
    file.size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

// Reads from the descriptor's current offset and moves it, so a second call on the same file
// continues where the first ended.
std::string readToEnd(const OpenedFile& file, const fs::path& path, std::uint64_t limit) {
    // Files that report no size (as /proc does) start with a modest buffer.
    const std::uint64_t first = file.size > 0 ? file.size + 1 : 64 * 1024;
    std::string bytes(static_cast<std::size_t>(std::min(limit + 1, first)), '\0');
    std::size_t filled = 0;
    for (;;) {
        // A read into a full buffer would ask for zero bytes and return 0, which looks like the
        // end of the file.
        if (filled == bytes.size()) {
            if (bytes.size() > limit)
                break;
            // Doubles but stops at limit + 1: with a limit of 100000, a buffer of 65536 grows to
            // 100001, and filling that ends the loop.
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
        }
        const ssize_t got = ::read(file.descriptor.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw fs::filesystem_error("Couldn't read the file", path,
                                       std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

EmptyFolder::EmptyFolder() {
    std::string pattern = (fs::temp_directory_path() / "calyxa-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so afterwards `pattern` is the
    // folder's real path.
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("Couldn't make a folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    path_ = pattern;
}

EmptyFolder::~EmptyFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // folder then stays behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

} // namespace Platform
