/*
 * Parses a page into a Gumbo tree and writes it back as new markup, keeping just what the lists
 * below allow. The tree is walked parent before children: an element may be written with its tags,
 * reduced to its content, or left out with all it holds. Addresses in attributes and in CSS go
 * through one check, which puts "blocked:" in front of those it refuses, so they no longer lead
 * anywhere. The confined flag is handed down from the entry point to that check and narrows it to
 * addresses within the page's own folder.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/HTMLTree.h"
#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"
#include "Platform/XMLText.h"
#include "Platform/Text.h"

namespace KilnhouseCore {

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = Platform::asciiLower(c);
    return out;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeByte(char c) {
    return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Elements that go with everything inside them: scripts, embedded and framed documents, places
// that change how the page or its addresses are read, and foreign markup that can carry links.
bool isDroppedWhole(std::string_view name) {
    // Tested before the kept list, so a name found here goes even if the other list were to name
    // it as well.
    return Platform::isOneOf(name, {"script", "noscript", "iframe", "frame", "frameset", "noframes", "object", "embed", "applet",
                        "param", "base", "meta", "link", "template", "svg", "math", "noembed", "area", "map",
                        "input", "keygen", "track", "bgsound", "portal", "canvas", "dialog"});
}

// What stays as markup; other elements leave only their content.
bool isKept(std::string_view name) {
    return Platform::isOneOf(name,
                 {"html",   "head",     "body",    "title",  "style",   "a",       "abbr",       "acronym", "address",
                  "article", "aside",   "b",       "bdi",    "bdo",     "big",     "blockquote", "br",      "caption",
                  "center", "cite",     "code",    "col",    "colgroup", "dd",     "del",        "details", "dfn",
                  "div",    "dl",       "dt",      "em",     "figcaption", "figure", "font",     "footer",  "h1",
                  "h2",     "h3",       "h4",      "h5",     "h6",      "header",  "hgroup",     "hr",      "i",
                  "img",    "ins",      "kbd",     "li",     "main",    "mark",    "nav",        "nobr",    "ol",
                  "p",      "picture",  "pre",     "q",      "rp",      "rt",      "ruby",       "s",       "samp",
                  "section", "small",   "source",  "span",   "strike",  "strong",  "sub",        "summary", "sup",
                  "table",  "tbody",    "td",      "tfoot",  "th",      "thead",   "time",       "tr",      "tt",
                  "u",      "ul",       "var",     "wbr"});
}

// The serializer gives these no end tag and doesn't visit children for them, so the names here
// must also be on the kept list to be written at all.
bool isAllowedVoid(std::string_view name) { return Platform::isOneOf(name, {"br", "col", "hr", "img", "source", "wbr"}); }

// Attributes that only describe presentation or structure.
bool isPlainAttribute(std::string_view name) {
    // Values of these attributes are copied with no address check, so a name whose value can be
    // loaded or followed belongs in isAddressAttribute instead.
    return Platform::isOneOf(name, {"abbr", "align", "alink", "alt", "axis", "bgcolor", "border", "cellpadding", "cellspacing",
                        "char", "charoff", "class", "clear", "color", "cols", "colspan", "compact", "datetime",
                        "dir", "face", "frame", "headers", "height", "hspace", "id", "label", "lang", "link",
                        "media", "name", "noshade", "nowrap", "open", "reversed", "rowspan", "rules", "scope",
                        "size", "span", "start", "summary", "text", "title", "type", "valign", "value", "vlink",
                        "vspace", "width", "xml:lang"});
}

// Attributes holding an address, on the elements where they name something.
bool isAddressAttribute(std::string_view element, std::string_view name) {
    // A name that fails its element test here is not on the plain list either, so the attribute is
    // left out: href stays on a, but goes from a div.
    if (name == "href")
        return element == "a";
    if (name == "src")
        return element == "img" || element == "source";
    if (name == "background")
        return Platform::isOneOf(element, {"body", "table", "tr", "td", "th"});
    if (name == "cite")
        return Platform::isOneOf(element, {"blockquote", "q", "del", "ins"});
    return false;
}

// An address as a browser reads it: surrounding spaces and controls, and tabs and line breaks
// anywhere, don't count. Web, script and unknown schemes and protocol-relative addresses become
// "blocked:" with the rest of the address; when confined, so do file addresses and paths that start
// at the root or climb above the page's folder.
std::string cleanedAddress(std::string_view written, bool confined, bool picture) {
    // Tabs and line breaks go first, from the whole text, so that a scheme split by one, as in
    // "java", a line break and "script:", is joined before it is looked for.
    std::string address;
    address.reserve(written.size());
    for (const char c : written)
        if (c != '\t' && c != '\n' && c != '\r')
            address += c;
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!address.empty() && isBlank(address.back()))
        address.pop_back();
    const auto first = std::find_if_not(address.begin(), address.end(), isBlank);
    address.erase(address.begin(), first);

    // A scheme: letters first, then scheme characters; spaces before the colon still count.
    std::size_t end = 0;
    // With no leading letter, end stays 0 and the text is treated as a path, whatever colons it
    // holds.
    if (!address.empty() && isASCIILetter(address[0]))
        while (end < address.size() && isSchemeByte(address[end]))
            ++end;
    // The colon may stand after spaces, so "javascript :x" is still seen as a scheme. In "my
    // file.png" the blank is followed by "f", not a colon, so it remains a path.
    std::size_t colon = end;
    while (colon < address.size() && (address[colon] == ' ' || address[colon] == '\f' || address[colon] == '\v'))
        ++colon;
    if (end > 0 && colon < address.size() && address[colon] == ':') {
        const std::string scheme = lowercased(std::string_view(address).substr(0, end));
        const std::string_view rest = std::string_view(address).substr(colon + 1);
        // A data address passes just for pictures, and then just when its content type starts with
        // "image/" in either case. The file scheme depends on confinement; mailto and cid pass in
        // both modes.
        const bool allowed = scheme == "mailto" || scheme == "cid" || (scheme == "file" && !confined) ||
                             (scheme == "data" && picture && lowercased(rest.substr(0, 6)) == "image/");
        // The refused scheme is cut off, not merely prefixed: "http:x" becomes "blocked:x".
        return allowed ? address : "blocked:" + std::string(rest);
    }
    // The query and fragment are cut from this working copy, since slashes and dots in them don't
    // move between folders. Backslashes count as slashes, as browsers read them. The address
    // returned is the one before these changes.
    std::string path = address.substr(0, address.find_first_of("?#"));
    std::replace(path.begin(), path.end(), '\\', '/');
    // Refused in both modes, because two leading slashes name a host and not a folder.
    if (path.starts_with("//"))
        return "blocked:" + address;
    if (!confined)
        return address;
    if (path.starts_with("/"))
        return "blocked:" + address;
    // Steps are counted as the browser resolves them, percent-escaped dots included.
    long depth = 0;
    // The depth is that of the folder reached so far, with 0 for the page's own. "a/../b.png" goes
    // 1, 0 and passes; "a/../../b.png" goes 1, 0, -1 and is blocked at the second climb, even if
    // later steps would come back down.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t stop = std::min(path.find('/', start), path.size());
        const std::string step = lowercased(std::string_view(path).substr(start, stop - start));
        // Percent-escaped dots are compared after lowercasing, so "%2E" and "%2e" are the same
        // here.
        if (step == ".." || step == ".%2e" || step == "%2e." || step == "%2e%2e") {
            // The check comes on the way, not at the end: "../a/b.png" would end at depth 0 or
            // above, yet it leaves the folder at its first step.
            if (--depth < 0)
                return "blocked:" + address;
        } else if (!step.empty() && step != "." && step != "%2e" && stop < path.size()) {
            // A last step with no slash after it is a file name and adds no depth. Empty steps add
            // none either, which can only make the count stricter.
            ++depth;
        }
        start = stop + 1;
    }
    return address;
}

// A CSS address written back: bare when nothing in it needs quoting, else as an escaped string.
std::string cssAddress(std::string_view address) {
    // An empty address passes this test as well, so the next condition sends it to the quoted
    // form, which gives a pair of empty quotes.
    const bool bare = std::all_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7F && c != '"' && c != '\'' && c != '(' && c != ')' && c != '\\' &&
               c != '<' && c != '>';
    });
    if (bare && !address.empty())
        return "url(" + std::string(address) + ")";
    std::string out = "url(\"";
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        // Escapes are written as hex followed by a space: a double quote, byte 0x22, becomes "\22
        // ", and a line break becomes "\a ". The space ends the escape; without it a following "b"
        // would be read as one more hex digit. Bytes from 0x80 up pass unchanged, so UTF-8
        // sequences stay whole.
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>') {
            out += '\\';
            if (byte >= 16)
                out += Platform::lowerHexDigits[byte >> 4];
            out += Platform::lowerHexDigits[byte & 15];
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\")";
}

// Reads CSS just far enough to find addresses and @import rules: comments, strings, escapes,
// identifiers, url() and the functions whose strings are addresses.
class StyleCleaner {
  public:
    // The text is held as a view and must outlive the cleaner. One cleaner serves one text, since
    // cleaned() moves the result out and leaves the position at the end.
    StyleCleaner(std::string_view css, bool confined) : css_(css), confined_(confined) {}

    std::string cleaned() {
        // One entry for each parenthesis now open, true when strings directly inside it are
        // addresses. In image-set("a.png" type("image/png")) the first string is checked, while
        // type( pushes false and its string is copied as written. A url( gets no entry, because
        // readAddress consumes its closing parenthesis too.
        std::vector<bool> addressFunctions;
        while (at_ < css_.size()) {
            const char c = css_[at_];
            if (c == '/' && next(1) == '*') {
                skipComment();
                // A space takes the comment's place, so the text on either side can't join into a
                // new token.
                out_ += ' ';
            } else if (c == '"' || c == '\'') {
                const std::size_t start = at_;
                const std::string value = readString();
                if (!addressFunctions.empty() && addressFunctions.back())
                    out_ += cssString(cleanedAddress(value, confined_, true));
                else
                    out_.append(css_.substr(start, at_ - start));
            } else if (c == '@') {
                ++at_;
                const std::size_t start = at_;
                // The name is compared after its escapes are decoded, so "@\69mport" is found to
                // be an import. Other rules are copied from the source text with their escapes
                // untouched.
                const std::string name = lowercased(readIdentifier());
                if (name == "import")
                    skipRule();
                else
                    out_.append("@").append(css_.substr(start, at_ - start));
            } else if (startsIdentifier()) {
                const std::size_t start = at_;
                const std::string name = lowercased(readIdentifier());
                // Tested on the decoded, lowercased name, so "u\72l(" is handled as url( too.
                if (next(0) == '(' && name == "url") {
                    ++at_;
                    readAddress();
                } else if (next(0) == '(') {
                    out_.append(css_.substr(start, at_ - start)).append("(");
                    ++at_;
                    // Matching the end of the name takes in vendor-prefixed forms such as
                    // -webkit-image-set.
                    addressFunctions.push_back(name.ends_with("image-set") || name == "image");
                } else {
                    out_.append(css_.substr(start, at_ - start));
                }
            } else {
                if (c == '(')
                    addressFunctions.push_back(false);
                else if (c == ')' && !addressFunctions.empty())
                    addressFunctions.pop_back();
                // Whatever has no meaning to this reader is copied byte by byte, including a
                // backslash that starts no escape and a closing parenthesis that matches nothing.
                out_ += c;
                ++at_;
            }
        }
        return std::move(out_);
    }

  private:
    // Gives a null byte past the end, so callers can look ahead without a length check of their
    // own.
    char next(std::size_t ahead) const { return at_ + ahead < css_.size() ? css_[at_ + ahead] : '\0'; }

    static bool isNameByte(char c) {
        return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    // When this is true, readIdentifier takes at least one byte, which keeps the main loop moving.
    // A leading digit is refused, so in "10px" the digits are copied singly and "px" is the
    // identifier. "-5" does count as one, without harm, as it is copied unchanged.
    bool startsIdentifier() const {
        const char c = next(0);
        if (c == '\\')
            return next(1) != '\n' && next(1) != '\0';
        if (c == '-')
            return isNameByte(next(1)) || next(1) == '\\';
        return isNameByte(c) && !(c >= '0' && c <= '9');
    }

    void skipComment() {
        const std::size_t close = css_.find("*/", at_ + 2);
        at_ = close == std::string_view::npos ? css_.size() : close + 2;
    }

    // One escape after its backslash, decoded to UTF-8.
    void readEscape(std::string& into) {
        std::uint32_t code = 0;
        std::size_t digits = 0;
        // At most six hex digits are read, which fits easily in 32 bits. One blank after them
        // belongs to the escape: "\41 b" decodes to "Ab".
        while (digits < 6 && at_ < css_.size() && std::isxdigit(static_cast<unsigned char>(css_[at_]))) {
            code = code * 16 + static_cast<std::uint32_t>(Platform::hexDigitValue(css_[at_++]));
            ++digits;
        }
        // Without hex digits the next byte stands for itself; at the end of the text nothing is
        // added.
        if (digits == 0) {
            if (at_ < css_.size())
                into += css_[at_++];
            return;
        }
        if (at_ < css_.size() && (css_[at_] == ' ' || css_[at_] == '\t' || css_[at_] == '\n'))
            ++at_;
        // Zero, surrogates and values above the Unicode range become U+FFFD, so the UTF-8 writer
        // is given a valid code point.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
        Platform::appendUTF8(into, code);
    }

    std::string readIdentifier() {
        std::string name;
        while (at_ < css_.size()) {
            if (css_[at_] == '\\' && next(1) != '\n' && next(1) != '\0') {
                ++at_;
                readEscape(name);
            } else if (isNameByte(css_[at_])) {
                name += css_[at_++];
            } else {
                break;
            }
        }
        return name;
    }

    // A quoted string from its opening quote; a line break ends it unclosed, as in a browser.
    std::string readString() {
        // The position must be on the opening quote, and that same character has to close the
        // string; the other kind of quote is plain content.
        const char quote = css_[at_++];
        std::string value;
        while (at_ < css_.size()) {
            const char c = css_[at_];
            if (c == quote) {
                ++at_;
                break;
            }
            // The line break is left unread, so the caller goes on from it.
            if (c == '\n')
                break;
            if (c == '\\') {
                ++at_;
                // A backslash before a line break continues the string on the next line, and
                // neither of the two becomes part of the value.
                if (next(0) == '\n')
                    ++at_;
                else
                    readEscape(value);
                continue;
            }
            value += c;
            ++at_;
        }
        return value;
    }

    static std::string cssString(std::string_view value) {
        // Reuses the escaping of cssAddress and strips its "url(" and ")", five characters in all:
        // url("x y") yields "x y" with its quotes. A bare url(x) yields x, and the quotes are
        // added here.
        std::string quoted = cssAddress(value);
        if (quoted.starts_with("url(\""))
            return quoted.substr(4, quoted.size() - 5);
        return "\"" + quoted.substr(4, quoted.size() - 5) + "\"";
    }

    // The inside of url( up to its ")", written back as the cleaned address.
    void readAddress() {
        // Starts just past the opening parenthesis. The value is decoded first and checked
        // afterwards, so an escaped scheme is judged by what it spells.
        while (at_ < css_.size() && std::isspace(static_cast<unsigned char>(css_[at_])))
            ++at_;
        std::string value;
        if (next(0) == '"' || next(0) == '\'') {
            value = readString();
            while (at_ < css_.size() && std::isspace(static_cast<unsigned char>(css_[at_])))
                ++at_;
        } else {
            while (at_ < css_.size() && css_[at_] != ')') {
                if (css_[at_] == '\\') {
                    ++at_;
                    readEscape(value);
                } else if (std::isspace(static_cast<unsigned char>(css_[at_]))) {
                    // Blanks inside an unquoted address are dropped: "a b.png" is read as
                    // "ab.png".
                    ++at_;
                } else {
                    value += css_[at_++];
                }
            }
        }
        // What follows the address up to ")" is not valid CSS; it goes.
        const std::size_t close = css_.find(')', at_);
        // With no closing parenthesis nothing is written and the rest of the style text is dropped
        // with it.
        if (close == std::string_view::npos) {
            at_ = css_.size();
            return;
        }
        at_ = close + 1;
        // Addresses in CSS are checked as pictures, so image data is let through here.
        out_ += cssAddress(cleanedAddress(value, confined_, true));
    }

    // An @import rule up to its ";" at the outer level, or to the end of the block it stands in.
    void skipRule() {
        // Starts after the word import. Strings and comments are stepped over whole, so the
        // semicolon in "a;b" doesn't end the rule, and neither does one inside brackets.
        std::size_t depth = 0;
        while (at_ < css_.size()) {
            const char c = css_[at_];
            if (c == '/' && next(1) == '*') {
                skipComment();
            } else if (c == '"' || c == '\'') {
                readString();
            } else if (c == '\\') {
                // Skips the escaped character as well, which may step past the end; the last line
                // of this method brings the position back.
                at_ += 2;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
                ++at_;
            } else if ((c == ')' || c == ']') && depth > 0) {
                --depth;
                ++at_;
            } else if (c == '}') {
                // This brace closes the block around the rule, so it is left for cleaned() to
                // copy; swallowing it would leave that block open.
                if (depth == 0)
                    return;
                --depth;
                ++at_;
            } else if (c == ';' && depth == 0) {
                ++at_;
                return;
            } else {
                ++at_;
            }
        }
        at_ = std::min(at_, css_.size());
    }

    std::string_view css_;
    bool confined_;
    // Next byte to read. On leaving any method here it is at most the length of the text, which
    // the substr calls in cleaned() rely on.
    std::size_t at_ = 0;
    std::string out_;
};

