#include "Platform/NewFile.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Platform {

namespace {

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& url) {
    throw std::filesystem::filesystem_error(what, url, std::error_code(errno, std::generic_category()));
}

} // namespace

NewFile::NewFile(std::filesystem::path url)
    : url_(std::move(url)), fd_(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) {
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

void writeNewFile(const std::filesystem::path& url, std::string_view bytes) {
    NewFile file(url);
    file.write(bytes);
    file.finish();
}

} // namespace Platform
