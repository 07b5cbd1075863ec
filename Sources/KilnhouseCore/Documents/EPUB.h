#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Documents/ZipPackage.h"
#include "Platform/AttributedText.h"

namespace KilnhouseCore {
class BakeJob;
}

// EPUB 3: one-chapter books written from a document, and the chapters of an unpacked book found in
// reading order.
namespace KilnhouseCore::EPUB {

// A spine longer than this, or whose chapters add up to more bytes (repeats counted), is refused.
inline constexpr std::size_t maxChapters = 10000;
inline constexpr std::uint64_t maxChapterBytes = 536870912;

// What goes into a book besides its text; `write` fills it from a fresh UUID, the clock and the locale.
struct Stamp {
    std::string uuid;     // upper-case, with hyphens
    std::string language; // "de", "en" ...
    std::string modified; // ISO 8601 in UTC, "2024-05-01T12:00:00Z"
};

// The members of the book, in archive order: "mimetype", "META-INF/container.xml",
// "OEBPS/content.opf", "OEBPS/nav.xhtml" and "OEBPS/text.xhtml". `body` is the chapter's XHTML body.
std::vector<ZipPackage::Member> members(std::string_view body, std::string_view title, const Stamp& stamp);

// The text as a new EPUB file at `path`. Throws "Couldn't create <name>." when the package can't be
// made, BakeError::cancelled when `job` is cancelled first, and the file system's errors.
void write(const Platform::AttributedText& text, const std::string& title, const std::filesystem::path& path,
           BakeJob* job);

// The chapter files of the book unpacked into `root`, in spine order (repeats kept). Throws
// "This book's contents couldn't be found." and "This book is too large to convert.".
std::vector<std::filesystem::path> chapterURLs(const std::filesystem::path& root);

} // namespace KilnhouseCore::EPUB
