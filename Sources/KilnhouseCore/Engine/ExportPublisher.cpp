#include "KilnhouseCore/Engine/ExportPublisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileDescriptor.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::ExportPublisher {
namespace {

constexpr std::size_t maxFilesPerCall = 100;
constexpr int maxAttempts = 1000;
constexpr std::size_t maxNameBytes = 255;
constexpr std::size_t maxExtensionBytes = 239;

using Identifier = std::pair<std::uint64_t, std::uint64_t>;

[[noreturn]] void refuse(const std::string& sentence) {
    throw BakeError::invalid(sentence);
}

// Nothing in a call's arguments allocates, so errno is still the failed call's.
[[noreturn]] void systemFailure(const char* what, const Path& path, int code = errno) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Two names with equal keys are one name to the user, whatever the file system thinks.
std::string nameKey(std::string_view name) {
    // Every attempt keys the whole folder; plain ASCII names skip the Unicode work.
    if (Platform::isASCII(name))
        return Platform::asciiLowercased(name);
    return Platform::composed(Platform::caseFolded(Platform::composed(name)));
}

using BakeEngine::NameParts;

std::string numbered(const NameParts& parts, int n) {
    std::string name = parts.stem;
    if (n > 1)
        name += "-" + std::to_string(n);
    if (!parts.ext.empty())
        name += "." + parts.ext;
    return name;
}

bool isPublishablePackage(const Platform::ResourceValues& values, const Path& path) {
    const std::string ext = Platform::asciiLowercased(path.extension().string());
    return values.isPackage && (ext == ".pages" || ext == ".numbers" || ext == ".key");
}

bool isUsableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           !Platform::containsControlCharacter(name);
}

// The source an output goes beside: its own, or the first when it has none.
const Path& sourceOf(std::optional<std::int64_t> index, std::span<const Path> inputs) {
    const bool known = index && *index >= 0 && *index < static_cast<std::int64_t>(inputs.size());
    return known ? inputs[static_cast<std::size_t>(*index)] : inputs.front();
}

Path folderOf(const Path& parent) {
    Path folder = parent.lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!folder.has_filename() && folder.has_relative_path())
        folder = folder.parent_path();
    return folder;
}

Path destinationFolder(std::optional<std::int64_t> index, std::span<const Path> inputs) {
    return folderOf(sourceOf(index, inputs).parent_path());
}

// The entries of an open folder, read afresh through a descriptor of its own.
template <typename Visit> void eachEntry(int folderFd, const Path& folder, Visit visit) {
    Platform::FileDescriptor listing(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid())
        systemFailure("Couldn't list the folder", folder);
    std::unique_ptr<DIR, DirectoryCloser> dir(::fdopendir(listing.get()));
    if (!dir)
        systemFailure("Couldn't list the folder", folder);
    listing.release(); // the stream owns it now
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                systemFailure("Couldn't list the folder", folder);
            return;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            visit(std::string(name));
    }
}

// `expected` is how many entries the caller last saw, so a large folder's set isn't rehashed as it fills.
std::unordered_set<std::string> nameKeys(int folderFd, const Path& folder, std::size_t expected = 0) {
    std::unordered_set<std::string> keys;
    keys.reserve(expected);
    eachEntry(folderFd, folder, [&](const std::string& name) { keys.insert(nameKey(name)); });
    return keys;
}

void keepTimes(int fd, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
}

Identifier identity(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<Identifier> currentIdentity(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return identity(st);
}

// Removes what stands at path only while it is still the item we created.
void removeIfOurs(const Path& path, const Identifier& identifier) noexcept {
    if (currentIdentity(path) != identifier)
        return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Copies a package's contents; links are recreated as links, never followed.
void copyTree(int from, int to, const Path& source) {
    std::vector<std::string> names;
    eachEntry(from, source, [&](const std::string& name) { names.push_back(name); });
    for (const std::string& name : names) {
        const Path item = source / name;
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            systemFailure("Couldn't read the export", item);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.c_str(), (st.st_mode & 0777) | 0700) != 0)
                systemFailure("Couldn't copy the export", item);
            Platform::FileDescriptor inner(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Platform::FileDescriptor copy(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.valid() || !copy.valid())
                systemFailure("Couldn't copy the export", item);
            copyTree(inner.get(), copy.get(), item);
            keepTimes(copy.get(), st);
        } else if (S_ISREG(st.st_mode)) {
            Platform::FileDescriptor in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!in.valid())
                systemFailure("Couldn't read the export", item);
            Platform::FileDescriptor out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    st.st_mode & 0777));
            if (!out.valid())
                systemFailure("Couldn't copy the export", item);
            Platform::copyContents(in.get(), out.get(), item);
            keepTimes(out.get(), st);
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size());
            if (length < 0)
                systemFailure("Couldn't read the export", item);
            target.resize(static_cast<std::size_t>(length));
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
                systemFailure("Couldn't copy the export", item);
        }
    }
}

