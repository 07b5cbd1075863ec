#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/FileDescriptor.h"

namespace Platform {

// The resource values the engine asks of a file, read without following a final symbolic link.
struct ResourceValues {
    bool isRegularFile = false;
    bool isDirectory = false;
    bool isSymbolicLink = false;
    // A folder that the desktop treats as one document (Pages, Numbers and Keynote documents).
    bool isPackage = false;
    std::optional<std::uint64_t> fileSize; // regular files only
    // Identity of the file on its volume; changes when the file is replaced.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Throws std::filesystem::filesystem_error when the values can't be read (missing file, no access).
ResourceValues resourceValues(const std::filesystem::path& path);

// The path itself when something exists there, else its nearest existing ancestor (at worst "/"
// or the first component of a relative path).
std::filesystem::path nearestExistingAncestor(const std::filesystem::path& path);

// Bytes available to an unprivileged writer on the volume holding the nearest existing ancestor
// of path; none when the volume doesn't tell.
std::optional<std::int64_t> availableCapacityForImportantUsage(const std::filesystem::path& path);

// Whether a folder with this name is a document package on this desktop.
bool isPackageExtension(const std::filesystem::path& path);

// The whole of a regular file, or none past `limit` or when it can't be read. Opened without
// blocking, so a named pipe is refused rather than waited on.
std::optional<std::string> regularFileBytes(const std::filesystem::path& path, std::size_t limit);

// A file from outside opened for reading, and the size the system reports for it.
struct OpenedFile {
    FileDescriptor descriptor;
    std::uint64_t size = 0;
};

// Opens a regular file without blocking, so a named pipe put in its place is refused rather than
// waited on; with `followLinks` off a symbolic link fails with ELOOP. Anything that isn't a regular
// file fails with EINVAL. Failures throw std::filesystem::filesystem_error carrying the error.
OpenedFile openRegularFile(const std::filesystem::path& path, bool followLinks = true);

// The rest of an open file, read to its end but never more than one byte past `limit`: a size the
// system reported may be stale by now, so it only sizes the first read. Read errors throw
// std::filesystem::filesystem_error.
std::string readToEnd(const OpenedFile& file, const std::filesystem::path& path, std::uint64_t limit);

// A new, empty folder of our own under the system's temporary folder, removed with whatever it holds
// when this ends: the working folder for an outside program, so that nothing it resolves against
// its working folder finds a file. Throws std::filesystem::filesystem_error when none can be made.
class EmptyFolder {
  public:
    EmptyFolder();
    ~EmptyFolder();
    EmptyFolder(const EmptyFolder&) = delete;
    EmptyFolder& operator=(const EmptyFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace Platform
