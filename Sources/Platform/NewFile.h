#pragma once

#include <filesystem>
#include <string_view>

namespace Platform {

// A file made for one output alone: creating it fails when anything is already at the path, and a file
// not finished (a failed write, an exception on the way) is removed again. Failures throw
// std::filesystem::filesystem_error.
class NewFile {
  public:
    explicit NewFile(std::filesystem::path url);
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    void write(std::string_view bytes);
    // Keeps the file.
    void finish() { finished_ = true; }

  private:
    std::filesystem::path url_;
    int fd_;
    bool finished_ = false;
};

// The whole file at once.
void writeNewFile(const std::filesystem::path& url, std::string_view bytes);

} // namespace Platform
