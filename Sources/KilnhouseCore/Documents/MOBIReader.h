#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>

// Mobipocket and PalmDOC e-books: Palm databases of text records, optionally PalmDOC-compressed,
// followed by picture records.
namespace KilnhouseCore::MOBIReader {

// The largest book file read, and the largest text it may decode to.
inline constexpr std::uint64_t maxFileBytes = 536870912;
inline constexpr std::size_t maxTextBytes = 268435456;

struct Book {
    std::string title;
    std::string text; // UTF-8, HTML as the book stores it
    // Picture number (1 for the record at the first image index) to the record's bytes.
    std::map<int, std::string> images;
};

// A Palm database whose type and creator read BOOKMOBI or TEXtREAd.
bool isMOBI(std::span<const std::uint8_t> head);

// The decoded book. Throws BakeError::document with "<name> isn't a readable Kindle book.", the DRM,
// compression and size sentences; the file system's errors pass unchanged.
Book read(const std::filesystem::path& path);
// The same from the file's bytes; `name` goes into the sentences.
Book read(std::string_view file, std::string_view name);

// Writes the book as "book.html" with its pictures ("image00001" ...) into `folder` (created) and
// returns the page's path.
std::filesystem::path html(const std::filesystem::path& path, const std::filesystem::path& folder);
// The page the book's text becomes: page breaks and picture references rewritten, wrapped in a page
// of its own unless it is one already.
std::string page(const Book& book);
std::string page(std::string text, std::string_view title);

// PalmDOC decompression of one record. Appends to `out`; false as soon as `out` passes `limit`
// (what was decoded so far stays).
bool palmDOC(std::string_view record, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());
std::string palmDOC(std::string_view record);

// The record without its trailing entries, as the extra-data flags describe them.
std::string_view trimTrailing(std::string_view record, std::uint16_t flags);

} // namespace KilnhouseCore::MOBIReader
