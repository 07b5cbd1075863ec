/*
 * Feeds XML from an opened file or from memory to a Mapper's callbacks, with namespace prefixes
 * taken off element names. XMLInput::file opens and measures the file, and Mapper::parse picks the
 * source and wraps the callbacks that are set.
 */
#include "KilnhouseCore/Documents/OtherTextDocuments.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileSystem.h"

// The XML event adapter the document readers share, and their input.
namespace KilnhouseCore::MoreDocuments {

XMLInput XMLInput::file(const std::filesystem::path& path) {
    Platform::OpenedFile file = Platform::openRegularFile(path);
    // The size is checked on opening, before any XML is read.
    if (file.size > maxXMLFileBytes)
        throw BakeError::document(path.filename().string() + " is too large to convert.");
    return XMLInput(std::move(file.descriptor), path);
}

bool Mapper::parse(const XMLInput& document, std::size_t maxBytes) const {
    Platform::XMLEvents::Handlers handlers;
    if (onStart)
        handlers.onStart = [this](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
            onStart(local(name), attributes);
        };
    if (onEnd)
        handlers.onEnd = [this](std::string_view name) { onEnd(local(name)); };
    if (onText)
        handlers.onText = onText;
    handlers.includeCDATA = true;
    // Without a valid descriptor the input is the bytes held in memory.
    if (!document.file_.valid())
        return Platform::XMLEvents::parse(document.bytes_, handlers, maxBytes);
    const int fd = document.file_.get();
    const auto read = [fd, &document](char* buffer, std::size_t capacity) -> std::size_t {
        // A read interrupted by a signal is tried again. Zero bytes mean the end of the file, and
        // other errors leave as an exception naming the file.
        for (;;) {
            const ssize_t got = ::read(fd, buffer, capacity);
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                throw std::filesystem::filesystem_error("The file couldn't be read", document.url_,
                                                        std::error_code(errno, std::generic_category()));
        }
    };
    return Platform::XMLEvents::parse(read, handlers, maxBytes);
}

std::string_view Mapper::local(std::string_view name) {
    std::string_view rest = name;
    // "w:p" gives "p" and "a:b:" gives "b"; a name made only of colons is returned whole.
    while (!rest.empty() && rest.back() == ':')
        rest.remove_suffix(1);
    if (rest.empty())
        return name;
    const auto colon = rest.rfind(':');
    return colon == std::string_view::npos ? rest : rest.substr(colon + 1);
}

} // namespace KilnhouseCore::MoreDocuments
