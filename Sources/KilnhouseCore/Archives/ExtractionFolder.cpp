/*
 * Writes archive entries below one folder and refuses paths that would lead out of it. An entry's
 * path goes through clean() and then parentOf(), which opens its folders one by one from the root
 * descriptor; the file, folder or link is then made relative to the descriptor that returns. Item
 * and byte counts add up across entries and throw once a limit is passed. Where the bits an
 * archive asks for differ from those set on disk, modes_ keeps the wanted ones.
 * makeOwnerAccessible() works apart from this, on a tree that already exists.
 */
#include "KilnhouseCore/Archives/ExtractionFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <ftw.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "Platform/FileNames.h"

namespace KilnhouseCore::Archives {
namespace {

namespace fs = std::filesystem;

// Takes the reason from errno, so nothing that may change it can come between the failed call and
// this one.
[[noreturn]] void systemFailure(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// One component below a folder, never through a link. openat2 also refuses escapes by itself; where
// the kernel lacks it, a single name opened with O_NOFOLLOW is just as safe.
int openBeneath(int folder, const std::string& part, int flags) {
    // Must start zeroed: openat2 rejects unknown bits, and a mode given without O_CREAT.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, folder, part.c_str(), &how, sizeof how);
    // ENOSYS alone leads to the fallback; other errors go back with errno set for parentOf to
    // interpret.
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return ::openat(folder, part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

} // namespace

void tooManyItems(const std::string& name, std::int64_t limit) {
    throw BakeError::archive(name + " holds more than " + std::to_string(limit) + " items.");
}

void tooLarge(const std::string& name) { throw BakeError::archive(name + " expands beyond 8 GB."); }

// Opens the root once. Later calls work relative to root_, so they keep to this folder even if its
// path is renamed meanwhile. The folder may already exist.
ExtractionFolder::ExtractionFolder(const fs::path& folder, std::string name, Limits limits, const BakeJob* job)
    : folder_(folder), name_(std::move(name)), limits_(limits), job_(job) {
    fs::create_directories(folder_);
    root_ = Platform::FileDescriptor(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.valid())
        systemFailure("Couldn't open the folder", folder_);
}

void ExtractionFolder::refuse(std::string_view entry, std::string_view reason) const {
    throw BakeError::archive(name_ + " couldn't be unpacked. The entry \"" + Platform::pathForSentence(entry) +
                             "\" " + std::string(reason));
}

// Joins the useful parts of the path: "/docs/./a.txt" gives "docs/a.txt", so an absolute path
// becomes relative. ".." is refused rather than resolved, even in "a/../b". The result has no
// empty parts and no slash at either end, which parentOf and the keys of files_ and modes_ rely
// on.
std::string ExtractionFolder::clean(std::string_view relative) const {
    std::string cleaned;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            refuse(relative, "points outside the folder.");
        // System calls take C strings and would cut the name at the zero byte, using a different
        // name from the one checked.
        if (part.find('\0') != std::string_view::npos)
            refuse(relative, "has an invalid name.");
        if (!cleaned.empty())
            cleaned += '/';
        cleaned += part;
    }
    if (cleaned.empty())
        refuse(relative, "has no name.");
    return cleaned;
}

// Puts the last name into leaf and returns a descriptor of its folder, making missing folders on
// the way: "a/b/c.txt" opens a, then b, and leaves "c.txt". The descriptor still belongs to root_
// or lastParentFd_, so don't close it, and don't use it after the next call, which may replace the
// cached one.
int ExtractionFolder::parentOf(const std::string& cleaned, std::string& leaf) {
    const std::size_t slash = cleaned.rfind('/');
    leaf = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : cleaned.substr(0, slash);
    if (parent.empty())
        return root_.get();
    // Neighbouring entries often share a folder, so the last one stays open and the walk is
    // skipped.
    if (lastParentFd_.valid() && parent == lastParent_)
        return lastParentFd_.get();
    // A duplicate, because current gives up its descriptor at the next step and root_ must stay
    // open.
    Platform::FileDescriptor current(::dup(root_.get()));
    std::size_t start = 0;
    while (start < parent.size()) {
        std::size_t end = parent.find('/', start);
        if (end == std::string::npos)
            end = parent.size();
        const std::string part = parent.substr(start, end - start);
        start = end + 1;
        int fd = openBeneath(current.get(), part, O_RDONLY | O_DIRECTORY);
        if (fd < 0 && errno == ENOENT) {
            countItem();
            // EEXIST is let through for a folder that appeared in the meantime; the open below
            // decides whether it really is one.
            if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                systemFailure("Couldn't create the folder", folder_ / parent);
            fd = openBeneath(current.get(), part, O_RDONLY | O_DIRECTORY);
        }
        if (fd < 0) {
            // ELOOP comes from a link, ENOTDIR from something that is no folder, EXDEV from
            // openat2 when a step would leave the folder.
            if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV)
                refuse(cleaned, "would be written through a link or a file.");
            systemFailure("Couldn't open the folder", folder_ / parent);
        }
        current = Platform::FileDescriptor(fd);
    }
    lastParent_ = parent;
    lastParentFd_ = std::move(current);
    return lastParentFd_.get();
}

// A later entry with the same path replaces an earlier file, but not a folder or link, and counts
// as another item. The returned File points back to this object, which must outlive it.
ExtractionFolder::File ExtractionFolder::create(std::string_view relative, unsigned mode) {
    checkCancelled();
    const std::string cleaned = clean(relative);
    countItem();
    std::string leaf;
    const int parent = parentOf(cleaned, leaf);
    // No owner, setuid, setgid or sticky bits; the owner may always read and write.
    const mode_t perm = static_cast<mode_t>((mode & 0755) | 0600);
    int fd = ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    // The old file is unlinked rather than truncated, so that other hard links to it keep their
    // content.
    if (fd < 0 && errno == EEXIST) {
        struct stat st{};
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            refuse(relative, S_ISLNK(st.st_mode) ? "would be written through a link." : "names a folder.");
        ::unlinkat(parent, leaf.c_str(), 0);
        fd = ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    }
    if (fd < 0)
        systemFailure("Couldn't create the file", folder_ / cleaned);
    ::fchmod(fd, perm); // the umask must not take the owner's rights
    // Hard links may refer to the names in this set and to no others.
    files_.insert(cleaned);
    recordMode(cleaned, mode, perm);
    return File(*this, Platform::FileDescriptor(fd));
}

void ExtractionFolder::write(std::string_view relative, std::span<const std::uint8_t> bytes) {
    create(relative).write(bytes);
}

// The folder itself ("." or "/", as ISO images, some tars and cpio archives list it).
bool ExtractionFolder::namesItself(std::string_view relative) {
    // True for "", "." and "//", but false for "..", which is left for clean() to refuse.
    return relative.find_first_not_of("./") == std::string_view::npos && relative.find("..") == std::string_view::npos;
}

void ExtractionFolder::makeFolder(std::string_view relative, unsigned mode) {
    checkCancelled();
    if (namesItself(relative))
        return;
    const std::string cleaned = clean(relative);
    std::string leaf;
    const int parent = parentOf(cleaned, leaf);
    // Owner rights are added so that later entries can go inside: 0555 becomes 0755 here, and
    // recordMode keeps the 0555.
    const auto perm = static_cast<mode_t>((mode & 0755) | 0700);
    if (::mkdirat(parent, leaf.c_str(), perm) == 0) {
        // Counted after mkdirat succeeded, so a folder that parentOf has already made and counted
        // isn't counted twice.
        countItem();
        ::fchmodat(parent, leaf.c_str(), perm, 0); // the umask must not take the owner's rights
        recordMode(cleaned, mode, perm);
        return;
    }
    if (errno != EEXIST)
        systemFailure("Couldn't create the folder", folder_ / cleaned);
    struct stat st{};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        refuse(relative, "names a folder where a file or link already is.");
    // Listed after something inside it made it: the listing's permissions hold.
    ::fchmodat(parent, leaf.c_str(), perm, 0);
    recordMode(cleaned, mode, perm);
}

// Notes the archive's bits where they differ from those on disk: a file with 0444 is made as 0644
// and noted, one with 0644 needs no note.
void ExtractionFolder::recordMode(const std::string& cleaned, unsigned wanted, unsigned made) {
    // Set-user-ID, set-group-ID and sticky bits are never kept.
    wanted &= 0777;
    // The erase matters when a path is listed twice: the second entry must clear what the first
    // one noted.
    if (wanted != (made & 0777))
        modes_[cleaned] = wanted;
    else
        modes_.erase(cleaned);
}

// Writing into a file or folder changes its time again, so call this after its contents are done.
// The access time is left alone, a link gets its own time set rather than its target's, and a
// failure to set it is ignored.
void ExtractionFolder::setTime(std::string_view relative, const timespec& modified) {
    if (namesItself(relative))
        return;
    const std::string cleaned = clean(relative);
    std::string leaf;
    const int parent = parentOf(cleaned, leaf);
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ::utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The inner paths start at their own root, so "bin/run" under the prefix "src" becomes
// "src/bin/run". The prefix needs the form clean() gives, without a slash at the end, or the keys
// won't match.
void ExtractionFolder::adoptModes(const ExtractionFolder& inner, const std::string& prefix) {
    for (const auto& [path, mode] : inner.modes_)
        modes_[prefix + "/" + path] = mode;
}

// Stores the target text as given, wherever it points; parentOf refuses to walk through the link
// later. Unlike create(), this replaces nothing.
void ExtractionFolder::makeSymlink(std::string_view relative, const std::string& target) {
    checkCancelled();
    const std::string cleaned = clean(relative);
    countItem();
    std::string leaf;
    const int parent = parentOf(cleaned, leaf);
    if (::symlinkat(target.c_str(), parent, leaf.c_str()) == 0)
        return;
    if (errno == EEXIST)
        refuse(relative, "names a link where something already is.");
    systemFailure("Couldn't create the link", folder_ / cleaned);
}

void ExtractionFolder::makeHardLink(std::string_view relative, std::string_view existing) {
    checkCancelled();
    // Some cpio writers list a folder a second time as a link to itself: it is that folder.
    if (namesItself(relative) && namesItself(existing))
        return;
    const std::string cleaned = clean(relative);
    const std::string target = clean(existing);
    // Differently written paths can turn out equal, such as "a" and "a/". If that is a folder
    // there is nothing to do; anything else goes on and is refused below.
    if (cleaned == target) {
        std::string leaf;
        const int parent = parentOf(cleaned, leaf);
        struct stat st {};
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return;
    }
    // Files made by this object qualify, so a link can't pull in something that was in the folder
    // before.
    if (!files_.contains(target))
        refuse(relative, "links to a file that isn't in the archive.");
    countItem();
    std::string leaf;
    const int parent = parentOf(cleaned, leaf);
    // The target's folders were all made here and a link never replaces a folder, so none is a link.
    if (::linkat(root_.get(), target.c_str(), parent, leaf.c_str(), 0) == 0) {
        files_.insert(cleaned);
        // Both names share one inode, so the bits noted for the target hold for the new name too.
        if (const auto found = modes_.find(target); found != modes_.end())
            modes_[cleaned] = found->second;
        return;
    }
    if (errno == EEXIST)
        refuse(relative, "names a link where something already is.");
    systemFailure("Couldn't create the link", folder_ / cleaned);
}

// Compares with what is left, since bytes_ + count could overflow. With a limit of 100 and 60
// used, 40 more pass and 41 are refused.
void ExtractionFolder::countBytes(std::int64_t count) {
    if (count > limits_.bytes - bytes_)
        tooLarge(name_);
    bytes_ += count;
}

void ExtractionFolder::countItem() {
    // Exactly limits_.items items are allowed; the next one throws.
    if (++items_ > limits_.items)
        tooManyItems(name_, limits_.items);
}

void ExtractionFolder::checkCancelled() const {
    if (job_ && job_->isCancelled())
        throw BakeError::cancelled();
}

void ExtractionFolder::File::write(std::span<const std::uint8_t> bytes) {
    // Counted before writing, so bytes beyond the limit don't reach the disk.
    owner_->countBytes(static_cast<std::int64_t>(bytes.size()));
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t done = ::write(fd_.get(), at, left);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            systemFailure("Couldn't write the file", owner_->folder_);
        }
        at += done;
        left -= static_cast<std::size_t>(done);
    }
}

void ExtractionFolder::File::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Moves the file position for good: a following write() goes on from the end of these bytes.
// Rewriting the same place counts its bytes again.
void ExtractionFolder::File::writeAt(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    if (::lseek(fd_.get(), offset, SEEK_SET) < 0)
        systemFailure("Couldn't write the file", owner_->folder_);
    write(bytes);
}

// Grows the file but never shrinks it. The added part reads as zeros, which suits content ending
// in a gap that wasn't written.
void ExtractionFolder::File::setSize(std::int64_t size) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size < size && ::ftruncate(fd_.get(), size) != 0)
        systemFailure("Couldn't write the file", owner_->folder_);
}

namespace {

int grantOwner(const char* path, const struct stat* st, int type, FTW*) {
    // fchmodat with no flags follows links, so going on would change the target's rights, possibly
    // outside the folder.
    if (type == FTW_SL || type == FTW_SLN)
        return 0;
    // Folders also need the execute bit to be entered: a folder with 0555 becomes 0755, a file
    // with 0444 becomes 0644.
    const mode_t wanted = type == FTW_D || type == FTW_DP || type == FTW_DNR ? S_IRWXU : S_IRUSR | S_IWUSR;
    if ((st->st_mode & wanted) != wanted)
        ::fchmodat(AT_FDCWD, path, (st->st_mode & 07777 & ~(S_ISUID | S_ISGID | S_ISVTX)) | wanted, 0);
    // Zero keeps nftw walking, so one failed change doesn't stop the rest.
    return 0;
}

} // namespace

void makeOwnerAccessible(const fs::path& folder) {
    // FTW_PHYS: a link is reported as itself and never walked through.
    ::nftw(folder.c_str(), grantOwner, 64, FTW_PHYS);
}

} // namespace KilnhouseCore::Archives
