/*
 * Walks a relative path one name at a time below a root folder's descriptor, so that the kernel
 * resolves no more than a single step per call. The path is first normalized as plain text, then
 * each folder is opened from the descriptor of the one before it, and the last name is opened as a
 * file and checked. Reading whole contents goes through that same walk. A reference from a page
 * has to be turned into a relative path first; that conversion leaves ".." in place, since the
 * walk is what judges it.
 */
#include "Platform/ConfinedFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "Platform/UTF8.h"

namespace Platform {

namespace {

// The path's steps with "." gone and ".." taken back; none when ".." would climb above the start.
std::optional<std::vector<std::string_view>> steps(std::string_view path) {
    std::vector<std::string_view> kept;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (step.empty() || step == ".")
            continue;
        if (step == "..") {
            // "a/../b" leaves just "b", while "a/../../b" finds the list empty at its second ".."
            // and is refused.
            if (kept.empty())
                return std::nullopt;
            // The step is taken back as text and never opened, so "gone/../b" works even when
            // "gone" doesn't exist.
            kept.pop_back();
            continue;
        }
        kept.push_back(step);
    }
    return kept;
}

// O_NOFOLLOW guards only the last component of a name, so `name` must be a single step without a
// slash.
int openAt(int folder, std::string_view name, int flags) {
    const std::string terminated(name);
    int fd;
    do
        fd = ::openat(folder, terminated.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

} // namespace

ConfinedFolder::ConfinedFolder(const std::filesystem::path& root) {
    // O_PATH is enough for a starting point of openat and doesn't need read permission on the
    // folder.
    if (!root.empty())
        root_ = FileDescriptor(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<OpenedFile> ConfinedFolder::open(std::string_view relativePath) const {
    Refusal refusal;
    return open(relativePath, refusal);
}

std::optional<OpenedFile> ConfinedFolder::open(std::string_view relativePath, Refusal& refusal) const {
    // Set first so that the early returns report it. It keeps this value on success too, so it
    // means something only when no file is returned.
    refusal = Refusal::outside;
    // A NUL would end the name early at c_str(), opening a different file from the one the path
    // spells.
    if (!root_.valid() || relativePath.empty() || relativePath.front() == '/' ||
        relativePath.find('\0') != std::string_view::npos)
        return std::nullopt;
    const auto path = steps(relativePath);
    // "." and "a/.." leave no step: they name the root itself, which is no file.
    if (!path || path->empty())
        return std::nullopt;
    // A step that fails is told apart afterwards: a link is outside, anything else missing or unreadable.
    const auto failed = [&](int folder, std::string_view name) {
        // Saved before fstatat, which may overwrite errno.
        const int error = errno;
        struct stat status {};
        // For a folder step, a link fails with ENOTDIR just as a plain file does, so the error
        // alone can't tell the two apart.
        if (::fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode))
            refusal = Refusal::outside;
        else if (error == ENOENT || error == ENOTDIR)
            refusal = Refusal::missing;
        else
            refusal = Refusal::unreadable;
        return std::nullopt;
    };
    // Each folder on the way is opened from the one before it, so a link (or a folder swapped for
    // one meanwhile) stops the walk instead of leading out.
    FileDescriptor folder;
    // Stops before the last step: for "a/b/c" it opens "a" and "b", and "c" is opened below for
    // reading.
    for (std::size_t i = 0; i + 1 < path->size(); ++i) {
        const int parent = folder.valid() ? folder.get() : root_.get();
        FileDescriptor next(openAt(parent, (*path)[i], O_PATH | O_DIRECTORY));
        if (!next.valid())
            return failed(parent, (*path)[i]);
        folder = std::move(next);
    }
    const int parent = folder.valid() ? folder.get() : root_.get();
    OpenedFile file;
    file.descriptor = FileDescriptor(openAt(parent, path->back(), O_RDONLY | O_NONBLOCK));
    if (!file.descriptor.valid())
        return failed(parent, path->back());
    struct stat status {};
    // Asks the descriptor rather than the name, so the answer is about the very file that was
    // opened.
    if (::fstat(file.descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        refusal = Refusal::unreadable;
        return std::nullopt;
    }
    file.size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

std::optional<std::string> ConfinedFolder::bytes(std::string_view relativePath, std::size_t limit) const {
    const auto file = open(relativePath);
    if (!file || file->size > limit)
        return std::nullopt;
    try {
        std::string bytes = readToEnd(*file, std::string(relativePath), limit);
        // The reported size may be stale or zero. readToEnd returns up to one byte past the limit,
        // and that extra byte is what shows here that the file is too large.
        if (bytes.size() > limit)
            return std::nullopt;
        return bytes;
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> ConfinedFolder::pathOfReference(std::string_view reference) {
    // As a browser reads an address: surrounding blanks ignored, tabs and line breaks inside dropped,
    // a backslash taken for a slash.
    std::string cleaned;
    for (const char c : reference)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c == '\\' ? '/' : c;
    const std::size_t first = cleaned.find_first_not_of(" \f");
    const std::size_t last = cleaned.find_last_not_of(" \f");
    if (first == std::string::npos)
        return std::nullopt;
    std::string_view text = std::string_view(cleaned).substr(first, last - first + 1);
    // Cut before decoding, so that an escaped mark stays in the name: "a%3Fb.png" gives "a?b.png",
    // while "a.png?x=1" gives "a.png".
    text = text.substr(0, text.find_first_of("?#"));
    std::size_t letters = 0;
    while (letters < text.size() && isSchemeCharacter(text[letters]))
        ++letters;
    // Only a colon right after a run of scheme characters makes a scheme: "file:x" is refused, but
    // in "./a:b" the slash ends the run first and the path passes.
    if (letters > 0 && letters < text.size() && text[letters] == ':')
        return std::nullopt;
    // Empty here means the reference was only a query or fragment, such as "#top".
    if (text.empty() || text.front() == '/')
        return std::nullopt;
    auto path = percentDecoded(text);
    // Tested again because "%2Fetc" shows its leading slash only once decoded.
    if (!path || path->empty() || path->front() == '/')
        return std::nullopt;
    return path;
}

} // namespace Platform
