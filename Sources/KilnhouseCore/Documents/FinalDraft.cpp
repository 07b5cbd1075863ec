/*
 * Reads the paragraphs of a Final Draft XML file into screenplay elements, in document order. The
 * optional type doubles as the parser state: it holds a value while a paragraph is being
 * collected, and text that arrives without it is dropped. The start callback opens a paragraph and
 * clears the buffers, the text callback fills them, and the end callback chooses a buffer and adds
 * the element.
 */
#include <optional>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Documents/Screenplays.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreDocuments {
namespace {

using Kind = Element::Kind;

// Matches the type exactly, including case. An unlisted type becomes action, so its text is kept
// rather than lost.
Kind kindOfParagraph(std::string_view type) {
    if (type == "Scene Heading" || type == "Shot")
        return Kind::scene;
    if (type == "Character")
        return Kind::character;
    if (type == "Parenthetical")
        return Kind::parenthetical;
    if (type == "Dialogue")
        return Kind::dialogue;
    if (type == "Transition")
        return Kind::transition;
    if (type == "Lyrics")
        return Kind::lyric;
    return Kind::action;
}

} // namespace

std::vector<Element> finalDraft(const XMLInput& data) {
    std::vector<Element> elements;
    std::optional<std::string> type;
    // Only the character data of Text runs counts: the program indents the runs of one paragraph with
    // line breaks and blanks that would otherwise split its sentences. A paragraph written without
    // runs keeps all its text.
    std::string runs;
    std::string loose;
    bool sawRun = false;
    int inRun = 0;

    Mapper mapper;
    mapper.onStart = [&](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        if (name == "Paragraph") {
            const auto written = Platform::XMLEvents::attribute(attributes, "Type");
            // A paragraph without a Type attribute counts as action.
            type = written ? std::string(*written) : std::string("Action");
            runs.clear();
            loose.clear();
            sawRun = false;
            inRun = 0;
        } else if (name == "TitlePage") {
            type.reset();
        } else if (name == "Text" && type) {
            ++inRun;
            sawRun = true;
        }
    };
    mapper.onText = [&](std::string_view text) {
        if (!type)
            return;
        // Kept even when runs are present, because whether the paragraph has a Text run is known
        // for certain only at its end.
        loose += text;
        if (inRun > 0)
            runs += text;
    };
    mapper.onEnd = [&](std::string_view name) {
        if (name == "Text" && inRun > 0) {
            --inRun;
            return;
        }
        if (name != "Paragraph" || !type)
            return;
        // Runs "Hello " and "there" on separate indented lines give "Hello there", without the
        // line breaks between them. A paragraph whose text is blank after trimming adds no
        // element.
        const std::string_view text = Platform::trimmedWithBreaks(sawRun ? runs : loose);
        if (!text.empty())
            elements.push_back({kindOfParagraph(*type), std::string(text), {}});
        // Closes the paragraph, so the white space before the next one isn't collected.
        type.reset();
    };
    if (!mapper.parse(data))
        throw BakeError::document("This Final Draft file couldn't be read.");
    if (elements.empty())
        throw BakeError::document("This Final Draft file has no script text.");
    return elements;
}

} // namespace KilnhouseCore::MoreDocuments
