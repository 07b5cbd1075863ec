#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileDescriptor.h"
#include "Platform/FileSystem.h"

namespace Platform {

// The one way a reader follows a reference from inside a file to another file: only inside one
// folder tree (the folder of the file the user chose, or the folder a package was unpacked into),
// step by step from that folder's descriptor, never through a symbolic link. Nothing else of the disk
// is reachable: not the process's working folder, not absolute paths, not ".." above the folder.
class ConfinedFolder {
  public:
    // Holds no folder: every reference is refused.
    ConfinedFolder() = default;
    // The folder itself is the user's choice and may be reached through links; when it can't be
    // opened, every reference is refused.
    explicit ConfinedFolder(const std::filesystem::path& root);

    bool isOpen() const { return root_.valid(); }

    // The regular file a relative path names inside the tree, opened without blocking. None for an
    // empty or absolute path, a ".." step above the folder, a symbolic link anywhere on the way, or
    // anything but a regular file.
    std::optional<OpenedFile> open(std::string_view relativePath) const;
    // Why a path was refused: `outside` for what the rule forbids (a rooted path, ".." above the
    // folder, a link on the way), `missing` for what isn't there, `unreadable` for the rest (a
    // folder, a pipe, a file without permission).
    enum class Refusal { outside, missing, unreadable };
    std::optional<OpenedFile> open(std::string_view relativePath, Refusal& refusal) const;
    // Its whole contents; none past `limit` too.
    std::optional<std::string> bytes(std::string_view relativePath, std::size_t limit) const;

    // The relative path a URL reference as written in a page names: percent escapes decoded, query
    // and fragment dropped. None for a reference with a scheme (`file:` included), a host ("//x"),
    // or a rooted path.
    static std::optional<std::string> pathOfReference(std::string_view reference);

  private:
    FileDescriptor root_;
};

} // namespace Platform
