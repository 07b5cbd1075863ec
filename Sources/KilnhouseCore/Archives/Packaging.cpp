/*
 * Writes a list of named texts as one new ZIP file with libarchive. The file is created first and
 * its descriptor lent to the writer; the entries follow in order, and closing the writer puts the
 * ZIP directory at the end. Once the file exists, success and failure both close the descriptor,
 * and a failure or a cancel also removes the file.
 */
#include "KilnhouseCore/Archives/Packaging.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"

namespace KilnhouseCore::Packaging {

namespace {

struct WriterFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// Marks a libarchive failure inside zip; it is caught there and becomes the sentence the caller
// sees, while other exceptions pass through after the cleanup.
struct Failed {};

// Warnings are let through: libarchive's statuses fall with severity, so only those below
// ARCHIVE_WARN throw.
void check(int status) {
    if (status < ARCHIVE_WARN)
        throw Failed{};
}

} // namespace

void zip(const std::vector<Entry>& entries, const std::filesystem::path& file, const BakeJob* job) {
    // O_EXCL makes an existing file fail here, before any cleanup that unlinks, so a file this
    // call didn't create is left alone.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw BakeError::document("Couldn't create " + file.filename().string() + ".");
    bool finished = false;
    try {
        std::unique_ptr<archive, WriterFree> writer(archive_write_new());
        if (!writer)
            throw Failed{};
        check(archive_write_set_format_zip(writer.get()));
        check(archive_write_zip_set_compression_deflate(writer.get()));
        // The strongest deflate, as zip -9 makes; a libarchive without the option keeps its default.
        archive_write_set_format_option(writer.get(), "zip", "compression-level", "9");
        check(archive_write_set_format_option(writer.get(), "zip", "hdrcharset", "UTF-8"));
        check(archive_write_set_bytes_in_last_block(writer.get(), 1));
        check(archive_write_open_fd(writer.get(), fd));
        const std::time_t now = std::time(nullptr);
        for (const auto& [path, contents] : entries) {
            if (job && job->isCancelled())
                throw BakeError::cancelled();
            std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
            archive_entry_set_pathname_utf8(entry.get(), path.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_mtime(entry.get(), now, 0);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
            check(archive_write_header(writer.get(), entry.get()));
            if (!contents.empty() && archive_write_data(writer.get(), contents.data(), contents.size()) < 0)
                throw Failed{};
            check(archive_write_finish_entry(writer.get()));
        }
        // Closed by hand because the directory is written here and a failure must count; the
        // deleter ignores its status.
        check(archive_write_close(writer.get()));
        finished = true;
    } catch (const Failed&) {
    } catch (...) {
        ::close(fd);
        ::unlink(file.c_str());
        throw;
    }
    ::close(fd);
    if (!finished) {
        ::unlink(file.c_str());
        throw BakeError::document("Couldn't create " + file.filename().string() + ".");
    }
}

} // namespace KilnhouseCore::Packaging
