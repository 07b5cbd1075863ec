/*
 * Loads a whole regular file into a string under a size limit. The file is opened first and then
 * examined through its descriptor, so the type and size checks concern the very file that is read.
 */
#include "KilnhouseCore/Models/ModelFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Platform/FileDescriptor.h"

namespace KilnhouseCore::ModelFiles {

namespace {
// Takes the error code as an argument, so callers pass errno on before building the exception can
// change it.
[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error("Couldn't read the file", path,
                                            std::error_code(error, std::generic_category()));
}
} // namespace

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit, bool followLinks) {
    // Non-blocking open: a named pipe must not stall the open itself.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    Platform::FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd.valid())
        fail(path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail(path, errno);
    // EISDIR lets callers tell a folder from the other kinds refused, which get EINVAL.
    if (!S_ISREG(info.st_mode))
        fail(path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    // Checked before the resize, so an oversized file costs no memory.
    if (std::uint64_t(info.st_size) > limit)
        return std::nullopt;
    std::string bytes;
    bytes.resize(std::size_t(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail(path, errno);
        // The file shrank after fstat; the resize below cuts the unread tail.
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    bytes.resize(done);
    // A file that grew while being read is read to the size it had, plus what fits the limit.
    char extra[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), extra, sizeof extra);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (bytes.size() + std::size_t(got) > limit)
            return std::nullopt;
        bytes.append(extra, std::size_t(got));
    }
    return bytes;
}

} // namespace KilnhouseCore::ModelFiles
