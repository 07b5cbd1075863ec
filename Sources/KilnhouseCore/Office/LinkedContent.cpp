/*
 * Takes references to outside content out of RTF while leaving its group structure intact.
 * withoutLinks scans the text once, tracking group depth, and empties two kinds of group content:
 * field instructions whose type isn't on a fixed list, and the data of objects marked as links.
 * The field type is judged from the decoded instruction text, so escapes and formatting inside the
 * word don't hide it. The scanners share controlWord and jump over \bin data, whose raw bytes may
 * look like braces.
 */
#include "KilnhouseCore/Office/LinkedContent.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "Platform/HexDigits.h"

namespace KilnhouseCore::LinkedContent {

namespace {

// Field types that read nothing from outside the document.
bool isSelfContainedField(std::string_view type) {
    // The match is exact, so the type has to be upper case, as fieldType returns it. A type that
    // isn't listed, an empty one included, counts as reading from outside.
    static constexpr std::string_view kept[] = {
        "ADVANCE",   "AUTHOR",     "AUTONUM",     "AUTONUMLGL", "AUTONUMOUT", "BARCODE",    "BIDIOUTLINE",
        "COMMENTS",  "COMPARE",    "CREATEDATE",  "DATE",       "DOCPROPERTY", "DOCVARIABLE", "EDITTIME",
        "EQ",        "FILENAME",   "FILESIZE",    "FORMCHECKBOX", "FORMDROPDOWN", "FORMTEXT", "GOTOBUTTON",
        "HYPERLINK", "IF",         "INDEX",       "INFO",       "KEYWORDS",   "LASTSAVEDBY", "LISTNUM",
        "MERGEFIELD", "MERGEREC",  "MERGESEQ",    "NEXT",       "NEXTIF",     "NOTEREF",    "NUMCHARS",
        "NUMPAGES",  "NUMWORDS",   "PAGE",        "PAGEREF",    "PRINTDATE",  "QUOTE",      "RD",
        "REF",       "REVNUM",     "SAVEDATE",    "SECTION",    "SECTIONPAGES", "SEQ",      "SET",
        "SKIPIF",    "STYLEREF",   "SUBJECT",     "SYMBOL",     "TA",         "TC",         "TEMPLATE",
        "TIME",      "TITLE",      "TOA",         "TOC",        "USERADDRESS", "USERINITIALS", "USERNAME",
        "XE"};
    return std::find(std::begin(kept), std::end(kept), type) != std::end(kept);
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One control word at `at` (just past its backslash): its name, its number, and where it ends.
struct ControlWord {
    std::string_view name;
    long number = 0;
    bool hasNumber = false;
    std::size_t end = 0;
};

ControlWord controlWord(std::string_view rtf, std::size_t at) {
    ControlWord word;
    std::size_t i = at;
    while (i < rtf.size() && isLetter(rtf[i]))
        ++i;
    word.name = rtf.substr(at, i - at);
    const bool negative = i < rtf.size() && rtf[i] == '-';
    std::size_t digits = negative ? i + 1 : i;
    std::size_t j = digits;
    while (j < rtf.size() && j - digits < 10 && rtf[j] >= '0' && rtf[j] <= '9') {
        word.number = word.number * 10 + (rtf[j] - '0');
        ++j;
    }
    if (j > digits) {
        word.hasNumber = true;
        word.number = negative ? -word.number : word.number;
        i = j;
    }
    if (i < rtf.size() && rtf[i] == ' ')
        ++i;
    word.end = i;
    return word;
}

// The text of a group's content as the reader sees it, enough to tell its first word: escapes
// decoded, control words dropped, inner groups' text included.
std::string groupText(std::string_view rtf, std::size_t from, std::size_t to) {
    std::string text;
    // How many characters stand in for each \u character; a group keeps its own count.
    std::vector<std::size_t> skipAfterUnicode{1};
    std::size_t skip = 0;
    for (std::size_t i = from; i < to;) {
        const char c = rtf[i];
        // An opened group inherits the current count and a closed one restores its parent's. The
        // first entry stays, so back() is valid even with unbalanced braces.
        if (c == '{')
            skipAfterUnicode.push_back(skipAfterUnicode.back());
        else if (c == '}' && skipAfterUnicode.size() > 1)
            skipAfterUnicode.pop_back();
        if (c == '{' || c == '}' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            if (skip > 0)
                --skip;
            else
                text += c;
            ++i;
            continue;
        }
        if (i + 1 >= to)
            break;
        const char next = rtf[i + 1];
        if (next == '\'' && i + 3 < to && Platform::hexDigitValue(rtf[i + 2]) >= 0 &&
            Platform::hexDigitValue(rtf[i + 3]) >= 0) {
            if (skip > 0)
                --skip;
            else
                text += static_cast<char>(Platform::hexDigitValue(rtf[i + 2]) * 16 +
                                          Platform::hexDigitValue(rtf[i + 3]));
            i += 4;
            continue;
        }
        // An escaped brace or backslash stands for itself. The "*" of "\*" comes through as well,
        // and fieldType passes over it when it looks for the first letter.
        if (!isLetter(next)) {
            text += next == '~' ? ' ' : next;
            i += 2;
            continue;
        }
        const ControlWord word = controlWord(rtf, i + 1);
        if (word.name == "uc" && word.hasNumber && word.number >= 0)
            skipAfterUnicode.back() = static_cast<std::size_t>(word.number);
        else if (word.name == "u" && word.hasNumber) {
            const long code = word.number < 0 ? word.number + 65536 : word.number;
            text += code > 0 && code < 128 ? static_cast<char>(code) : '?';
            skip = skipAfterUnicode.back();
        } else if (word.name == "bin" && word.hasNumber && word.number > 0) {
            i = std::min(to, word.end + static_cast<std::size_t>(word.number));
            continue;
        }
        i = word.end;
    }
    return text;
}

// The field type: the first word of the instruction, upper case.
std::string fieldType(std::string_view instruction) {
    std::size_t start = 0;
    while (start < instruction.size() && !isLetter(instruction[start]))
        ++start;
    std::string type;
    for (std::size_t i = start; i < instruction.size() && isLetter(instruction[i]); ++i)
        type += static_cast<char>(std::toupper(static_cast<unsigned char>(instruction[i])));
    return type;
}

// Where the group that is open at `from` closes (the position of its "}"), or the end.
std::size_t groupEnd(std::string_view rtf, std::size_t from) {
    // The group around from is already open, so the count starts at 1. Escaped braces are stepped
    // over in pairs and don't change it.
    std::size_t depth = 1;
    for (std::size_t i = from; i < rtf.size();) {
        const char c = rtf[i];
        if (c == '\\' && i + 1 < rtf.size()) {
            if (isLetter(rtf[i + 1])) {
                const ControlWord word = controlWord(rtf, i + 1);
                i = word.end;
                if (word.name == "bin" && word.hasNumber && word.number > 0)
                    i = std::min(rtf.size(), i + static_cast<std::size_t>(word.number));
            } else {
                i += 2;
            }
            continue;
        }
        if (c == '{')
            ++depth;
        else if (c == '}' && --depth == 0)
            return i;
        ++i;
    }
    return rtf.size();
}

} // namespace

bool isRTF(std::string_view bytes) {
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && bytes.substr(start).starts_with("{\\rtf");
}

std::string withoutLinks(std::string_view rtf) {
    std::string out;
    out.reserve(rtf.size());
    // The depth of the object group that declared itself a link, while inside it.
    std::size_t depth = 0, linkedObjectDepth = 0, objectDepth = 0;
    // Where the text not yet written to out begins. Unchanged text is copied in one piece at the
    // next cut or at the end.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < rtf.size();) {
        const char c = rtf[i];
        if (c == '{') {
            ++depth;
            ++i;
            continue;
        }
        if (c == '}') {
            // The object's own group is closing, so an \objdata after it no longer belongs to that
            // object. Depth 0 means no object is open.
            if (depth == objectDepth)
                objectDepth = linkedObjectDepth = 0;
            if (depth > 0)
                --depth;
            ++i;
            continue;
        }
        if (c != '\\' || i + 1 >= rtf.size()) {
            ++i;
            continue;
        }
        if (!isLetter(rtf[i + 1])) {
            i += 2;
            continue;
        }
        const ControlWord word = controlWord(rtf, i + 1);
        std::size_t next = word.end;
        if (word.name == "bin" && word.hasNumber && word.number > 0)
            next = std::min(rtf.size(), next + static_cast<std::size_t>(word.number));
        if (word.name == "object") {
            objectDepth = depth;
        } else if (word.name == "objlink" && objectDepth > 0) {
            // The mark may sit in a group inside the object, so the object's own depth is stored.
            // Data of objects without this mark is kept.
            linkedObjectDepth = objectDepth;
        } else if (depth > 0 && (word.name == "fldinst" || (word.name == "objdata" && linkedObjectDepth > 0))) {
            const std::size_t close = groupEnd(rtf, next);
            if (word.name == "objdata" || !isSelfContainedField(fieldType(groupText(rtf, next, close)))) {
                // Copies up to and including the control word, then jumps to the closing brace:
                // {\*\fldinst INCLUDETEXT "a.txt"} becomes {\*\fldinst }. The field's result group
                // isn't touched, so its last shown text stays.
                out.append(rtf.substr(copied, next - copied));
                if (!out.ends_with(' '))
                    out += ' '; // ends the control word

                copied = close;
                // The group's own "}" is read next, so the depth stays right.
                next = close;
            }
        }
        // After a kept instruction the scan goes on inside it, so a field nested in an IF, for
        // example, gets its own check.
        i = next;
    }
    // copied is at most the text's length, even after an unclosed group was cut through to the
    // end, so substr doesn't throw.
    out.append(rtf.substr(copied));
    return out;
}

} // namespace KilnhouseCore::LinkedContent
