#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/NumberText.h"

// Small text pieces the subtitle readers share.
namespace KilnhouseCore::SubtitleText {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Without spaces and tabs at either end.
inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The whole text as a finite decimal number, a leading sign included; independent of the locale.
inline std::optional<double> number(std::string_view text) {
    return NumberText::finiteValueAllowingPlus(text);
}

// A time written as colon-separated numbers ("1:02:03,5", "0:00:01.500"), a comma read as a dot.
// None when there are more than three pieces or a piece isn't a number, is negative or reaches
// pieceLimit; `pieces` tells how many there were.
inline std::optional<double> colonSeconds(std::string_view text, int& pieces,
                                          double pieceLimit = HUGE_VAL) {
    text = trimmed(text);
    double value = 0;
    pieces = 0;
    std::string piece;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t colon = text.find(':', at);
        if (colon == std::string_view::npos)
            colon = text.size();
        if (colon > at) {
            if (++pieces > 3)
                return std::nullopt;
            piece.assign(text.substr(at, colon - at));
            for (char& c : piece)
                if (c == ',')
                    c = '.';
            const auto part = number(piece);
            if (!part || *part < 0 || *part >= pieceLimit)
                return std::nullopt;
            value = value * 60 + *part;
        }
        at = colon + 1;
    }
    return value;
}

// Calls body with the lines of every block of the text, in order. Carriage returns just before a line
// feed belong to the line end: files whose line ends were converted twice end lines with "\r\r\n".
// Other carriage returns stay in their line. Blocks are runs of lines that hold more than spaces,
// tabs and carriage returns: editors that leave a blank on the separating line must not merge two cues.
template <class Body> void forEachBlock(std::string_view text, Body body) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t feed = text.find('\n', at);
        const bool last = feed == std::string_view::npos;
        if (last)
            feed = text.size();
        std::string_view line = text.substr(at, feed - at);
        while (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            if (!lines.empty())
                body(lines);
            lines.clear();
        } else {
            lines.push_back(line);
        }
        at = feed + 1;
    }
    if (!lines.empty())
        body(lines);
}

// The lines joined with line feeds.
inline std::string joinedLines(const std::vector<std::string_view>& lines, std::size_t from = 0) {
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from)
            text += '\n';
        text += lines[i];
    }
    return text;
}

// Each line trimmed of spaces and tabs, empty lines dropped, the rest joined with line feeds.
inline std::string tidyLines(std::string_view text) {
    std::string tidy;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos)
            feed = text.size();
        const std::string_view line = trimmed(text.substr(at, feed - at));
        if (!line.empty()) {
            if (!tidy.empty())
                tidy += '\n';
            tidy += line;
        }
        at = feed + 1;
    }
    return tidy;
}

} // namespace KilnhouseCore::SubtitleText
