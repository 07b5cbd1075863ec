#pragma once

// What the DOCX and ODT readers share: the failure, the bounded package reads, numbers and links.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::DocumentConverter::OfficeReading {

// Thrown inside a reader's handlers; the reader turns it into its one sentence.
struct Refused {};

// What a document has laid down so far, against the limits: small files can't grow into huge texts
// through repeated pictures, spaces, rows or empty paragraphs.
class Tally {
  public:
    void paragraph() { count(paragraphs_, 1, OfficeLimits::paragraphs); }
    void text(std::size_t bytes) { count(characters_, bytes, OfficeLimits::characters); }
    void picture(std::size_t bytes) {
        count(pictures_, 1, OfficeLimits::pictures);
        count(pictureBytes_, bytes, OfficeLimits::pictureBytes);
    }
    // Cells of finished tables; those being read are checked with their current grids.
    void finishTable(std::int64_t cells) { cells_ += static_cast<std::size_t>(cells); }
    void checkCells(std::int64_t open) const {
        if (open < 0 || static_cast<std::size_t>(open) >
                            OfficeLimits::tableCells - std::min(cells_, OfficeLimits::tableCells))
            throw Refused{};
    }

  private:
    std::size_t paragraphs_ = 0, characters_ = 0, pictures_ = 0, pictureBytes_ = 0, cells_ = 0;

    static void count(std::size_t& counter, std::size_t more, std::size_t limit) {
        if (more > limit - counter)
            throw Refused{};
        counter += more;
    }
};

inline BakeError unreadable(const std::filesystem::path& path) {
    return BakeError::document(path.filename().string() + " couldn't be read as a document.");
}

inline ZipMembers::Budget budget() {
    return {OfficeLimits::memberBytes, OfficeLimits::packageBytes};
}

// The members `wanted` accepts; any failure or limit refuses the whole document.
inline ZipMembers::Members members(const std::filesystem::path& path,
                                   const std::function<bool(std::string_view)>& wanted,
                                   ZipMembers::Budget& budget) {
    auto read = ZipMembers::readAll(path, wanted, budget);
    if (!read)
        throw Refused{};
    return std::move(*read);
}

inline std::optional<std::int64_t> integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Decimal numbers with an optional fraction, as lengths and sizes are written.
inline std::optional<double> decimal(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || text.empty())
        return std::nullopt;
    (void)end;
    return value;
}

// Only addresses a reader of the output can safely follow become links: no scripts, no local files.
inline std::string linkAddress(std::string_view target) {
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    std::string scheme;
    for (const char c : target.substr(0, colon))
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const std::string_view allowed : {"http", "https", "mailto", "ftp", "tel"})
        if (scheme == allowed)
            return std::string(target);
    return {};
}

// A member path from a folder and a relative target; empty when ".." leaves the package.
inline std::string memberPath(std::string_view folder, std::string_view target) {
    std::string joined =
        target.starts_with('/') ? std::string(target.substr(1)) : std::string(folder) + std::string(target);
    std::string result;
    std::size_t start = 0;
    while (start <= joined.size()) {
        const std::size_t end = std::min(joined.find('/', start), joined.size());
        const std::string_view segment(joined.data() + start, end - start);
        if (segment == "..") {
            if (result.empty())
                return {};
            const auto slash = result.rfind('/');
            result.erase(slash == std::string::npos ? 0 : slash);
        } else if (!segment.empty() && segment != ".") {
            if (!result.empty())
                result += '/';
            result += segment;
        }
        start = end + 1;
    }
    return result;
}

inline std::string_view localName(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Parses one part, refusing it when the XML is malformed, declares entities or nests too deep.
void parse(std::string_view xml, Platform::XMLEvents::Handlers handlers);

// Streams a part into a reader's body: its start, end, characters and finish.
template <typename Body> void parseInto(std::string_view xml, Body& body) {
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        body.start(name, attributes);
    };
    handlers.onEnd = [&](std::string_view name) { body.end(name); };
    handlers.onText = [&](std::string_view characters) { body.characters(characters); };
    parse(xml, handlers);
    body.finish();
}

// The text of dc:title in the package's core properties or meta part.
std::string title(std::string_view xml);

bool isMonospace(std::string_view family);

// A run's style from the properties that reach it; the innermost link with an address wins.
template <typename Properties>
Platform::CharacterStyle characterStyle(const Properties& properties, double pointSize,
                                        std::optional<std::uint32_t> colour,
                                        const std::vector<std::string>& links) {
    Platform::CharacterStyle style;
    style.family = properties.family.value_or("");
    style.monospace = isMonospace(style.family);
    style.pointSize = pointSize;
    style.bold = properties.bold.value_or(false);
    style.italic = properties.italic.value_or(false);
    style.underline = properties.underline.value_or(false);
    style.strikethrough = properties.strike.value_or(false);
    style.colour = colour;
    style.position = properties.position.value_or(Platform::CharacterStyle::Position::normal);
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (!it->empty()) {
            style.link = *it;
            break;
        }
    return style;
}

// Adds characters to the last run when it looks the same, else as a run of their own.
void appendText(std::vector<Platform::Run>& runs, std::string_view characters,
                const Platform::CharacterStyle& style);

// One paragraph into the text being built.
void layDown(Platform::AttributedText& text, const Platform::ParagraphStyle& style,
             const std::vector<Platform::Run>& runs);

// The reader's result, or its one sentence for anything refused or failing on the way.
Platform::AttributedText guarded(const std::filesystem::path& path,
                                 const std::function<Platform::AttributedText()>& read);

} // namespace KilnhouseCore::DocumentConverter::OfficeReading
