#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"

#include <algorithm>
#include <array>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "Platform/FileSystem.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/XMLText.h"

// Manual pages: mandoc formats them completely when it is here; otherwise a small reader keeps the
// section headings, paragraph breaks, the words of the common font macros and the text lines.
namespace KilnhouseCore::MoreDocuments {

namespace {

constexpr double formatterSeconds = 30;
constexpr std::size_t formatterOutputLimit = 64 << 20;

// The characters of the page outside its tags, so "<p>x</p>" has some and "<div></div>" none.
bool hasText(std::string_view html) {
    bool inTag = false;
    for (char c : html) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag && c != ' ' && c != '\n' && c != '\t' && c != '\r')
            return true;
    }
    return false;
}

// mandoc frames even an empty or comment-only file with a title bar and a footer: only what its
// manual-text division holds counts.
bool hasManualText(std::string_view fragment) {
    constexpr std::string_view opening = R"(<div class="manual-text">)";
    const std::size_t start = fragment.find(opening);
    if (start == std::string_view::npos)
        return hasText(fragment);
    const std::size_t end = fragment.rfind("</div>");
    const std::size_t from = start + opening.size();
    return hasText(fragment.substr(from, end == std::string_view::npos || end < from ? std::string_view::npos
                                                                                     : end - from));
}

std::optional<std::string> formatted(const std::filesystem::path& path) {
    const auto mandoc = ProcessRunner::tool("mandoc");
    if (!mandoc)
        return std::nullopt;
    // mandoc follows ".so" requests to files relative to its working folder (it refuses absolute
    // paths and ".." itself): an empty folder of its own leaves every such request unresolved, so
    // a page can't pull in the user's files; mandoc then writes the name as text.
    std::optional<Platform::EmptyFolder> folder;
    try {
        folder.emplace();
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    ProcessRunner::RunOptions options;
    options.timeout = formatterSeconds;
    options.outputLimit = formatterOutputLimit;
    options.directory = folder->path();
    const auto result = ProcessRunner::run(
        *mandoc, {"-T", "html", "-O", "fragment", "--", std::filesystem::absolute(path).string()}, options);
    if (result.status >= 2 || result.output.empty())
        return std::nullopt;
    const std::string fragment =
        Platform::lossyUTF8({reinterpret_cast<const char*>(result.output.data()), result.output.size()});
    if (!hasManualText(fragment))
        return std::nullopt;
    return std::string(pageOpening) + fragment + "</body></html>";
}

bool isOneOf(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 8> fontMacros = {".B", ".I", ".Nm", ".Nd", ".Fl", ".Ar", ".Pa", ".Em"};
constexpr std::array<std::string_view, 6> paragraphMacros = {".PP", ".LP", ".P", ".Pp", ".TP", ".IP"};

// A text line without font escapes (\fB, \fI, \fR, \fP), "\-" as a hyphen, escaped.
void appendTextLine(std::string& page, std::string_view line) {
    std::string plain;
    plain.reserve(line.size());
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '\\' && at + 2 < line.size() && line[at + 1] == 'f' &&
            (line[at + 2] == 'B' || line[at + 2] == 'I' || line[at + 2] == 'R' || line[at + 2] == 'P')) {
            at += 2;
            continue;
        }
        if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '-') {
            plain += '-';
            ++at;
            continue;
        }
        plain += line[at];
    }
    Platform::appendHTMLEscaped(page, plain);
    page += '\n';
}

void appendLine(std::string& page, std::string_view line) {
    if (line.starts_with(".\\\"") || line.starts_with("'\\\""))
        return;
    if (line.starts_with(".SH ") || line.starts_with(".Sh ")) {
        std::string heading(line.substr(4));
        std::erase(heading, '"');
        page.append("<h2>");
        Platform::appendHTMLEscaped(page, heading);
        page.append("</h2>\n");
        return;
    }
    if (!line.starts_with(".")) {
        appendTextLine(page, line);
        return;
    }
    const std::size_t blank = line.find(' ');
    const std::string_view name = line.substr(0, blank);
    const bool hasRest = blank != std::string_view::npos && blank + 1 < line.size();
    if (hasRest && isOneOf(name, fontMacros)) {
        Platform::appendHTMLEscaped(page, line.substr(blank + 1));
        page += ' ';
    } else if (isOneOf(name, paragraphMacros)) {
        page += "<br><br>\n";
    }
}

std::string builtIn(const std::filesystem::path& path) {
    const std::string text = DocumentConverter::plainText(path);
    std::string page(pageOpening);
    page += '\n';
    const std::size_t opening = page.size();
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size();) {
        if (at == text.size()) {
            appendLine(page, std::string_view(text).substr(start));
            break;
        }
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (Platform::isLineBreak(scalar)) {
            appendLine(page, std::string_view(text).substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    // Characters, not bytes: a heading of two accented letters is as much text as one of two plain ones.
    std::size_t content = 0;
    for (std::size_t at = opening; at < page.size(); at += Platform::scalarAt(page, at).second)
        ++content;
    if (content <= 12)
        throw BakeError::document(path.filename().string() + " has no manual text.");
    return page + "</body></html>";
}

} // namespace

std::string manual(const std::filesystem::path& path) {
    if (auto page = formatted(path))
        return std::move(*page);
    return builtIn(path);
}

} // namespace KilnhouseCore::MoreDocuments