std::string cleanedStyle(std::string_view css, bool confined) {
    const std::string style = StyleCleaner(css, confined).cleaned();
    // Nothing inside may end the style element early or look like a tag to a lesser reader: "<" is
    // only ever text in CSS, in a string or a comment, where its escape reads the same.
    std::string out;
    out.reserve(style.size());
    // "</style" comes out as "\3c /style". This has to follow the cleaning, which copies ordinary
    // strings as they were written and so may still hold a "<".
    for (const char c : style)
        if (c == '<')
            out += "\\3c ";
        else
            out += c;
    return out;
}

std::string_view tagName(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    // Unknown elements are kept by content only; their name matters only for the lists above.
    GumboStringPiece original = element.original_tag;
    // Narrows the piece from the whole tag, brackets and attributes included, to its name. It
    // works on a local copy because the element is const, and the view returned points into the
    // parsed text.
    gumbo_tag_from_original_text(&original);
    return {original.data, original.length};
}

// Walks a parsed document and builds the output. The tree stays unchanged and must live until
// serialize returns; the result is moved out, so one object serves one document.
class Serializer {
  public:
    explicit Serializer(bool confined) : confined_(confined) {}

    std::string serialize(const GumboNode& document) {
        const GumboDocument& doc = document.v.document;
        if (doc.has_doctype && doc.name && *doc.name)
            writeDoctype(doc);
        // The open elements are kept in a vector and not in recursive calls, so deeply nested
        // markup can't exhaust the call stack. Each frame remembers its next child and whether an
        // end tag is due.
        struct Frame {
            const GumboNode* node;
            unsigned int next = 0;
            bool tags = false;
        };
        std::vector<Frame> stack{{&document, 0, false}};
        while (!stack.empty()) {
            // This reference is invalid once a frame is pushed, so the push must stay the last use
            // of it in a pass.
            Frame& frame = stack.back();
            // Gumbo nodes hold a union, and the type says which member may be read. Frames are
            // made just for the document and for elements, so two cases are enough.
            const GumboVector& children = frame.node->type == GUMBO_NODE_DOCUMENT ? frame.node->v.document.children
                                                                                  : frame.node->v.element.children;
            if (frame.next >= children.length) {
                if (frame.tags)
                    out_.append("</").append(tagName(frame.node->v.element)).append(">");
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
            switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                writeText(*frame.node, *child);
                break;
            case GUMBO_NODE_ELEMENT:
                // An empty result pushes no frame, and the children are then not visited. False
                // still pushes one, so the content is written without tags around it.
                if (const auto tags = open(*child))
                    stack.push_back({child, 0, *tags});
                break;
            default: // comments, CDATA, templates
                break;
            }
        }
        return std::move(out_);
    }

