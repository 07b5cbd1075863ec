#include <string>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/Regex.h"

namespace KilnhouseCore {

namespace {

using Platform::Regex;

// A scheme name that browsers still recognise with tabs or line breaks between its letters.
std::string scattered(std::string_view letters) {
    std::string pattern;
    for (const char letter : letters) {
        if (!pattern.empty())
            pattern += "[\\t\\n\\r]*";
        pattern += letter;
    }
    return pattern;
}

const Regex& activeElements() {
    static const Regex regex(R"(<(script|iframe|object|noscript)\b[\s\S]*?</\1\s*>)", Regex::caseInsensitive);
    return regex;
}
const Regex& dangerousTags() {
    static const Regex regex(R"(<(script|iframe|object|embed|link|meta|base)\b[^>]*>)", Regex::caseInsensitive);
    return regex;
}
// Removing a tag can join the text around it into a new one ("<scr<script>ipt>"): what still opens an
// active element afterwards loses its "<".
const Regex& rejoined() {
    static const Regex regex(R"(<(?=/?(?:script|iframe|object|noscript|embed|link|meta|base)\b))", Regex::caseInsensitive);
    return regex;
}
const Regex& tokens() {
    static const Regex regex(R"(<style[\s\S]*?</style>|<[^>]+>)", Regex::caseInsensitive);
    return regex;
}

// Character references that could spell a scheme or its colon once decoded; deleted, never decoded.
const Regex& references() {
    static const Regex regex(R"(&(#[xX]?[0-9a-fA-F]+|colon|tab|newline);?)", Regex::caseInsensitive);
    return regex;
}
// Event handlers run script in a browser; the delimiter before them stays.
const Regex& eventAttributes() {
    static const Regex regex(R"re(([\s/"'])on[\w-]*\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]*))re", Regex::caseInsensitive);
    return regex;
}
const Regex& webSchemes() {
    static const Regex regex("\\b(?:" + scattered("http") + "(?:[\\t\\n\\r]*s)?|" + scattered("ftp") + "|" +
                                 scattered("ws") + "(?:[\\t\\n\\r]*s)?|" + scattered("javascript") + ")\\s*:",
                             Regex::caseInsensitive);
    return regex;
}
const Regex& imports() {
    static const Regex regex("@import", Regex::caseInsensitive);
    return regex;
}
const Regex& protocolRelative() {
    static const Regex regex(R"(([=(,\s]["']?\s*)//)");
    return regex;
}
const Regex& fileScheme() {
    static const Regex regex("\\b" + scattered("file") + "\\s*:", Regex::caseInsensitive);
    return regex;
}
const Regex& rootedOrParent() {
    static const Regex regex(R"(([=(,\s]["']?\s*)(/|\.\./))");
    return regex;
}

std::string neutralise(std::string_view token, bool confined) {
    std::string out = references().replaceAll(token, "");
    out = eventAttributes().replaceAll(out, "$1");
    out = webSchemes().replaceAll(out, "blocked:");
    out = imports().replaceAll(out, "");
    out = protocolRelative().replaceAll(out, "$1blocked://");
    if (confined) {
        out = fileScheme().replaceAll(out, "blocked:");
        out = rootedOrParent().replaceAll(out, "$1blocked:$2");
    }
    return out;
}

} // namespace

std::string DocumentConverter::sanitize(std::string_view html, bool confined) {
    const std::string passive =
        rejoined().replaceAll(dangerousTags().replaceAll(activeElements().replaceAll(html, ""), ""), "&lt;");
    const std::string_view text = passive;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (const auto& match : tokens().allMatches(text)) {
        const auto range = *match.groups[0];
        out += text.substr(done, range.location - done);
        out += neutralise(text.substr(range.location, range.length), confined);
        done = range.location + range.length;
    }
    out += text.substr(done);
    return out;
}

} // namespace KilnhouseCore
