#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Platform/FileDescriptor.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore {
class BakeJob;
}

// Document formats the text system can't open (screenplays, notes, e-books, manual pages...), each read
// into one HTML page.
namespace KilnhouseCore::MoreDocuments {

// How every page of these readers starts, before any line feed of its own.
inline constexpr std::string_view pageOpening = R"(<html><head><meta charset="utf-8"></head><body>)";

// The largest file the XML readers (Final Draft, FictionBook, ENEX) read.
inline constexpr std::uint64_t maxXMLFileBytes = 536870912;

// The XML a reader parses: bytes already in memory, or a regular file read slice by slice as the
// parser asks, so a large file is never held whole.
class XMLInput {
  public:
    XMLInput(std::string_view bytes) : bytes_(bytes) {}
    XMLInput(const std::string& bytes) : bytes_(bytes) {}
    XMLInput(const char* bytes) : bytes_(bytes) {}

    // Opened without blocking on a named pipe. A file over maxXMLFileBytes throws "<name> is too large
    // to convert."; one that can't be opened or isn't a regular file throws
    // std::filesystem::filesystem_error; so do read errors while it is parsed.
    static XMLInput file(const std::filesystem::path& path);

  private:
    friend class Mapper;
    XMLInput(Platform::FileDescriptor file, std::filesystem::path path)
        : file_(std::move(file)), url_(std::move(path)) {}

    std::string_view bytes_;
    Platform::FileDescriptor file_;
    std::filesystem::path url_;
};

// The page of a document the text system can't open, by its lower-case extension (compared exactly);
// none when no reader here takes it. Readers that loop over many parts stop when `job` is cancelled.
// The readers' errors pass unchanged.
std::optional<std::string> html(const std::filesystem::path& path, std::string_view ext,
                                BakeJob* job = nullptr);

// XML events as three callbacks, element names without their prefix ("fb:p" arrives as "p").
// Attributes arrive as written, prefixes kept; CDATA arrives as text. External entities are never
// fetched and documents declaring entities are refused. Encodings beyond UTF-8, UTF-16 and
// Latin-1 (windows-1251, KOI8-R, Shift_JIS, GBK, Big5 ...) are read through ICU.
class Mapper {
  public:
    std::function<void(std::string_view name, const Platform::XMLEvents::Attributes& attributes)> onStart;
    std::function<void(std::string_view text)> onText;
    std::function<void(std::string_view name)> onEnd;

    // Whether the document was well formed (and within maxBytes).
    bool parse(const XMLInput& document, std::size_t maxBytes = maxXMLFileBytes) const;

    // The part of a name after its last colon; the name itself when nothing else is left.
    static std::string_view local(std::string_view name);
};

// A FictionBook 2 book as one page: its title as a heading, then every body. Throws
// "<name> isn't valid FictionBook." and "<name> has no book text.".
std::string fictionBook(const XMLInput& data, std::string_view name);

// Textile markup as one page: headings, paragraphs, quotes, code, footnotes, nested lists, pipe tables
// and inline phrases. Linear in the text's length; never fails.
std::string textile(std::string_view text);

// A roff manual page (man or mdoc) as one page: by mandoc when it is here and prints manual text, else
// by a small reader of our own. Throws "<name> has no manual text." when that finds next to nothing.
std::string manual(const std::filesystem::path& path);

// Lower-case extensions that name manual sections ("1" to "9", "1m", "3p", "n").
const std::unordered_set<std::string>& manSections();

// Whether the leading bytes look like roff manual source: a line among the first 40 of the first
// 512 bytes starts with a title or section macro.
bool isManual(std::span<const std::uint8_t> head);

} // namespace KilnhouseCore::MoreDocuments