  private:
    void writeDoctype(const GumboDocument& doc) {
        // Removing quotes and ">" keeps an identifier from ending its own quotes or the
        // declaration. A null pointer becomes an empty string.
        const auto clean = [](const char* text) {
            std::string value = text ? text : "";
            std::erase_if(value, [](char c) { return c == '"' || c == '>'; });
            return value;
        };
        std::string name = clean(doc.name);
        std::erase_if(name, [](char c) { return !isASCIILetter(c); });
        out_ += "<!DOCTYPE " + (name.empty() ? std::string("html") : name);
        const std::string publicId = clean(doc.public_identifier), systemId = clean(doc.system_identifier);
        // A system identifier follows a public one without a keyword of its own; SYSTEM is written
        // just when it stands alone.
        if (!publicId.empty())
            out_ += " PUBLIC \"" + publicId + "\"" + (systemId.empty() ? "" : " \"" + systemId + "\"");
        else if (!systemId.empty())
            out_ += " SYSTEM \"" + systemId + "\"";
        out_ += ">";
    }

    void writeText(const GumboNode& parent, const GumboNode& text) {
        const std::string_view value = text.v.text.text;
        // A style element's text is raw: entities aren't decoded in it, so HTML escaping would
        // change the CSS. The style cleaner escapes "<" its own way.
        if (parent.type == GUMBO_NODE_ELEMENT && parent.v.element.tag == GUMBO_TAG_STYLE) {
            out_ += cleanedStyle(value, confined_);
            return;
        }
        // The parser drops a line break that opens a pre; one written in front keeps it.
        if (parent.type == GUMBO_NODE_ELEMENT && parent.v.element.tag == GUMBO_TAG_PRE &&
            parent.v.element.children.length > 0 && parent.v.element.children.data[0] == &text &&
            value.starts_with('\n') && keptTags(parent))
            out_ += '\n';
        // The parser has decoded the entities, so "&lt;b&gt;" in the page arrives here as "<b>"
        // and would turn into a tag if it weren't escaped again.
        Platform::appendHTMLEscaped(out_, value, false);
    }

