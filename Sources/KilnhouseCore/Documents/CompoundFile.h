#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/MappedFile.h"

// Compound File Binary containers (the storage format of Outlook messages): storages and streams in
// fixed-size sectors chained through an allocation table. Read only. Every structural fault fails
// with BakeError::document "This Outlook message is damaged.".
namespace KilnhouseCore {

class CompoundFile {
  public:
    struct Entry {
        std::string name;
        std::uint8_t type = 0; // 1 storage, 2 stream, 5 root, 0 unallocated
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        std::uint32_t child = 0;
        std::uint32_t start = 0;
        std::uint32_t size = 0; // the low half of the 64-bit field
    };

    static constexpr std::uint32_t maxStreamBytes = 67'108'863;

    // Parses the header, allocation tables and directory of the whole file.
    explicit CompoundFile(std::string bytes);
    explicit CompoundFile(Platform::MappedFile file);
    // Entries and streams are read from the bytes in place.
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    std::uint32_t sectorSize() const { return sectorSize_; }
    std::uint32_t cutoff() const { return cutoff_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // The bytes of a stream entry: `size` of them when its chain is long enough, fewer otherwise.
    std::string stream(const Entry& entry) const;
    // The same bytes viewed in place when they lie in consecutive sectors of the file, as writers lay
    // out large streams; none when they must be gathered. The view points into owner().
    std::optional<std::string_view> streamInPlace(const Entry& entry) const;
    const std::shared_ptr<const Platform::MappedFile>& owner() const { return file_; }
    // Directory indexes of the child tree of the storage at `index`, each once; empty outside the
    // directory.
    std::vector<std::size_t> children(std::size_t index) const;

    // UTF-16 little-endian code units as UTF-8, unpaired surrogates replaced; an odd last byte is
    // ignored. Names and Outlook string properties are stored this way.
    static std::string utf16Text(std::string_view bytes);

  private:
    // The sectors of a regular chain in order, until `size` bytes are covered when a size is given.
    // A sector met twice or outside the file makes the file damaged.
    std::vector<std::uint64_t> sectorOffsets(std::uint32_t start, std::optional<std::uint64_t> size) const;
    std::string chain(std::uint32_t start, std::optional<std::uint64_t> size) const;

    std::shared_ptr<const Platform::MappedFile> file_;
    std::string_view data_;
    std::uint32_t sectorSize_ = 512;
    std::uint32_t cutoff_ = 0;
    std::uint64_t sectorCount_ = 0; // whole sectors after the header slot
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> miniFat_;
    std::vector<Entry> entries_;
    std::string miniStream_;
};

} // namespace KilnhouseCore
