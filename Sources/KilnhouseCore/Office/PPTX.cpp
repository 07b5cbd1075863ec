/*
 * Reads a PowerPoint package and yields either its slide parts in order or their text with
 * headings. Both public entry points call `read`, which fills a Deck in one walk over the package,
 * and then `order`, which works from that Deck alone and never goes back to the file. They part
 * ways on failure: `slideOrder` turns every exception into an empty list, while `text` lets
 * exceptions reach its caller.
 */
#include "KilnhouseCore/Office/PPTX.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Office/OfficeZip.h"

namespace fs = std::filesystem;
using Platform::XMLEvents::Attributes;

namespace KilnhouseCore::PPTX {
namespace {

// 16 MiB for the two index parts, then 64 MiB for a slide when only its hidden flag is wanted and
// 256 MiB when its text is.
constexpr std::size_t presentationLimit = 16'777'216;
constexpr std::size_t hiddenTestLimit = 67'108'864;
constexpr std::size_t slideTextLimit = 268'435'456;
// The slide root's hidden flag sits in its start tag, near the top of the part.
constexpr std::size_t hiddenFlagWindow = 600;

constexpr std::string_view presentationPart = "ppt/presentation.xml";
constexpr std::string_view relationshipsPart = "ppt/_rels/presentation.xml.rels";

// The prefix keeps out neighbours such as ppt/slides/_rels/slide1.xml.rels and
// ppt/slideLayouts/slideLayout1.xml.
bool isSlide(std::string_view name) {
    return name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
}

// `paragraphs` stays empty unless the deck was read with text, so emptiness alone doesn't mean a
// slide without words.
struct Slide {
    bool hidden = false;
    std::vector<std::string> paragraphs;
};

struct Deck {
    // Slide names as the walk returned them, including slides whose content never arrived.
    std::vector<std::string> listed;
    std::string presentation, relationships;
    // Slides that could be read; the others are kept in the order but have no text.
    std::unordered_map<std::string, Slide> slides;
};

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// A paragraph's text may be split over several runs, so pieces gather in `buffer` until the
// paragraph ends: runs "Hel" and "lo" give "Hello". Blank paragraphs are dropped, but the buffer
// is cleared for them too, or their spaces would lead the next one.
std::vector<std::string> paragraphs(std::string_view xml) {
    std::vector<std::string> result;
    std::string buffer;
    OfficeZip::Scanner scanner;
    scanner.onEnd = [&](std::string_view name, const std::string& text) {
        const std::string_view local = OfficeZip::localName(name);
        if (local == "t") {
            buffer += text;
        } else if (local == "p") {
            if (!blank(buffer))
                result.push_back(buffer);
            buffer.clear();
        }
    };
    scanner.run(xml); // paragraphs before an error stand
    return result;
}

// The whole deck in one pass over the package; with `withText`, each slide's paragraphs too.
Deck read(const fs::path& path, const BakeJob* job, bool withText) {
    Deck deck;
    const auto names = ZipMembers::walk(
        path,
        [&](std::string_view name) -> std::size_t {
            if (name == presentationPart || name == relationshipsPart)
                return presentationLimit;
            if (isSlide(name))
                return withText ? slideTextLimit : hiddenTestLimit;
            return 0;
        },
        [&](std::string_view name, std::optional<std::string> bytes) {
            // A slide without bytes gets no entry in `slides`; `order` then can't call it hidden,
            // and `text` skips it.
            if (!bytes || bytes->empty())
                return;
            if (name == presentationPart) {
                deck.presentation = std::move(*bytes);
            } else if (name == relationshipsPart) {
                deck.relationships = std::move(*bytes);
            } else {
                Slide slide;
                // Looking only at the start keeps a show="0" deeper in the slide from hiding it.
                slide.hidden = std::string_view(*bytes).substr(0, hiddenFlagWindow).find("show=\"0\"") !=
                               std::string_view::npos;
                if (withText)
                    slide.paragraphs = paragraphs(*bytes);
                deck.slides.emplace(std::string(name), std::move(slide));
            }
        },
        {.job = job});
    if (names)
        for (const std::string& name : *names)
            if (isSlide(name))
                deck.listed.push_back(name);
    return deck;
}

// Compares by value, so slide2 precedes slide10; names with equal numbers keep their package
// order.
std::vector<std::string> byNumber(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return number(a) < number(b); });
    return names;
}

