#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace KilnhouseCore {
class BakeJob;
}

// Saved web pages: one MIME message holding the page and its resources.
namespace KilnhouseCore::MHTML {

inline constexpr std::uint64_t maxFileBytes = 268435456;
// Parts collected at most (one more than this), and the largest picture inlined.
inline constexpr std::size_t maxParts = 20000;
inline constexpr std::size_t maxInlinedBytes = 20971519;
// Inlining stops before the page passes this size; later references stay as written.
inline constexpr std::size_t maxPageBytes = 268435456;

// A saved web page: extension mht or mhtml and a MIME header in the first 2048 bytes.
bool isMHTML(std::span<const std::uint8_t> head, std::string_view ext);

// The web page inside, with its pictures as data: addresses wherever the page names them by
// location or content id. Throws BakeError::document "<name> is larger than 256 MB.", "<name> isn't
// a saved web page." and "<name> has no web page inside."; BakeError::cancelled between parts.
std::string html(const std::filesystem::path& path, BakeJob* job = nullptr);
// The same from the file's bytes; `name` goes into the sentences.
std::string html(std::string_view file, std::string_view name, BakeJob* job = nullptr);

} // namespace KilnhouseCore::MHTML
