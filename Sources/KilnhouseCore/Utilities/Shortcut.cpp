/*
 * Finds the web address in a link file and writes an address out as one. Reading doesn't go by the
 * file's extension: the bytes are tried as a property list, then as JSON, then as lines beginning
 * "url=", and last as text with "url=" anywhere in it. The stricter readers come first because the
 * last would accept nearly any text. Each reader answers none for a form it doesn't know, which
 * passes the bytes on to the next. Writing blanks control characters before a format is filled in.
 */
#include "KilnhouseCore/Utilities/Shortcut.h"

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/PropertyList.h"
#include "Platform/Regex.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::Shortcut {
namespace {

using F = OutputFormat;

// Collects the text under "URL" of a top-level dictionary.
class URLEntry final : public Platform::PropertyList::Sink {
  public:
    // The first match is kept; a later "URL" key doesn't replace it.
    std::optional<std::string> url;

    void beginArray() override { ++depth_; }
    void beginDictionary() override {
        if (depth_ == 0)
            topIsDictionary_ = true;
        ++depth_;
    }
    // Marks the next value as the wanted one. The mark must not outlast that value, so the scalar
    // callbacks and end() clear it; a container instead raises the depth, which keeps strings
    // inside it from matching.
    void key(std::string_view key) override { atURL_ = depth_ == 1 && topIsDictionary_ && key == "URL"; }
    void end() override {
        --depth_;
        atURL_ = false;
    }
    void string(std::string_view text) override {
        if (atURL_ && depth_ == 1 && !url)
            url = std::string(text);
        atURL_ = false;
    }
    void data(std::string_view) override { atURL_ = false; }
    void date(double) override { atURL_ = false; }
    void boolean(bool) override { atURL_ = false; }
    void integer(Platform::PropertyList::Integer) override { atURL_ = false; }
    void real(double) override { atURL_ = false; }
    void other() override { atURL_ = false; }

  private:
    int depth_ = 0;
    bool topIsDictionary_ = false;
    bool atURL_ = false;
};

// The parser's exceptions end here, since bytes that aren't a property list are an ordinary case
// for found.
std::optional<std::string> propertyListURL(std::string_view bytes) {
    try {
        URLEntry entry;
        Platform::PropertyList::parse(bytes, entry);
        return entry.url;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> jsonURL(std::string_view bytes) {
    try {
        const DataValue value = JSONText(bytes).parse();
        if (!value.isObject())
            return std::nullopt;
        const DataValue* url = value.find("url");
        if (url && url->isString() && url->text().starts_with("https://"))
            return std::string(url->text());
    } catch (...) {
    }
    return std::nullopt;
}

// Returns what follows the first line starting with "url=" in any letter case, trimmed of
// surrounding blanks. This covers both Internet shortcuts and desktop entries, whatever section
// the line is in. The key must open the line: " URL=x" with a leading blank is left to
// anywhereURL.
std::optional<std::string> lineURL(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        // One past the end is the value that stops the outer loop, and it stays when no further
        // break is found. A break at the very end gives text.size() instead, so one last empty
        // line is still looked at.
        std::size_t next = text.size() + 1;
        while (end < text.size()) {
            const auto [scalar, length] = Platform::scalarAt(text, end);
            if (Platform::isLineBreak(scalar)) {
                next = end + length;
                if (scalar == '\r' && next < text.size() && text[next] == '\n')
                    ++next;
                break;
            }
            end += length;
        }
        const std::string_view line = text.substr(start, end - start);
        if (line.size() >= 4 && Platform::asciiLowercased(line.substr(0, 4)) == "url=")
            return std::string(Platform::trimmed(line.substr(4)));
        start = next;
    }
    return std::nullopt;
}

// Meant for a redirect such as content="0; url=X", which gives X: the match stops at a quote, ">"
// or white space, and the four characters of "url=" are cut off.
std::optional<std::string> anywhereURL(std::string_view text) {
    static const Platform::Regex pattern("url=([^\"'>\\s]+)", Platform::Regex::caseInsensitive);
    const auto match = pattern.firstMatch(text);
    if (!match)
        return std::nullopt;
    return std::string(match->group(text, 0).substr(4));
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        // Plain char may be signed, and bytes of multi-byte UTF-8 characters would then be
        // negative and pass for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

// A title is one line of a file: every control character becomes a blank.
std::string withoutControls(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return out;
}

std::optional<std::string> found(std::string_view bytes) {
    if (auto url = propertyListURL(bytes))
        return url;
    if (auto url = jsonURL(bytes))
        return url;
    const std::string text = Platform::lossyUTF8(bytes);
    if (auto url = lineURL(text))
        return url;
    return anywhereURL(text);
}

} // namespace

std::optional<std::string> link(const std::filesystem::path& path) {
    try {
        // The constant itself is already too large, so the largest size allowed is one byte less.
        const std::optional<std::string> bytes = Platform::regularFileBytes(path, maxLinkBytes - 1);
        if (!bytes)
            return std::nullopt;
        std::optional<std::string> address = found(*bytes);
        // An address with a line break would add keys to the link files written from it.
        if (address && hasControlCharacter(*address))
            return std::nullopt;
        return address;
    } catch (...) {
        return std::nullopt;
    }
}

// Works byte by byte, which is harmless to UTF-8 because none of the escaped characters occurs
// inside a longer sequence. Coming from write, only backslashes can still be present, as the other
// three have been blanked by then.
std::string desktopEscaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void write(std::string_view givenAddress, std::string_view givenTitle, OutputFormat format,
           const std::filesystem::path& target) {
    // The formats below are built from lines, so a line break left in either value would start a
    // line of its own in the file.
    const std::string address = withoutControls(givenAddress);
    const std::string title = withoutControls(givenTitle);
    std::string out;
    switch (format) {
    case F::html: {
        // The same address stands in two attributes and in the link's visible text, so it is
        // escaped once and used three times.
        const std::string safe = Platform::htmlEscaped(address);
        out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Platform::htmlEscaped(title) +
              "</title><meta http-equiv=\"refresh\" content=\"0; url=" + safe + "\"></head><body><a href=\"" +
              safe + "\">" + safe + "</a></body></html>\n";
        break;
    }
    case F::txt:
        out = address + "\n";
        break;
    case F::webloc: {
        Platform::PropertyList::XMLWriter plist;
        plist.beginDictionary();
        plist.key("URL");
        plist.string(address);
        plist.end();
        out = plist.finish();
        break;
    }
    case F::urlShortcut:
        out = "[InternetShortcut]\r\nURL=" + address + "\r\n";
        break;
    case F::desktopEntry:
        out = "[Desktop Entry]\nType=Link\nName=" + desktopEscaped(title) +
              "\nURL=" + desktopEscaped(address) + "\n";
        break;
    default:
        // Thrown before anything is written, so an unsupported format creates no file.
        throw BakeError::document(std::string(format.title()) + " isn't a shortcut format.");
    }
    Platform::writeNewFile(target, out);
}

} // namespace KilnhouseCore::Shortcut
