#include "Platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Platform/FileDescriptor.h"
#include "Platform/Text.h"

namespace fs = std::filesystem;

namespace Platform {

bool isPackageExtension(const fs::path& path) {
    // "Deck.key/" as a shell completes it names the same folder.
    const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
    const std::string ext = asciiLowercased(name.extension().string());
    return ext == ".pages" || ext == ".numbers" || ext == ".key" || ext == ".keynote";
}

ResourceValues resourceValues(const fs::path& path) {
    struct stat st {};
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
    while (!fs::exists(fs::symlink_status(candidate, ec))) {
        fs::path parent = candidate.parent_path();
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
    const auto blockSize = static_cast<std::int64_t>(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    if (blockSize <= 0)
        return std::nullopt;
    return static_cast<std::int64_t>(sv.f_bavail) * blockSize;
}

std::optional<std::string> regularFileBytes(const fs::path& url, std::size_t limit) {
    const int fd = ::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace Platform