// A staged file opened once and checked again on its descriptor, so a swap after the check is caught.
struct Source {
    Path url;
    Platform::FileDescriptor fd;
    struct stat st;
    bool isPackage;
};

Source openSource(const Path& path, bool isPackage) {
    const int flags = isPackage ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                                : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Source source{path, Platform::FileDescriptor(::open(path.c_str(), flags)), {}, isPackage};
    if (!source.fd.valid() && (errno == ELOOP || errno == ENOTDIR))
        refuse(path.filename().string() + " is not a regular export file.");
    if (!source.fd.valid() || ::fstat(source.fd.get(), &source.st) != 0)
        systemFailure("Couldn't open the export", path);
    if (isPackage ? !S_ISDIR(source.st.st_mode) : !S_ISREG(source.st.st_mode))
        refuse(path.filename().string() + " is not a regular export file.");
    return source;
}

// The new file or package folder, open; none when the name is already taken.
std::optional<Platform::FileDescriptor> createExclusively(const Source& source, int folderFd, const std::string& name,
                                            const Path& target) {
    const mode_t mode = source.st.st_mode & 0777;
    if (!source.isPackage) {
        Platform::FileDescriptor file(
            ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.valid())
            return file;
        if (errno == EEXIST)
            return std::nullopt;
        systemFailure("Couldn't copy the export", target);
    }
    if (::mkdirat(folderFd, name.c_str(), mode | 0700) != 0) {
        if (errno == EEXIST)
            return std::nullopt;
        systemFailure("Couldn't copy the export", target);
    }
    Platform::FileDescriptor folder(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        systemFailure("Couldn't copy the export", target);
    return folder;
}

// Creates `name` and fills it; none when the name is already taken. A partial copy is removed.
std::optional<Identifier> copyAs(const Source& source, int folderFd, const Path& folder,
                                 const std::string& name) {
    const Path target = folder / name;
    const std::optional<Platform::FileDescriptor> created = createExclusively(source, folderFd, name, target);
    if (!created)
        return std::nullopt;
    struct stat st {};
    if (::fstat(created->get(), &st) != 0)
        systemFailure("Couldn't copy the export", target);
    try {
        if (source.isPackage)
            copyTree(source.fd.get(), created->get(), source.url);
        else
            Platform::copyContents(source.fd.get(), created->get(), source.url);
    } catch (...) {
        removeIfOurs(target, identity(st));
        throw;
    }
    keepTimes(created->get(), source.st);
    return identity(st);
}

// The name keys of a folder's entries. Listed once per call and kept up to date with our own copies;
// listed afresh whenever an exclusive create finds a name taken by someone else, so a large folder
// isn't listed again for every file.
class FolderNames {
  public:
    FolderNames(int folderFd, const Path& folder) : folderFd_(folderFd), folder_(folder) { refresh(); }
    bool contains(const std::string& key) const { return keys_.contains(key); }
    void add(const std::string& key) { keys_.insert(key); }
    void refresh() { keys_ = nameKeys(folderFd_, folder_, keys_.size()); }

  private:
    int folderFd_;
    const Path& folder_;
    std::unordered_set<std::string> keys_;
};

enum class Move { done, taken, unavailable };

// One exclusive rename: never over anything, and atomic, so the user never sees half a file.
Move moveExclusively(const Path& file, int folderFd, const std::string& name) {
    if (::renameat2(AT_FDCWD, file.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0)
        return Move::done;
    // Another volume (EXDEV), a file system without exclusive renames (EINVAL, ENOSYS) or anything
    // else: the copy decides, and reports a real failure itself.
    return errno == EEXIST ? Move::taken : Move::unavailable;
}

// Checks what the rename moved, as a copy checks what it opened: a staged file swapped for a link or a
// folder after the check goes back where it was.
TrackedCopy acceptMove(const Path& file, bool package, int folderFd, const Path& folder,
                       const std::string& name) {
    struct stat st {};
    const bool sound = ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       (package ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (!sound) {
        if (::renameat2(folderFd, name.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0)
            ::unlinkat(folderFd, name.c_str(), 0);
        refuse(file.filename().string() + " is not a regular export file.");
    }
    return {folder / name, identity(st), file};
}

// Where the staged files may be moved; cleared for the rest of a call once a rename can't be made.
struct Publishing {
    int folderFd;
    const Path& folder;
    FolderNames taken;
    bool moving;
};

TrackedCopy publishOne(const Path& file, Publishing& into) {
    if (!file.is_absolute())
        refuse("Only local export files can be published.");
    const Platform::ResourceValues values = Platform::resourceValues(file);
    const bool package = isPublishablePackage(values, file);
    if (values.isSymbolicLink || !(values.isRegularFile || package))
        refuse(file.filename().string() + " is not a regular export file.");
    const std::string name = file.filename().string();
    if (!isUsableName(name))
        refuse("An export has an unusable filename.");
    const NameParts parts = BakeEngine::partsForNumbering(name);
    if (parts.ext.size() > maxExtensionBytes)
        refuse("An export file extension is too long.");

    std::optional<Source> source; // opened for the first copy
    for (int n = 1; n <= maxAttempts; ++n) {
        const std::string tail = numbered({"", parts.ext}, n);
        const std::string candidate =
            std::string(Platform::prefixWithinBytes(parts.stem, maxNameBytes - tail.size())) + tail;
        const std::string key = nameKey(candidate);
        if (into.taken.contains(key))
            continue;
        // The exclusive rename or create is the real test: a name taken since the listing moves on to
        // the next number.
        if (into.moving) {
            const Move move = moveExclusively(file, into.folderFd, candidate);
            if (move == Move::done) {
                into.taken.add(key);
                return acceptMove(file, package, into.folderFd, into.folder, candidate);
            }
            if (move == Move::taken) {
                into.taken.refresh();
                continue;
            }
            into.moving = false;
        }
        if (!source)
            source = openSource(file, package);
        if (const auto identifier = copyAs(*source, into.folderFd, into.folder, candidate)) {
            into.taken.add(key);
            return {into.folder / candidate, identifier, std::nullopt};
        }
        into.taken.refresh();
    }
    refuse("Could not find a free export name after 1000 attempts.");
}

// Whether an absolute path is already lexically normal: no empty, "." or ".." part, no closing slash.
bool isPlainAbsolute(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Whether the path lies below the folder, which is given lexically normal (lexically; as given).
bool isInside(const Path& path, const Path& normalFolder) {
    if (normalFolder.empty() || !normalFolder.is_absolute())
        return false;
    // Staged files have plain paths, where the folder and a slash starting the path tell.
    const std::string& text = path.native();
    const std::string& folder = normalFolder.native();
    if (isPlainAbsolute(text) && isPlainAbsolute(folder))
        return text.size() > folder.size() + 1 && text.starts_with(folder) && text[folder.size()] == '/';
    const Path relative = path.lexically_normal().lexically_relative(normalFolder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

Platform::FileDescriptor openFolder(const Path& folder) {
    if (!folder.is_absolute())
        refuse("Choose a local destination folder.");
    const Platform::ResourceValues values = Platform::resourceValues(folder);
    if (!values.isDirectory || values.isSymbolicLink)
        refuse("Choose an existing folder rather than a file or symbolic link.");
    // Every copy is made relative to this descriptor, so a folder swapped for a link later is not followed.
    Platform::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR))
        refuse("Choose an existing folder rather than a file or symbolic link.");
    if (!fd.valid())
        systemFailure("Couldn't open the folder", folder);
    return fd;
}

} // namespace

void rollback(std::span<const TrackedCopy> publication) noexcept {
    for (auto copy = publication.rbegin(); copy != publication.rend(); ++copy) {
        if (!copy->identifier)
            continue;
        if (copy->movedFrom && currentIdentity(copy->url) == copy->identifier &&
            ::renameat2(AT_FDCWD, copy->url.c_str(), AT_FDCWD, copy->movedFrom->c_str(), RENAME_NOREPLACE) ==
                0)
            continue;
        removeIfOurs(copy->url, *copy->identifier);
    }
}

std::vector<TrackedCopy> publishTracked(std::span<const Path> files, const Path& folder, Staged staged) {
    const Platform::FileDescriptor folderFd = openFolder(folder);
    if (files.size() > maxFilesPerCall)
        refuse("Publish at most 100 files at a time.");
    std::vector<TrackedCopy> copies;
    if (files.empty())
        return copies;
    try {
        Publishing into{folderFd.get(), folder, FolderNames(folderFd.get(), folder), staged == Staged::moved};
        for (const Path& file : files)
            copies.push_back(publishOne(file, into));
    } catch (...) {
        rollback(copies);
        throw;
    }
    return copies;
}

std::vector<Path> publish(const BakeResult& result, std::span<const Path> inputs) {
    if (inputs.empty())
        refuse("There are no source files.");
    struct Group {
        Path folder;
        std::vector<Path> files;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> groupOfFolder;
    // The sources of a batch mostly share a folder, spelt alike: each spelling is normalized once.
    std::unordered_map<std::string, std::size_t> groupOfParent;
    // The staging folder is the caller's to remove, so its files need not be copied.
    const Path stagingFolder = result.directory.lexically_normal();
    const bool staging = std::ranges::all_of(
        result.items, [&](const StagedFile& item) { return isInside(item.url, stagingFolder); });
    const Staged staged = staging ? Staged::moved : Staged::copied;
    for (const StagedFile& item : result.items) {
        const Path parent = sourceOf(item.sourceIndex, inputs).parent_path();
        auto known = groupOfParent.find(parent.native());
        if (known == groupOfParent.end()) {
            Path folder = folderOf(parent);
            const auto [at, added] = groupOfFolder.try_emplace(folder.native(), groups.size());
            if (added)
                groups.push_back({std::move(folder), {}});
            known = groupOfParent.emplace(parent.native(), at->second).first;
        }
        groups[known->second].files.push_back(item.url);
    }

    std::vector<TrackedCopy> publication;
    publication.reserve(result.items.size());
    try {
        // One listing of each folder serves all its files: the names are kept up to date with our own
        // and listed again only when someone else took one.
        for (const Group& group : groups) {
            const Platform::FileDescriptor folderFd = openFolder(group.folder);
            Publishing into{folderFd.get(), group.folder, FolderNames(folderFd.get(), group.folder),
                            staged == Staged::moved};
            for (const Path& file : group.files)
                publication.push_back(publishOne(file, into));
        }
    } catch (...) {
        rollback(publication);
        throw;
    }
    std::vector<Path> urls;
    urls.reserve(publication.size());
    for (const TrackedCopy& copy : publication)
        urls.push_back(copy.url);
    return urls;
}

std::vector<std::string> predictedNames(const BakePlan& plan, std::span<const Path> inputs) {
    if (inputs.empty())
        return plan.names();
    std::unordered_map<std::string, std::unordered_set<std::string>> keysOfFolder;
    auto resolve = [&](const std::string& name, const Path& folder) {
        auto [at, added] = keysOfFolder.try_emplace(folder.native());
        std::unordered_set<std::string>& keys = at->second;
        if (added) {
            try {
                Platform::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (fd.valid())
                    keys = nameKeys(fd.get(), folder);
            } catch (...) {
                keys.clear();
            }
        }
        const NameParts parts = BakeEngine::partsForNumbering(name);
        for (int n = 1; n <= maxAttempts; ++n) {
            std::string candidate = n == 1 ? name : numbered(parts, n);
            if (keys.insert(nameKey(candidate)).second)
                return candidate;
        }
        return name;
    };

    std::vector<std::string> names;
    names.reserve(plan.outputs.size());
    for (const PlannedOutput& output : plan.outputs)
        names.push_back(resolve(output.name, destinationFolder(output.sourceIndex, inputs)));
    return names;
}

} // namespace KilnhouseCore::ExportPublisher
