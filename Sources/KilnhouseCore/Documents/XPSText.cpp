/*
 * Turns the text of an XPS package into one HTML page, with a paragraph for each line and a rule
 * between pages. A first walk over the ZIP package only collects the page names, which are sorted
 * to fix each page's place. A second walk inflates the pages, and xpsPageLines joins the
 * positioned runs of each into lines. Pages may arrive in any order: each waits in its slot until
 * those before it are written.
 */
#include "KilnhouseCore/Documents/XPSText.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/NaturalOrder.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::MoreDocuments {
namespace {

constexpr std::size_t maxPages = 5000;
constexpr std::size_t maxPageBytes = 64 << 20;
// Pages past this much inflated XML count as unreadable: 5000 pages of 64 MiB would be 320 GiB.
constexpr std::size_t maxPackageBytes = std::size_t{1} << 30;
// The largest vertical distance, in the page's own units, at which two runs still count as one
// line.
constexpr double baselineTolerance = 3.0;

struct Run {
    double x;
    double y;
    std::string text;
};

// The whole attribute must be a number; anything else is 0.
double coordinate(const Platform::XMLEvents::Attributes& attributes, std::string_view name) {
    const auto value = Platform::XMLEvents::attribute(attributes, name);
    if (!value || value->empty())
        return 0;
    std::string_view text = *value;
    // "+-1" reads as -1 here.
    if (text.front() == '+')
        text.remove_prefix(1);
    return NumberText::finiteValue(text).value_or(0);
}

// The ending is compared in lower case, so "1.FPAGE" is a page as well.
bool isPagePart(std::string_view name) {
    return Platform::asciiLowercased(name).ends_with(".fpage");
}

} // namespace

std::vector<std::string> xpsPageLines(std::string_view pageXML) {
    std::vector<Run> runs;
    Mapper mapper;
    mapper.onStart = [&](std::string_view local, const Platform::XMLEvents::Attributes& attributes) {
        if (local != "Glyphs" || attributes.empty())
            return;
        const auto unicode = Platform::XMLEvents::attribute(attributes, "UnicodeString");
        if (!unicode || unicode->empty())
            return;
        std::string_view text = *unicode;
        // A leading "{}" is XAML's escape for text that begins with a brace and isn't part of the
        // text: "{}{a}" stands for "{a}".
        if (text.starts_with("{}"))
            text.remove_prefix(2);
        runs.push_back({coordinate(attributes, "OriginX"), coordinate(attributes, "OriginY"), std::string(text)});
    };
    // A page that breaks off keeps the runs read before the error.
    (void)mapper.parse(pageXML);

    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        const double apart = std::fabs(a.y - b.y);
        return apart > baselineTolerance ? a.y < b.y : a.x < b.x;
    });
    std::vector<std::string> lines;
    double lineY = 0;
    for (Run& run : runs) {
        // The distance is measured from the line's first run, so a line can't drift downwards.
        // Runs at heights 100, 102 and 104, each further right, give two lines: 104 is 4 away from
        // 100.
        if (!lines.empty() && std::fabs(lineY - run.y) <= baselineTolerance) {
            lines.back() += ' ';
            lines.back() += run.text;
        } else {
            lines.push_back(std::move(run.text));
            lineY = run.y;
        }
    }
    return lines;
}

std::string xps(const std::filesystem::path& path, const BakeJob* job) {
    const std::string name = path.filename().string();
    ZipMembers::Walk limits;
    limits.job = job;
    // Without a job nothing else stops a stuck package.
    limits.timeLimit = std::chrono::minutes(5);

    // A limit of 0 and an empty callback: this walk is there for the list of names alone. No
    // listing ends like a package without pages.
    const auto listing = ZipMembers::walk(
        path, [](std::string_view) { return std::size_t{0}; },
        [](std::string_view, std::optional<std::string>) {}, limits);
    std::vector<std::string> pages;
    if (listing)
        for (const std::string& member : *listing)
            if (isPagePart(member))
                pages.push_back(member);
    if (pages.empty())
        throw BakeError::document(name + " has no pages.");
    const Platform::NaturalOrder less;
    // The order comes from the part names alone. The cut below must follow the sort, so that the
    // first pages are the ones kept.
    std::stable_sort(pages.begin(), pages.end(), [&](const auto& a, const auto& b) { return less(a, b); });
    if (pages.size() > maxPages)
        pages.resize(maxPages);

    // std::less<> lets the callbacks look up a string_view without building a string each time.
    std::map<std::string, std::size_t, std::less<>> order;
    for (std::size_t index = 0; index < pages.size(); ++index)
        order.emplace(pages[index], index);

    // Pages go into the page as their turn comes; one read ahead of its turn waits as its paragraphs,
    // so a package written in order holds no more than the page being made.
    std::string page(pageOpening);
    page += '\n';
    std::vector<std::optional<std::string>> waiting(pages.size());
    std::size_t next = 0;
    std::size_t count = 0;
    // next is the first page not yet written. If pages 0, 2 and 1 arrive in that order, 2 waits
    // until 1 is there, and then both are written.
    const auto flush = [&] {
        for (; next < waiting.size() && waiting[next]; ++next) {
            page += *waiting[next];
            waiting[next].reset();
        }
    };
    std::size_t spent = 0;
    ZipMembers::walk(
        path,
        [&](std::string_view member) -> std::size_t {
            if (!order.contains(member) || spent >= maxPackageBytes)
                return 0;
            // The subtraction can't wrap, as a spent budget has returned above. With 1000 MiB
            // used, the next page may inflate to 24 MiB and not to 64.
            return std::min(maxPageBytes, maxPackageBytes - spent);
        },
        [&](std::string_view member, std::optional<std::string> bytes) {
            const auto found = order.find(member);
            // A page without bytes leaves its slot empty; the loop after the walk fills it.
            if (!bytes || found == order.end())
                return;
            spent += bytes->size();
            const std::size_t index = found->second;
            // The rule goes before each page but the first, so pages can be joined as they are.
            std::string paragraphs = index > 0 ? "<hr>\n" : "";
            for (const std::string& line : xpsPageLines(*bytes)) {
                paragraphs += "<p>";
                Platform::appendHTMLEscaped(paragraphs, line);
                paragraphs += "</p>\n";
                ++count;
            }
            waiting[index] = std::move(paragraphs);
            flush();
        },
        limits);
    // A page that failed to inflate or wasn't reached is an empty one: its rule alone.
    while (next < waiting.size()) {
        // Filling the first gap lets flush go on through the pages waiting behind it. If only page
        // 1 of 0 to 2 is missing, one round writes its rule and then page 2.
        waiting[next] = next > 0 ? "<hr>\n" : "";
        flush();
    }
    // Counts lines over all pages, so a package is refused only if none of its pages gave text.
    if (count == 0)
        throw BakeError::document(name + " has no text to convert. Its pages may be scanned images.");
    page += "</body></html>";
    return page;
}

} // namespace KilnhouseCore::MoreDocuments
