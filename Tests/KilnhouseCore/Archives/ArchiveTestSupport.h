#pragma once

// What the archive tests share: a conversion context in a test's folder, the sentence a failure shows,
// and members written by the archive library into an archive being made.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "TestSupport.h"

namespace ArchiveTestSupport {

using Members = std::vector<std::pair<std::string, std::string>>;
using Writer = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// A context with a fresh job whose work folder is "work" in the folder.
inline KilnhouseCore::ConversionContext contextIn(const TestSupport::TemporaryFolder& folder) {
    KilnhouseCore::ConversionContext context;
    context.job = std::make_shared<KilnhouseCore::BakeJob>();
    context.work = folder / "work";
    std::filesystem::create_directories(context.work);
    return context;
}

// The sentence the work fails with, or "(no error)".
inline std::string sentence(const std::function<void()>& work) {
    return TestSupport::sentenceOf<KilnhouseCore::BakeError>(work);
}

// Adds the members, in order, as regular files with the permissions.
inline void writeMembers(struct archive* writer, const Members& members, int permissions) {
    for (const auto& [name, bytes] : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, permissions);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, bytes.data(), bytes.size());
        archive_entry_free(entry);
    }
}

} // namespace ArchiveTestSupport