// Follows the presentation's slide list: each entry's relationship id leads to a target, which
// must be a slide listed in the package. Number order stands in when either index part is missing
// or no entry resolves.
std::vector<std::string> order(const Deck& deck) {
    if (deck.presentation.empty() || deck.relationships.empty())
        return byNumber(deck.listed);
    std::map<std::string, std::string, std::less<>> targets;
    OfficeZip::Scanner rels;
    rels.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (!name.ends_with("Relationship") || attributes.empty())
            return;
        const auto id = Platform::XMLEvents::attribute(attributes, "Id");
        const auto target = Platform::XMLEvents::attribute(attributes, "Target");
        // Targets become package member names: "slides/slide1.xml" and "/ppt/slides/slide1.xml"
        // both end as "ppt/slides/slide1.xml". A repeated id keeps its last target.
        if (id && target)
            targets.insert_or_assign(std::string(*id), target->starts_with('/') ? std::string(target->substr(1))
                                                                                : "ppt/" + std::string(*target));
    };
    rels.run(deck.relationships);

    // These views point into `deck.listed`, which must stay unchanged while the set is used.
    const std::unordered_set<std::string_view> listed(deck.listed.begin(), deck.listed.end());
    std::vector<std::string> ordered;
    OfficeZip::Scanner presentation;
    presentation.onStart = [&](std::string_view name, const Attributes& attributes) {
        if (!name.ends_with("sldId"))
            return;
        // The relationships namespace may have another prefix, so any attribute ending in ":id"
        // will do. The entry's plain `id` has no colon and can't be mistaken for it.
        std::optional<std::string_view> id = Platform::XMLEvents::attribute(attributes, "r:id");
        if (!id)
            for (const auto& attribute : attributes)
                if (attribute.name.ends_with(":id")) {
                    id = attribute.value;
                    break;
                }
        if (!id)
            return;
        const auto found = targets.find(*id);
        if (found != targets.end() && listed.contains(found->second))
            ordered.push_back(found->second);
    };
    presentation.run(deck.presentation);

    std::vector<std::string> candidates = ordered.empty() ? byNumber(deck.listed) : std::move(ordered);
    // A slide that couldn't be read isn't found here and keeps its place.
    std::erase_if(candidates, [&](const std::string& name) {
        const auto slide = deck.slides.find(name);
        return slide != deck.slides.end() && slide->second.hidden;
    });
    return candidates;
}

} // namespace

// Joins all digits in the name, wherever they stand, so "a1b2" gives 12. A number too large for
// the type gives 0, as does a name without digits.
long long number(std::string_view name) {
    std::string digits;
    for (const char c : name)
        if (c >= '0' && c <= '9')
            digits += c;
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

std::vector<std::string> slideOrder(const fs::path& path, const BakeJob* job) {
    try {
        return order(read(path, job, false));
    } catch (...) {
        return {}; // a cancel shows at the caller's own check
    }
}

Platform::AttributedText text(const fs::path& path, const BakeJob* job) {
    const Deck deck = read(path, job, true);
    const std::vector<std::string> slides = order(deck);
    if (slides.empty())
        throw BakeError::document(path.filename().string() + " has no slides.");
    Platform::AttributedText result;
    Platform::CharacterStyle heading;
    heading.bold = true;
    heading.pointSize = 18;
    Platform::CharacterStyle body;
    body.pointSize = 12;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        const auto slide = deck.slides.find(slides[i]);
        if (slide == deck.slides.end())
            continue; // unreadable: its number stays unused
        // N is the position in the ordered list, not the part's number. If the third of four
        // slides is unreadable, the headings are Slide 1, Slide 2 and Slide 4.
        result.appendText("Slide " + std::to_string(i + 1) + "\n", heading);
        std::string lines;
        for (const std::string& paragraph : slide->second.paragraphs) {
            if (!lines.empty())
                lines += '\n';
            lines += paragraph;
        }
        result.appendText((slide->second.paragraphs.empty() ? std::string("(no text)") : lines) + "\n\n", body);
    }
    return result;
}

} // namespace KilnhouseCore::PPTX