    // Shared by open and writeText, so the extra line break for a pre is added just when the pre's
    // start tag was itself written.
    bool keptTags(const GumboNode& node) const {
        const GumboElement& element = node.v.element;
        return element.tag_namespace == GUMBO_NAMESPACE_HTML && isKept(tagName(element)) && !implied(node);
    }

    // The document's own html, head and body elements that the page never wrote.
    static bool implied(const GumboNode& node) {
        // Leaving these out keeps a fragment a fragment: a lone paragraph isn't wrapped in a whole
        // document. Other elements the parser adds, such as tbody, are written.
        const GumboTag tag = node.v.element.tag;
        return (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY) &&
               (node.parse_flags & GUMBO_INSERTION_IMPLIED) != 0;
    }

    // Writes the element's start tag when it is kept; none when it goes whole, else whether its end
    // tag follows its content.
    std::optional<bool> open(const GumboNode& node) {
        const GumboElement& element = node.v.element;
        const std::string_view name = tagName(element);
        // The namespace is checked as well as the name, so an element inside foreign markup goes
        // even when its name is on the kept list.
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML || isDroppedWhole(name))
            return std::nullopt;
        if (!keptTags(node))
            return false;
        out_.append("<").append(name);
        for (unsigned int i = 0; i < element.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
            const std::string attributeName = lowercased(attribute->name);
            std::string value;
            // The order decides the treatment: CSS first, then addresses, then plain values.
            // Whatever matches none is skipped, which is how event handlers such as onclick and
            // lists such as srcset are left out.
            if (attributeName == "style")
                value = cleanedStyle(attribute->value, confined_);
            else if (isAddressAttribute(name, attributeName))
                value = cleanedAddress(attribute->value, confined_, name == "img" || name == "source");
            else if (isPlainAttribute(attributeName))
                value = attribute->value;
            else
                continue;
            out_.append(" ").append(attributeName).append("=\"");
            // Attribute values come decoded from the parser too, so they are escaped after
            // cleaning; the check above sees the address as a browser would.
            Platform::appendHTMLEscaped(out_, value);
            out_ += '"';
        }
        out_ += '>';
        // An empty result after the start tag has been written means no children and no end tag.
        if (isAllowedVoid(name))
            return std::nullopt;
        return true;
    }

    bool confined_;
    std::string out_;
};

} // namespace

std::string DocumentConverter::sanitize(std::string_view html, bool confined) {
    // The tree is a named local so that it outlives the serializer, which reads nodes and names
    // straight from it.
    const HTMLTree tree(html);
    return Serializer(confined).serialize(tree.document());
}

} // namespace KilnhouseCore
