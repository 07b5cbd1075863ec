// Chess game collections in Portable Game Notation: the games are split and their comments stripped;
// moves are not checked.

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreRecords {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Brace comments, including those that run across lines; an opening brace without a closing one stays.
void blankBraceComments(std::string& text) {
    std::string out;
    std::size_t from = 0;
    std::size_t at = 0;
    while ((at = text.find('{', from)) != std::string::npos) {
        const std::size_t close = text.find('}', at + 1);
        if (close == std::string::npos)
            break; // no later brace can close either
        out.append(text, from, at - from);
        // The space keeps the moves on both sides apart: e4{good}e5 becomes e4 e5.
        out += ' ';
        from = close + 1;
    }
    if (from == 0)
        return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Semicolon comments to the end of their line, then "$" glyphs; both shrink the text in place in one pass.
void blankLineCommentsAndGlyphs(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ';') {
            const std::size_t end = text.find('\n', i);
            // The line feed itself is kept and copied on the next turn.
            i = end == std::string::npos ? text.size() : end;
            out += ' ';
            continue;
        }
        out += text[i++];
    }
    text.clear();
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '$' && i + 1 < out.size() && out[i + 1] >= '0' && out[i + 1] <= '9') {
            ++i;
            while (i < out.size() && out[i] >= '0' && out[i] <= '9')
                ++i;
            text += ' ';
            continue;
        }
        text += out[i++];
    }
}

// Rewrites movetext in place, then joins its words with single blanks. Brace comments must go
// first: a semicolon inside one would otherwise swallow the closing brace along with the rest of
// its line.
std::string cleanedMoves(std::string& movetext) {
    blankBraceComments(movetext);
    blankLineCommentsAndGlyphs(movetext);
    std::string cleaned;
    for (std::size_t i = 0; i < movetext.size();) {
        if (isSpace(movetext[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < movetext.size() && !isSpace(movetext[end]))
            ++end;
        if (!cleaned.empty())
            cleaned += ' ';
        cleaned.append(movetext, i, end - i);
        i = end;
    }
    return cleaned;
}

// Cuts blanks, quotes and closing brackets from both ends only. For the tag [Event "Spring Open"]
// the caller passes the part from the blank on, which leaves Spring Open.
std::string_view stripped(std::string_view value) {
    auto strip = [](char c) { return c == ' ' || c == '"' || c == ']'; };
    while (!value.empty() && strip(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && strip(value.back()))
        value.remove_suffix(1);
    return value;
}

} // namespace

DataValue pgn(std::string_view text, std::string_view name) {
    DataValue::Array games;
    DataValue::Object tags;
    std::string movetext;
    bool hasMoves = false;
    // Closes the current game and resets the shared state for the next. A game with neither tags
    // nor moves left after cleaning is dropped.
    auto finish = [&] {
        std::string moves = cleanedMoves(movetext);
        if (!tags.empty() || !moves.empty()) {
            tags.emplace_back(DataValue::Key("Moves"), DataValue::string(moves));
            games.push_back(DataValue::object(std::move(tags)));
        }
        // tags may have been moved from, so it is given a known empty state before reuse.
        tags = {};
        movetext.clear();
        hasMoves = false;
    };
    auto tooMany = [&] {
        if (games.size() > maxGames)
            throw BakeError::document(std::string(name) + " has more than 200,000 games.");
    };
    std::size_t start = 0;
    while (start < text.size() || start == 0) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        line = Platform::trimmed(line);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']' && line.find(' ') != std::string_view::npos) {
            // A tag after moves begins the next game; tags in a row belong to the same one. Blank
            // lines don't set hasMoves, so they separate nothing.
            if (hasMoves)
                finish();
            // For [Event "Spring Open"] the blank is at 6, so the key is the five characters from
            // 1, Event.
            const std::size_t space = line.find(' ');
            tags.emplace_back(DataValue::Key(line.substr(1, space - 1)), DataValue::string(stripped(line.substr(space))));
        } else {
            // The line feed in front keeps lines apart, so that a semicolon comment ends with its
            // own line.
            movetext += '\n';
            movetext += line;
            if (!hasMoves && !Platform::trimmedWithBreaks(line).empty())
                hasMoves = true;
        }
        // Checked after each line, so that an oversized collection stops early instead of being
        // read to its end.
        tooMany();
        if (last)
            break;
        start = end + 1;
    }
    // The last game has no tag line after it to close it; the limit is then tested again because
    // this may add one more.
    finish();
    tooMany();
    if (games.empty())
        throw BakeError::document(std::string(name) + " has no chess games.");
    return DataValue::array(std::move(games));
}

} // namespace KilnhouseCore::MoreRecords
