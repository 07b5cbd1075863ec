#include "KilnhouseCore/Archives/ArchiveConverter.h"

#include <algorithm>
#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::ArchiveConverter {
namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<struct archive, int (*)(struct archive*)>;

BakeError damaged(const fs::path& archive) {
    return BakeError::archive(archive.filename().string() + " is damaged or uses an unsupported archive format.");
}

// A member name that stays inside the folder: relative, without ".." components.
bool isContained(const fs::path& name) {
    if (name.empty() || name.is_absolute() || name.has_root_name())
        return false;
    return std::none_of(name.begin(), name.end(), [](const fs::path& part) { return part == ".."; });
}

BakeError tooLarge(const fs::path& archive) {
    return BakeError::archive(archive.filename().string() + " expands beyond 8 GB.");
}

} // namespace

void extract(const fs::path& archive, const fs::path& given, const ConversionContext& context, bool dropLinks) {
    fs::create_directories(given);
    // Members are written by absolute path (the process's working folder is shared by all threads);
    // each name is checked to stay inside first.
    const fs::path folder = fs::absolute(given).lexically_normal();
    Reader reader(archive_read_new(), archive_read_free);
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        throw damaged(archive);
    Reader writer(archive_write_disk_new(), archive_write_free);
    // Paths stay inside the folder: no "..", no writing through links, nothing replaced.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);

    std::int64_t items = 0;
    std::int64_t bytes = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            throw damaged(archive);
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        if (++items > maxItems)
            throw BakeError::archive(archive.filename().string() + " holds more than 100000 items.");
        const mode_t type = archive_entry_filetype(entry);
        const bool link = type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr;
        if (link && dropLinks)
            continue;
        if (type != AE_IFREG && type != AE_IFDIR && !link)
            continue; // devices, pipes and sockets have no place in a document
        const char* name = archive_entry_pathname(entry);
        if (!name || !isContained(name))
            continue;
        archive_entry_set_pathname(entry, (folder / name).c_str());
        if (const char* target = archive_entry_hardlink(entry)) {
            if (!isContained(target))
                continue;
            archive_entry_set_hardlink(entry, (folder / target).c_str());
        }
        if (type == AE_IFLNK) {
            // A kept symbolic link must not lead out of the folder.
            const char* target = archive_entry_symlink(entry);
            if (!target || !isContained(target))
                continue;
        }
        archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            continue; // a refused path (outside the folder, an existing name) is left out
        if (type != AE_IFREG)
            continue;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read < ARCHIVE_WARN)
                throw damaged(archive);
            bytes += static_cast<std::int64_t>(size);
            if (bytes > maxExpandedBytes)
                throw tooLarge(archive);
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                throw BakeError::archive("Could not unpack " + archive.filename().string() + ".");
        }
        archive_write_finish_entry(writer.get());
    }
    archive_write_close(writer.get());
}

} // namespace KilnhouseCore::ArchiveConverter
