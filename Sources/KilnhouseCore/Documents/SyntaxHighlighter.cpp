/*
 * Colours source text with one scanner shared by all languages; the extension changes only which
 * comment marks count. The scanner walks the bytes once and yields marked stretches in order and
 * without overlap. Two callers build on that: one fills the gaps with plain runs to give back the
 * whole text styled, the other converts the byte offsets to UTF-16 positions. Both rely on the
 * order of the stretches, so a change to the scanner must keep it.
 */
#include "KilnhouseCore/Documents/SyntaxHighlighter.h"

#include <cstdint>

namespace KilnhouseCore::SyntaxHighlighter {

namespace {

// A half-open stretch of bytes: `to` is the first byte after it, so its length is to - from.
struct ByteRange {
    std::size_t from;
    std::size_t to;
    Role role;
};
enum class Comments : std::uint8_t { hash, dash, c };

// The limit is inclusive: a text of exactly this many units is still coloured.
constexpr std::size_t maxUnits = 2000000;

// One set serves all extensions, so a word is coloured even in a language that doesn't reserve it.
// Matching is exact in case: "select" is found and "SELECT" isn't, which is why "None", "True" and
// "False" have their own entries.
const std::unordered_set<std::string_view>& keywords() {
    static const std::unordered_set<std::string_view> words = {
        "func",     "let",       "var",      "if",         "else",     "for",        "while",     "return",
        "import",   "class",     "struct",   "enum",       "protocol", "extension",  "public",    "private",
        "internal", "static",    "final",    "guard",      "switch",   "case",       "default",   "break",
        "continue", "do",        "try",      "catch",      "throw",    "throws",     "async",     "await",
        "in",       "is",        "as",       "nil",        "null",     "true",       "false",     "self",
        "this",     "super",     "new",      "void",       "int",      "char",       "float",     "double",
        "bool",     "boolean",   "string",   "const",      "def",      "lambda",     "from",      "pass",
        "None",     "True",      "False",    "and",        "or",       "not",        "with",      "yield",
        "fn",       "impl",      "trait",    "mut",        "pub",      "use",        "mod",       "match",
        "package",  "interface", "type",     "go",         "defer",    "chan",       "map",       "range",
        "function", "export",    "extends",  "implements", "typeof",   "instanceof", "unsigned",  "signed",
        "long",     "short",     "sizeof",   "typedef",    "include",  "define",     "namespace", "using",
        "template", "virtual",   "override", "val",        "fun",      "object",     "when",      "elif",
        "end",      "then",      "local",    "begin",      "select",   "where",      "insert",    "update",
        "delete",   "create",    "table",    "into",       "values",   "join",       "on",        "group",
        "order",    "by"};
    return words;
}

Comments commentsFor(std::string_view ext) {
    static const std::unordered_set<std::string_view> hash = {
        "py",  "rb",   "sh", "zsh", "bash", "fish", "pl",       "r",     "yaml",
        "yml", "toml", "ex", "exs", "jl",   "tf",   "makefile", "cmake", "ps1"};
    if (hash.contains(ext))
        return Comments::hash;
    if (ext == "sql" || ext == "lua" || ext == "hs")
        return Comments::dash;
    // An unknown or empty extension ends up here too, and so does an upper-case one, as the
    // comparisons are exact.
    return Comments::c;
}

bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
// UTF-8 bytes of characters above U+007F are all above 127, as their UTF-16 units are.
bool isWord(unsigned char c) {
    return isLetter(c) || isDigit(c) || c == '_' || c > 127;
}

// Counts characters by their first bytes, skipping continuation bytes (binary 10xxxxxx). A first
// byte of 0xF0 or more starts a four-byte character, which takes a surrogate pair: "é" counts 1
// and an emoji such as U+1F600 counts 2.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Plain text gets its explicit colour and font here as well, so all runs have the same form; only
// comments are italic.
Platform::TextRun run(std::string_view text, Role role) {
    return {std::string(text), colour(role), std::string(monospacedFamily), {}, 10, role == Role::comment};
}

// The coloured stretches of the text in byte offsets, in order and apart; none past the size limit.
std::vector<ByteRange> byteRanges(std::string_view text, std::string_view ext) {
    std::vector<ByteRange> found;
    if (text.empty() || utf16Units(text) > maxUnits)
        return found;
    const Comments comments = commentsFor(ext);
    const auto mark = [&](std::size_t from, std::size_t to, Role role) { found.push_back({from, to, role}); };
    const auto at = [&text](std::size_t p) { return static_cast<unsigned char>(text[p]); };
    std::size_t p = 0;
    // Each branch moves p forward by at least one byte, so the loop ends. The order of the tests
    // matters: comments come before quotes, and whatever starts first swallows the marks inside
    // it, so "//" within a string starts no comment.
    while (p < text.size()) {
        const unsigned char c = at(p);
        const std::string_view rest = text.substr(p);
        const bool lineComment = (comments == Comments::hash && c == '#') ||
                                 (comments == Comments::c && rest.starts_with("//")) ||
                                 (comments == Comments::dash && rest.starts_with("--"));
        if (lineComment) {
            // The comment stops before its newline, which stays plain. On the last line find gives
            // npos, and the minimum turns that into the end of the text.
            const std::size_t end = std::min(text.find('\n', p), text.size());
            mark(p, end, Role::comment);
            p = end;
        } else if (comments != Comments::hash && rest.starts_with("/*")) {
            const std::size_t close = text.find("*/", p + 2);
            const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
            mark(p, end, Role::comment);
            p = end;
        } else if (c == '"' || c == '\'' || c == '`') {
            std::size_t q = p + 1;
            while (q < text.size()) {
                const unsigned char d = at(q);
                if (d == '\\') {
                    // Skips the escaped character unseen, so \" doesn't end the string and an
                    // escaped newline doesn't either. If the backslash is the last byte, q lands
                    // one past the end, which the minimum after the loop corrects.
                    q += 2;
                    continue;
                }
                ++q;
                // Double and single quotes left open end at the newline, which belongs to the
                // stretch, so a stray quote colours one line at most unless its newline is
                // escaped. Backtick strings may span lines.
                if (d == c || (d == '\n' && c != '`'))
                    break;
            }
            const std::size_t end = std::min(q, text.size());
            mark(p, end, Role::string);
            p = end;
        } else if (isDigit(c) && !(p > 0 && isWord(at(p - 1)))) {
            std::size_t q = p;
            // Letters, underscores and dots belong to the number, so "0xFF", "1.5f" and "10px" are
            // one stretch each. A sign isn't included: "1e-5" gives "1e" and "5" with a plain "-"
            // between.
            while (q < text.size() && (isWord(at(q)) || at(q) == '.'))
                ++q;
            mark(p, q, Role::number);
            p = q;
        } else if (isWord(c)) {
            // The whole word is taken before the lookup, so the "int" inside "print" or "int32"
            // isn't coloured.
            std::size_t q = p;
            while (q < text.size() && isWord(at(q)))
                ++q;
            if (keywords().contains(text.substr(p, q - p)))
                mark(p, q, Role::keyword);
            p = q;
        } else {
            // Bytes above 127 count as word bytes, so only single-byte characters get here and
            // stepping by one never splits a character.
            ++p;
        }
    }
    return found;
}

} // namespace

// The table is indexed by the value of Role, so its entries must stay in the enum's order: plain,
// keyword, string, number, comment.
std::uint32_t colour(Role role) {
    static constexpr std::uint32_t colours[] = {0x1F1F1F, 0x9C2494, 0xC41A17, 0x1C00CF, 0x5C6B78};
    return colours[static_cast<int>(role)];
}

Platform::StyledText highlight(std::string_view text, std::string_view ext) {
    Platform::StyledText runs;
    // End of the text already emitted. The gap between it and the next stretch becomes a plain
    // run, and touching stretches leave no empty run. For "let x" the result is a keyword run
    // "let" and then a plain run " x".
    std::size_t plainStart = 0;
    for (const ByteRange& range : byteRanges(text, ext)) {
        if (range.from > plainStart)
            runs.push_back(run(text.substr(plainStart, range.from - plainStart), Role::plain));
        runs.push_back(run(text.substr(range.from, range.to - range.from), range.role));
        plainStart = range.to;
    }
    // Emits the tail after the last stretch. With no stretches, as for a text over the size limit,
    // this is the whole text in one run; an empty text gives no runs.
    if (plainStart < text.size())
        runs.push_back(run(text.substr(plainStart), Role::plain));
    return runs;
}

std::vector<Range> ranges(std::string_view text, std::string_view ext) {
    std::vector<Range> out;
    std::size_t byte = 0;
    std::size_t units = 0;
    // Byte offsets become UTF-16 units in one forward walk, as the ranges come in order.
    const auto unitsAt = [&](std::size_t target) {
        // The position and count persist between calls, so targets must never decrease; a smaller
        // one would return the count of the later position. In `é "a"` the string covers bytes 3
        // to 6, which become units 2 to 5: location 2, length 3.
        for (; byte < target; ++byte) {
            const auto c = static_cast<unsigned char>(text[byte]);
            if ((c & 0xC0) != 0x80)
                units += c >= 0xF0 ? 2 : 1;
        }
        return units;
    };
    for (const ByteRange& range : byteRanges(text, ext)) {
        const std::size_t from = unitsAt(range.from);
        const std::size_t to = unitsAt(range.to);
        out.push_back({from, to - from, range.role, colour(range.role), range.role == Role::comment});
    }
    return out;
}

// Entries have no leading dot, and the set is built on first use and lives until the program ends.
// The colouring functions don't consult it, so an extension missing here is still coloured if it
// is passed to them.
const std::unordered_set<std::string>& codeExtensions() {
    static const std::unordered_set<std::string> extensions = {
        "swift", "c",    "h",     "m",    "mm",   "cpp",         "cc",     "cxx",    "hpp",     "hh",
        "java",  "kt",   "kts",   "cs",   "go",   "rs",          "py",     "rb",     "php",     "js",
        "mjs",   "cjs",  "ts",    "tsx",  "jsx",  "sh",          "zsh",    "bash",   "fish",    "pl",
        "lua",   "r",    "scala", "dart", "sql",  "css",         "scss",   "less",   "json",    "yaml",
        "yml",   "toml", "ini",   "xml",  "html", "htm",         "vue",    "svelte", "zig",     "nim",
        "hs",    "ex",   "exs",   "erl",  "clj",  "groovy",      "gradle", "ps1",    "bat",     "cmd",
        "asm",   "s",    "vb",    "fs",   "ml",   "jl",          "tf",     "proto",  "graphql", "makefile",
        "cmake", "f90",  "f95",   "f03",  "f",    "applescript", "ino",    "sol",    "v",       "sv",
        "vhd",   "elm",  "purs",  "rkt",  "lisp", "scm",         "fsx",    "cr",     "d"};
    return extensions;
}

} // namespace KilnhouseCore::SyntaxHighlighter
