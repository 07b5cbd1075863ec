#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Platform {

// A file made for one output alone: creating it fails when anything is already at the path, and a file
// not finished (a failed write, an exception on the way) is removed again. Failures throw
// std::filesystem::filesystem_error.
class NewFile {
  public:
    explicit NewFile(const std::filesystem::path& path, mode_t mode = 0666);
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    void write(std::string_view bytes);
    // Keeps the file.
    void finish() { finished_ = true; }
    int descriptor() const { return fd_; }

  private:
    // As text: a copy of a path costs an allocation for each of its components.
    std::string url_;
    int fd_;
    bool finished_ = false;
};

// The whole file at once.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes);

// How file contents are copied: by the kernel (sharing blocks where the file system can, and falling
// back to reads and writes where it can't), or by reads and writes alone.
enum class CopyMethod { fastest, readWrite };

// Copies everything of the open file `from`, from its start to its end, into the open file `to` at its
// start; returns the number of bytes copied. Failures throw std::filesystem::filesystem_error naming
// `source`.
std::uint64_t copyContents(int from, int to, const std::filesystem::path& source,
                           CopyMethod method = CopyMethod::fastest);

// Copies the regular file `from` to a new file `to` with the same permissions, as NewFile makes it:
// never over anything at `to`, and never leaving a partial copy behind.
void copyNewFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 CopyMethod method = CopyMethod::fastest);

} // namespace Platform
