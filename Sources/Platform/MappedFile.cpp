/*
 * Keeps a file's bytes either in a private read-only mapping or in a string; a non-null mapping
 * pointer tells which one is in use. Opening tries the mapping first and falls back to reading,
 * and the object that holds the mapping unmaps it.
 */
#include "Platform/MappedFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>

#include "Platform/FileSystem.h"

namespace Platform {

namespace fs = std::filesystem;

// Clearing the source's pointer leaves one object to unmap the memory.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)), size_(std::exchange(other.size_, 0)),
      owned_(std::move(other.owned_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Moving onto itself would otherwise unmap the memory and keep a pointer to it.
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

std::optional<MappedFile> MappedFile::open(const fs::path& path, std::uint64_t limit) {
    const OpenedFile opened = openRegularFile(path);
    if (opened.size > limit)
        return std::nullopt;
    MappedFile file;
    // mmap rejects a length of zero.
    if (opened.size > 0) {
        void* mapped = ::mmap(nullptr, opened.size, PROT_READ, MAP_PRIVATE, opened.descriptor.get(), 0);
        if (mapped != MAP_FAILED) {
            file.mapping_ = mapped;
            file.size_ = static_cast<std::size_t>(opened.size);
            // A mapping outlives its descriptor, so `opened` may end here.
            return file;
        }
    }
    // Files that report no size (as /proc does) or can't be mapped are read instead.
    file.owned_ = readToEnd(opened, path, limit);
    if (file.owned_.size() > limit)
        return std::nullopt;
    return file;
}

} // namespace Platform
