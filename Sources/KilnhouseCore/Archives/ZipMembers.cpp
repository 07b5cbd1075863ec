/*
 * Reads members of a ZIP file into memory with libarchive, under byte limits that count what is
 * inflated. One function gathers the wanted members all or nothing, one fetches a single member,
 * and one lists the names while handing chosen members to a callback. Each opens the package
 * afresh and goes through it once, front to back. The first two turn failures, exceptions
 * included, into an empty result; the walk lets exceptions out, because that is how a cancel
 * reaches its caller.
 */
#include "KilnhouseCore/Archives/ZipMembers.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"

namespace KilnhouseCore::ZipMembers {
namespace {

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
        // The bytes held never exceed the limit, so the subtraction can't wrap. With a limit of
        // 100,000, a first block of 65,536 leaves 34,464; a second may fill that exactly but not
        // pass it.
        if (static_cast<std::size_t>(got) > maxBytes - bytes.size())
            return std::nullopt;
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

// Past this many members a package is refused before its members are walked any further.
constexpr std::size_t maxMembers = 100'000;

// Owns the descriptor, which libarchive reads from but doesn't close. Callers declare it before
// the handle so that it is closed after the handle is freed. Pass it by reference: a copy would
// close the same number twice.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A package opened for one pass over its members. Opened without blocking and checked after
// opening: a named pipe would hang the read. `file` must outlive the handle.
std::unique_ptr<archive, ArchiveCloser> openPackage(const std::filesystem::path& zip, Descriptor& file) {
    file.fd = ::open(zip.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    std::unique_ptr<archive, ArchiveCloser> handle(archive_read_new());
    if (!handle)
        return nullptr;
    // ZIP is the only format enabled, so other archives libarchive could read are turned away.
    archive_read_support_format_zip(handle.get());
    if (archive_read_open_fd(handle.get(), file.fd, 65536) != ARCHIVE_OK)
        return nullptr;
    return handle;
}

} // namespace

std::optional<Members> readAll(const std::filesystem::path& zip,
                               const std::function<bool(std::string_view name)>& wanted, Budget& budget) {
    try {
        Descriptor file;
        const auto handle = openPackage(zip, file);
        if (!handle)
            return std::nullopt;
        Members members;
        archive_entry* entry = nullptr;
        // Counts skipped members too. The end is tested first, so exactly 100,000 members pass and
        // one more refuses the package.
        for (std::size_t count = 0;; ++count) {
            const int status = archive_read_next_header(handle.get(), &entry);
            if (status == ARCHIVE_EOF)
                return members;
            if ((status != ARCHIVE_OK && status != ARCHIVE_WARN) || count >= maxMembers)
                return std::nullopt;
            const char* name = archive_entry_pathname_utf8(entry);
            if (!name)
                name = archive_entry_pathname(entry);
            // Of wanted members with the same name the first is kept. The data of a skipped member
            // is passed over by the next header call.
            if (!name || !wanted(name) || members.contains(std::string_view(name)))
                continue;
            // The tighter of the two limits: 100 per member, with 200 of 250 spent, leaves 50. The
            // caller must not hand in more spent than packageBytes; from there a member adds at
            // most what is left.
            const std::size_t left = std::min(budget.memberBytes, budget.packageBytes - budget.spent);
            // A declared size is trusted only to refuse early; the count while inflating decides.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(left))
                return std::nullopt;
            std::string key = name;
            auto bytes = readData(handle.get(), left);
            if (!bytes)
                return std::nullopt;
            // Spent bytes stay counted when a later member fails, and carry over to the next call
            // with the same budget.
            budget.spent += bytes->size();
            members.emplace(std::move(key), std::move(*bytes));
        }
    } catch (...) {
        return std::nullopt;
    }
}

// Stops at the first match. A missing member, a damaged package and an oversized member all give
// the same empty result, while a member without data gives an empty string.
std::optional<std::string> read(const std::filesystem::path& zip, std::string_view member,
                                std::size_t maxBytes) {
    try {
        Descriptor file;
        const auto handle = openPackage(zip, file);
        if (!handle)
            return std::nullopt;
        archive_entry* entry = nullptr;
        for (;;) {
            const int status = archive_read_next_header(handle.get(), &entry);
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

namespace {

using Clock = std::chrono::steady_clock;

// A read error and a member over its cap both count as absent; timedOut is kept apart because it
// ends all further inflating in the walk.
enum class Outcome : std::uint8_t { read, absent, timedOut };

// Inflates the current member block by block, counting as the bytes arrive; the job is asked
// between blocks so a cancel never waits for a large member.
Outcome readBlocks(archive* handle, std::size_t maxBytes, const BakeJob* job,
                   Clock::time_point deadline, std::string& bytes) {
    char block[65536];
    for (;;) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        if (Clock::now() > deadline)
            return Outcome::timedOut;
        const la_ssize_t got = archive_read_data(handle, block, sizeof block);
        if (got < 0)
            return Outcome::absent;
        if (got == 0)
            return Outcome::read;
        if (static_cast<std::size_t>(got) > maxBytes - bytes.size())
            return Outcome::absent;
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace

std::optional<std::vector<std::string>>
walk(const std::filesystem::path& zip, const std::function<std::size_t(std::string_view name)>& cap,
     const std::function<void(std::string_view name, std::optional<std::string> bytes)>& take,
     const Walk& limits) {
    // A job cancels instead of a clock.
    const Clock::time_point deadline = limits.job ? Clock::time_point::max() : Clock::now() + limits.timeLimit;
    Descriptor file;
    const auto handle = openPackage(zip, file);
    if (!handle)
        return std::nullopt;
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;
    std::size_t nameBytes = 0;
    bool timedOut = false;
    archive_entry* entry = nullptr;
    for (;;) {
        if (limits.job && limits.job->isCancelled())
            throw BakeError::cancelled();
        const int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF)
            return names;
        if (names.size() >= maxMembers)
            return std::nullopt;
        // A package damaged part-way keeps the members before the damage.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return names.empty() ? std::nullopt : std::optional(std::move(names));
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name)
            name = archive_entry_pathname(entry);
        if (!name)
            continue;
        const std::string_view view(name);
        nameBytes += view.size() + 1;
        if (nameBytes > limits.nameBytes)
            return std::nullopt;
        names.emplace_back(view);
        // After a time-out cap is no longer asked, and the walk goes on for the names alone.
        const std::size_t most = timedOut ? 0 : cap(view);
        // The name is marked as taken last, so a folder or a member with a cap of 0 doesn't use it
        // up. Once marked, a later member of the same name isn't tried, even if this one fails.
        if (most == 0 || archive_entry_filetype(entry) != AE_IFREG || !taken.insert(names.back()).second)
            continue;
        std::string bytes;
        // Room for the declared size saves copying a large member as it grows; the count still decides.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            bytes.reserve(std::min(most, static_cast<std::size_t>(archive_entry_size(entry))));
        const Outcome outcome = readBlocks(handle.get(), most, limits.job, deadline, bytes);
        timedOut = outcome == Outcome::timedOut;
        // Failed members are handed over too, without bytes. The name points into the list, whose
        // growth may move it, so a callback that keeps the name must copy it.
        take(names.back(), outcome == Outcome::read ? std::optional(std::move(bytes)) : std::nullopt);
    }
}

} // namespace KilnhouseCore::ZipMembers
