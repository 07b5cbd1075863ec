#include "KilnhouseCore/Images/DrawingInput.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileDescriptor.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::DrawingInput {

namespace fs = std::filesystem;

std::string bytes(const fs::path& path, std::size_t count) {
    // Non-blocking, so that a named pipe in a file's place can't hold the reader forever.
    const Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        throw fs::filesystem_error("Couldn't open the file", path,
                                   std::error_code(errno, std::generic_category()));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw fs::filesystem_error("Couldn't read the file", path,
                                   std::error_code(errno, std::generic_category()));
    if (!S_ISREG(status.st_mode))
        throw fs::filesystem_error("Couldn't read the file", path,
                                   std::make_error_code(std::errc::invalid_argument));
    std::string data;
    // Sized by what the file says it holds, so a large drawing is read without regrowing.
    if (status.st_size > 0)
        data.reserve(std::min(count, static_cast<std::size_t>(status.st_size) + 1));
    char chunk[65536];
    while (data.size() < count) {
        const std::size_t asked = std::min(sizeof chunk, count - data.size());
        const ssize_t got = ::read(file.get(), chunk, asked);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw fs::filesystem_error("Couldn't read the file", path,
                                       std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        data.append(chunk, static_cast<std::size_t>(got));
    }
    return data;
}

std::string text(const fs::path& path) {
    // One byte past the limit tells a longer file.
    std::string data = bytes(path, maxTextBytes + 1);
    if (data.size() > maxTextBytes || !Platform::isValidUTF8(data) || data.find('\0') != std::string::npos)
        throw BakeError::document("Drawings must be UTF-8 text smaller than 32 MB.");
    return data;
}

} // namespace KilnhouseCore::DrawingInput
