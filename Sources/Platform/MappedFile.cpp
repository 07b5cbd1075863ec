#include "Platform/MappedFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>

#include "Platform/FileDescriptor.h"

namespace Platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& url, int error) {
    throw fs::filesystem_error(what, url, std::error_code(error, std::generic_category()));
}

// Files that report no size (as /proc does) or can't be mapped: read until their end, at most one
// byte past the limit. False when they turn out larger than the limit.
bool readWhole(int fd, const fs::path& url, std::uint64_t limit, std::string& bytes) {
    std::size_t filled = 0;
    bytes.resize(64 * 1024);
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit)
                return false;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Couldn't read the file", url, errno);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit)
        return false;
    bytes.resize(filled);
    return true;
}

} // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), size_(std::exchange(other.size_, 0)),
      owned_(std::move(other.owned_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (mapping_)
            ::munmap(mapping_, size_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        size_ = std::exchange(other.size_, 0);
        owned_ = std::move(other.owned_);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (mapping_)
        ::munmap(mapping_, size_);
}

std::optional<MappedFile> MappedFile::open(const fs::path& url, std::uint64_t limit) {
    const FileDescriptor fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        fail("Couldn't open the file", url, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail("Couldn't read the file", url, errno);
    if (!S_ISREG(status.st_mode))
        fail("Couldn't read the file", url, EINVAL);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > limit)
        return std::nullopt;
    MappedFile file;
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapped != MAP_FAILED) {
            file.mapping_ = mapped;
            file.size_ = static_cast<std::size_t>(size);
            return file;
        }
    }
    if (!readWhole(fd.get(), url, limit, file.owned_))
        return std::nullopt;
    return file;
}

} // namespace Platform
