/*
 * Pulls one named member out of a ZIP package with libarchive, walking the entries in order until
 * a name matches and then collecting its bytes under a ceiling. Failures of the archive and
 * exceptions alike end as an empty optional.
 */
#include "KilnhouseCore/Office/ZipMembers.h"

#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace KilnhouseCore::ZipMembers {
namespace {

// Lets unique_ptr free the libarchive handle on every way out of read, exceptions included.
struct ArchiveCloser {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

std::optional<std::string> readData(archive* handle, std::size_t maxBytes) {
    // Declared sizes are never trusted: the count is kept while the bytes arrive.
    std::string bytes;
    char block[65536];
    for (;;) {
        const la_ssize_t got = archive_read_data(handle, block, sizeof block);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        // bytes never exceeds maxBytes, so the subtraction can't wrap. With a limit of 10 and 8
        // bytes held, a piece of 3 is refused.
        if (static_cast<std::size_t>(got) > maxBytes - bytes.size())
            return std::nullopt;
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace

std::optional<std::string> read(const std::filesystem::path& zip, std::string_view member,
                                std::size_t maxBytes) {
    try {
        std::unique_ptr<archive, ArchiveCloser> handle(archive_read_new());
        if (!handle)
            return std::nullopt;
        archive_read_support_format_zip(handle.get());
        if (archive_read_open_filename(handle.get(), zip.c_str(), 65536) != ARCHIVE_OK)
            return std::nullopt;
        archive_entry* entry = nullptr;
        for (;;) {
            const int status = archive_read_next_header(handle.get(), &entry);
            // A warning still leaves a usable header. The end of the archive also lands here,
            // which is how an absent member gives none.
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                return std::nullopt;
            const char* name = archive_entry_pathname_utf8(entry);
            if (!name)
                name = archive_entry_pathname(entry);
            if (name && member == name)
                return readData(handle.get(), maxBytes);
        }
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace KilnhouseCore::ZipMembers
