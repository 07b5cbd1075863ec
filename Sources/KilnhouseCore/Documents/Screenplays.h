#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"

// Screenplays from Fountain text and Final Draft files, laid out as one page in the usual script form.
namespace KilnhouseCore::MoreDocuments {

struct Element {
    enum class Kind {
        titleField,
        scene,
        action,
        character,
        parenthetical,
        dialogue,
        transition,
        centered,
        lyric,
        section,
        pageBreak
    };
    Kind kind;
    std::string text;
    // The title field's key; empty for every other kind.
    std::string key;

    bool operator==(const Element&) const = default;
};

// A Fountain script as elements: title page, scenes, cues and dialogue, transitions, sections, lyrics,
// centred text and page breaks; boneyard comments and notes removed. Never fails.
std::vector<Element> fountain(std::string_view text);

// A Final Draft file's paragraphs as elements. Throws "This Final Draft file couldn't be read." for
// XML that isn't well formed and "This Final Draft file has no script text." when nothing is left.
std::vector<Element> finalDraft(const XMLInput& data);

// The elements as one page: Courier 12 pt, scene headings bold in capitals, indented cues and
// dialogue, transitions to the right, the title page centred. Never fails.
std::string screenplay(const std::vector<Element>& elements, std::string_view title);

} // namespace KilnhouseCore::MoreDocuments
