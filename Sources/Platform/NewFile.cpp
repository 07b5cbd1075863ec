#include "Platform/NewFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Platform/FileDescriptor.h"

namespace fs = std::filesystem;

namespace Platform {

namespace {

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int code = errno) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// The kernel's copy is refused between some file systems (EXDEV), by file systems and kernels without
// it (EOPNOTSUPP, ENOSYS, EINVAL), and by sandboxes that filter the call (EPERM); reads and writes
// then do the work, and report any real failure themselves.
bool kernelCopyUnavailable(int code) {
    return code == EXDEV || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL || code == EPERM;
}

// Large enough for any file in one call; the kernel copies less at a time and we loop.
constexpr std::size_t kernelChunk = std::size_t{1} << 30;
constexpr std::size_t largestBlock = std::size_t{1} << 18;

void readWrite(int from, int to, off_t& offset, std::uint64_t sizeHint, const fs::path& source) {
    // Sized to the file, so a small file doesn't pay for a large block it never fills.
    const std::uint64_t left = sizeHint > static_cast<std::uint64_t>(offset) ? sizeHint - offset : 0;
    const std::size_t blockSize =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(left + 1, 4096, largestBlock));
    const auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    for (;;) {
        const ssize_t got = ::pread(from, block.get(), blockSize, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwErrno("Couldn't read the file", source);
        if (got == 0)
            return;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::pwrite(to, block.get() + written, static_cast<std::size_t>(got - written),
                                         offset + written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                throwErrno("Couldn't write the copy", source);
            written += put;
        }
        offset += got;
    }
}

// The size is what the file reported when it was opened; the copy runs to the end whatever it is now.
std::uint64_t copySized(int from, int to, off_t reportedSize, const fs::path& source, CopyMethod method) {
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(reportedSize, 0));
    off_t offset = 0;
    while (method == CopyMethod::fastest) {
        loff_t in = offset;
        loff_t out = offset;
        const ssize_t got = ::copy_file_range(from, &in, to, &out, kernelChunk, 0);
        if (got > 0) {
            offset += got;
            continue;
        }
        if (got == 0) {
            // The end as the file's size tells it; short of that (or for files that report no size,
            // as some kernel files do), reads decide.
            if (offset > 0 && static_cast<std::uint64_t>(offset) >= size)
                return static_cast<std::uint64_t>(offset);
            break;
        }
        if (errno == EINTR)
            continue;
        if (!kernelCopyUnavailable(errno))
            throwErrno("Couldn't copy the file", source);
        break;
    }
    readWrite(from, to, offset, size, source);
    return static_cast<std::uint64_t>(offset);
}

} // namespace

NewFile::NewFile(const fs::path& path, mode_t mode)
    : url_(path.native()), fd_(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)) {
    if (fd_ < 0)
        throwErrno("Can't create the file", url_);
}

NewFile::~NewFile() {
    ::close(fd_);
    if (!finished_)
        ::unlink(url_.c_str());
}

void NewFile::write(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Can't write the file", url_);
        }
        done += static_cast<std::size_t>(put);
    }
}

void writeNewFile(const fs::path& path, std::string_view bytes) {
    NewFile file(path);
    file.write(bytes);
    file.finish();
}

std::uint64_t copyContents(int from, int to, const fs::path& source, CopyMethod method) {
    struct stat st {};
    if (::fstat(from, &st) != 0)
        throwErrno("Couldn't read the file", source);
    return copySized(from, to, st.st_size, source, method);
}

void copyNewFile(const fs::path& from, const fs::path& to, CopyMethod method) {
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open; it is refused below.
    const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.valid())
        throwErrno("Couldn't open the file", from);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        throwErrno("Couldn't read the file", from);
    if (!S_ISREG(st.st_mode))
        throwErrno("Couldn't copy the file", from, EINVAL);
    NewFile copy(to, 0600);
    // The copy's permissions are the original's, whatever the process's file-creation mask.
    if (::fchmod(copy.descriptor(), st.st_mode & 0777) != 0)
        throwErrno("Couldn't copy the file", to);
    copySized(in.get(), copy.descriptor(), st.st_size, from, method);
    copy.finish();
}

} // namespace Platform
