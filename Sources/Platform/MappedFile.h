#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// A file's bytes for readers that take a large file whole: mapped read only, so that nothing is
// copied or zero-filled before parsing. A file the system won't map is read into memory instead.
class MappedFile {
  public:
    // Bytes already in memory, kept as they are.
    explicit MappedFile(std::string bytes) : owned_(std::move(bytes)) {}
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // The regular file at `path`, opened without blocking on a named pipe; none when it is larger
    // than `limit` bytes. Failures to open, a file that isn't regular and read errors throw
    // std::filesystem::filesystem_error.
    static std::optional<MappedFile> open(const std::filesystem::path& path, std::uint64_t limit);

    std::string_view bytes() const {
        return mapping_ ? std::string_view(static_cast<const char*>(mapping_), size_) : std::string_view(owned_);
    }

  private:
    MappedFile() = default;

    void* mapping_ = nullptr;
    std::size_t size_ = 0;
    std::string owned_;
};

} // namespace Platform
