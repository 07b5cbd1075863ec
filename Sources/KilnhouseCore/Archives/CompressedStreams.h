#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KilnhouseCore {
class BakeJob;
}

// Single compressed streams (gzip, bzip2, xz, Unix compress, Brotli) decoded in process, and Apple
// Archives recognised.
namespace KilnhouseCore::CompressedStreams {

enum class Kind { gzip, bzip2, xz, compress, brotli };

// Apple Archive containers ("AA01", "YAA1") and the "pbz" compressed streams that carry them.
bool isAppleArchive(std::span<const std::uint8_t> head);
// Nothing here reads Apple Archives or their usual LZFSE compression: always refuses.
[[noreturn]] void extractAppleArchive(const std::filesystem::path& source);

// By the first six bytes; Brotli has no signature and is known by the extension "br" alone.
std::optional<Kind> kind(std::span<const std::uint8_t> head, std::string_view ext);

// The decompressed file's name: Backup.TGZ gives Backup.tar, notes.txt.gz gives notes.txt, anything
// else (or a name that would be empty, "." or "..") gets ".out" added.
std::string innerName(const std::filesystem::path& path);

// Decodes the source into a new file at `target`. More than `limit` bytes of output fails with
// " expands beyond 8 GB." as soon as it is reached, corrupt data with " is damaged or isn't really
// compressed.", an xz or Brotli stream cut short with " ends early.".
void decompress(const std::filesystem::path& source, Kind kind, const std::filesystem::path& target,
                std::int64_t limit, const BakeJob* job);

} // namespace KilnhouseCore::CompressedStreams
