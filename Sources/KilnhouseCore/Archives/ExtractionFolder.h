#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <sys/stat.h>

#include "Platform/FileDescriptor.h"

namespace KilnhouseCore {
class BakeJob;
}

namespace KilnhouseCore::Archives {

// How much one unpacking may make. Tests shrink them so that bombs stop in milliseconds.
struct Limits {
    std::int64_t items = 100000;
    std::int64_t bytes = 8589934592;
};

// Permission bits entries had in the archive where they differ from the ones they got on disk (where
// the owner may always read and write), by cleaned relative path; re-packing restores them.
using Modes = std::unordered_map<std::string, unsigned>;

// The one place every unpacker writes to. Entries are made under the folder's descriptor without
// ever following a symbolic link, so nothing lands outside, whatever the names and links say; items
// and written bytes are counted against the limits as they are made.
class ExtractionFolder {
  public:
    // Creates the folder (with parents). `name` is the source's file name for the sentences.
    ExtractionFolder(const std::filesystem::path& folder, std::string name, Limits limits = {},
                     const BakeJob* job = nullptr);

    class File {
      public:
        File(ExtractionFolder& owner, Platform::FileDescriptor fd) : owner_(&owner), fd_(std::move(fd)) {}
        void write(std::span<const std::uint8_t> bytes);
        void write(std::string_view bytes);
        // Places bytes at an offset (sparse entries); holes are not counted.
        void writeAt(std::span<const std::uint8_t> bytes, std::int64_t offset);
        void setSize(std::int64_t size);
        int descriptor() const { return fd_.get(); }

      private:
        ExtractionFolder* owner_;
        Platform::FileDescriptor fd_;
    };

    // A new regular file; an earlier file of the same name is replaced, as tar does.
    File create(std::string_view relative, unsigned mode = 0644);
    void write(std::string_view relative, std::span<const std::uint8_t> bytes);
    void makeFolder(std::string_view relative, unsigned mode = 0755);
    void makeSymlink(std::string_view relative, const std::string& target);
    // Only to a regular file this folder already made.
    void makeHardLink(std::string_view relative, std::string_view existing);
    // The modification time of an entry already made (a link's own).
    void setTime(std::string_view relative, const timespec& modified);
    // Takes in the modes an unpacking into a folder below this one recorded.
    void adoptModes(const ExtractionFolder& inner, const std::string& prefix);

    // Counts bytes made outside `File` (by a decoder writing its own file).
    void countBytes(std::int64_t count);
    void countItem();
    void checkCancelled() const;

    const std::filesystem::path& path() const { return folder_; }
    const std::string& name() const { return name_; }
    std::int64_t writtenBytes() const { return bytes_; }
    std::int64_t items() const { return items_; }
    const Modes& modes() const { return modes_; }

    // The cleaned relative form of an entry name: leading "/" and "." parts gone; throws on "..".
    std::string clean(std::string_view relative) const;

  private:
    // The descriptor of the folder holding the entry (made as needed) and the entry's last part.
    int parentOf(const std::string& cleaned, std::string& leaf);
    [[noreturn]] void refuse(std::string_view entry, std::string_view reason) const;
    static bool namesItself(std::string_view relative);
    void recordMode(const std::string& cleaned, unsigned wanted, unsigned made);

    std::filesystem::path folder_;
    std::string name_;
    Limits limits_;
    const BakeJob* job_;
    Platform::FileDescriptor root_;
    std::int64_t items_ = 0;
    std::int64_t bytes_ = 0;
    std::unordered_set<std::string> files_;
    Modes modes_;
    // Entries arrive grouped by folder: the last parent's descriptor saves a walk per entry.
    std::string lastParent_;
    Platform::FileDescriptor lastParentFd_;
};

// The sentences shared by every unpacker.
[[noreturn]] void tooManyItems(const std::string& name, std::int64_t limit);
[[noreturn]] void tooLarge(const std::string& name);

// Makes everything below the folder readable and writable by its owner (folders searchable) without
// following links; what an outside program unpacked becomes removable and re-packable.
void makeOwnerAccessible(const std::filesystem::path& folder);

} // namespace KilnhouseCore::Archives
