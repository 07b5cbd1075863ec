#pragma once

#include <string>
#include <string_view>

#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"

// What the Markdown and markup writers share: decorated runs and the assembly of their lines.
namespace KilnhouseCore::MarkupText {

// Blanks and line separators at a run's edges stay outside its markers: "**Note: **" would show its
// asterisks in CommonMark, and reStructuredText, Org and AsciiDoc refuse markup that ends in a blank.
inline bool isEdge(char32_t scalar) {
    return Platform::isWhiteSpace(scalar) || scalar == U'\u2028';
}

// The run between the markers; a run of blanks alone is written as it is.
inline void appendDecorated(std::string& out, std::string_view text, std::string_view open,
                            std::string_view close) {
    std::size_t start = 0, end = text.size();
    while (start < end) {
        const auto [scalar, length] = Platform::scalarAt(text, start);
        if (!isEdge(scalar))
            break;
        start += length;
    }
    while (end > start) {
        const auto [scalar, at] = Platform::scalarBefore(text, end);
        if (!isEdge(scalar))
            break;
        end = at;
    }
    if (start == end || (open.empty() && close.empty())) {
        out.append(text);
        return;
    }
    out.append(text.substr(0, start))
        .append(open)
        .append(text.substr(start, end - start))
        .append(close)
        .append(text.substr(end));
}

// A link's address as a markup can carry it: blanks, controls and the characters of `also` percent-encoded.
inline std::string encodedAddress(std::string_view address, std::string_view also) {
    std::string out;
    out.reserve(address.size());
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte != 0x7F && also.find(c) == std::string_view::npos) {
            out += c;
            continue;
        }
        out += '%';
        out += Platform::upperHexDigits[byte >> 4];
        out += Platform::upperHexDigits[byte & 0xF];
    }
    return out;
}

// The text with a backslash before each of the characters in `special`.
inline std::string backslashed(std::string_view text, std::string_view special) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// Calls `each(first, last)` for every stretch [first, last) of runs that share one link.
template <class Runs, class Each> void eachLinkStretch(const Runs& runs, Each&& each) {
    for (std::size_t first = 0; first < runs.size();) {
        std::size_t last = first + 1;
        while (last < runs.size() && runs[last].link == runs[first].link)
            ++last;
        each(first, last);
        first = last;
    }
}

// Every "d([^d]+)d" replaced by open, the text between and close: an opening delimiter, at least one
// other character, the next delimiter. One scan; for UTF-8 bytes and for code points alike.
template <class Text>
Text delimitedSpans(const Text& s, typename Text::value_type d, const Text& open, const Text& close) {
    constexpr auto npos = Text::npos;
    Text out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find(d); i != npos; i = s.find(d, i + 1)) {
        const std::size_t j = s.find(d, i + 1);
        if (j == npos)
            break; // no later opening can close either
        if (j == i + 1)
            continue;
        out.append(s, copied, i - copied).append(open).append(s, i + 1, j - i - 1).append(close);
        copied = j + 1;
        i = j;
    }
    out.append(s, copied);
    return out;
}

// Output lines joined by "\n", runs of three or more line feeds made two, ending in exactly one "\n".
class Lines {
  public:
    void add(std::string_view line) {
        if (!first_)
            text_ += '\n';
        first_ = false;
        text_.append(line);
    }

    // With `trimBoth`, white space and line breaks go from both ends; otherwise line feeds from the end.
    std::string text(bool trimBoth) const {
        std::string collapsed;
        collapsed.reserve(text_.size() + 1);
        std::size_t feeds = 0;
        for (char c : text_) {
            feeds = c == '\n' ? feeds + 1 : 0;
            if (feeds <= 2)
                collapsed += c;
        }
        std::string_view kept = collapsed;
        if (trimBoth) {
            kept = Platform::trimmedWithBreaks(kept);
        } else {
            while (!kept.empty() && kept.back() == '\n')
                kept.remove_suffix(1);
        }
        std::string result(kept);
        result += '\n';
        return result;
    }

  private:
    std::string text_;
    bool first_ = true;
};

} // namespace KilnhouseCore::MarkupText
