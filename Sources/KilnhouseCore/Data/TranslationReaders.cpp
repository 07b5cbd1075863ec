// Translation files in: detection, the eight readers and the common frame that names the languages.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/PlainText.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Paths.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::Localization {

namespace {

constexpr std::size_t none = std::string_view::npos;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != none;
}

// Texts sort by their scalars after canonical composition, which is UTF-8 byte order of the
// composed form.
std::string sortKey(std::string_view text) {
    return Platform::isASCII(text) ? std::string(text) : Platform::composed(text);
}

// The folder that holds the file names its language: fr.lproj, values-fr; else English.
std::string guessLanguage(const std::filesystem::path& path) {
    const std::string folder = path.parent_path().filename().string();
    if (folder.size() >= 6 && folder.ends_with(".lproj"))
        return folder.substr(0, folder.size() - 6);
    if (folder.starts_with("values-"))
        return folder.substr(7);
    return "en";
}

// Backslash escapes removed: \n, \t and \r are control characters, any other escaped character
// stands for itself, and a backslash at the very end is dropped.
std::string unescape(std::string_view text) {
    if (text.find('\\') == none)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            break;
        switch (text[i]) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            // Continuation bytes of a multi-byte character follow as ordinary bytes.
            out += text[i];
        }
    }
    return out;
}

// The unescaped text between the quotes of one PO line, or empty when the line isn't quoted.
std::string poString(std::string_view line) {
    const std::string_view trimmed = Platform::trimmed(line);
    if (trimmed.size() < 2 || trimmed.front() != '"' || trimmed.back() != '"')
        return {};
    return unescape(trimmed.substr(1, trimmed.size() - 2));
}

[[noreturn]] void refuse(std::string_view name, std::string_view tail) {
    throw BakeError::document(std::string(name) + std::string(tail));
}

DataValue parseJSON(std::string_view text, std::string_view name) {
    try {
        return JSONText(text).parse();
    } catch (const JSONText::Failure& failure) {
        refuse(name, " isn't valid JSON: " + failure.message);
    }
}

// JSON objects read like dictionaries: a repeated key keeps its last value.
const DataValue* lastMember(const DataValue& object, std::string_view key) {
    if (!object.isObject())
        return nullptr;
    const auto& members = object.members();
    for (auto member = members.rbegin(); member != members.rend(); ++member)
        if (member->first == key)
            return &member->second;
    return nullptr;
}

std::optional<std::string_view> stringMember(const DataValue& object, std::string_view key) {
    const DataValue* value = lastMember(object, key);
    if (value && value->isString())
        return value->text();
    return std::nullopt;
}

// The object's members as a dictionary (last value of a repeated key) in ascending key order.
std::vector<const DataValue::Member*> sortedMembers(const DataValue& object) {
    std::vector<std::pair<std::string, const DataValue::Member*>> keyed;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& member : object.members()) {
        std::string key = sortKey(member.first);
        const auto [found, added] = position.try_emplace(key, keyed.size());
        if (added)
            keyed.emplace_back(std::move(key), &member);
        else
            keyed[found->second].second = &member;
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const DataValue::Member*> sorted;
    sorted.reserve(keyed.size());
    for (const auto& [key, member] : keyed)
        sorted.push_back(member);
    return sorted;
}

// ---------------------------------------------------------------------------------------------
// Apple strings tables

// White space as the pattern's \s knows it: tab, line feed, form feed, carriage return and the
// Unicode separators.
bool isPatternSpace(char32_t c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t skipPatternSpace(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (!isPatternSpace(byte))
                break;
            ++at;
            continue;
        }
        const auto [scalar, length] = Platform::scalarAt(text, at);
        if (!isPatternSpace(scalar))
            break;
        at += length;
    }
    return at;
}

std::string_view trimPatternSpace(std::string_view text) {
    const std::size_t start = skipPatternSpace(text, 0);
    std::size_t end = text.size();
    while (end > start) {
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        if (!isPatternSpace(Platform::scalarAt(text, begin).first))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

// Finds where a quoted text that starts at `from` (just after an opening quote) closes: the first
// quote not escaped by an odd run of backslashes. Calls come in increasing order, and an answer
// stays right for every later start up to it, so each cursor reads the text once.
class QuoteCursor {
  public:
    explicit QuoteCursor(std::string_view text) : text_(text) {}

    std::size_t next(std::size_t from) {
        if (from >= lastFrom_ && from <= found_ && found_ != unset)
            return found_;
        lastFrom_ = from;
        std::size_t backslashes = 0;
        for (std::size_t i = from; i < text_.size(); ++i) {
            if (text_[i] == '\\') {
                ++backslashes;
                continue;
            }
            if (text_[i] == '"' && backslashes % 2 == 0)
                return found_ = i;
            backslashes = 0;
        }
        return found_ = text_.size();
    }

  private:
    static constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();
    std::string_view text_;
    std::size_t lastFrom_ = 0;
    std::size_t found_ = unset;
};

struct Pair {
    std::size_t keyStart, keyEnd, valueStart, valueEnd, end;
};

// `"key" = "value";` from an opening quote, for one stream of attempts in increasing order. The part
// after the key's closing quote is kept for the last key seen: attempts that start at escaped quotes
// inside one key all close there, and would otherwise each walk the same stretch again.
class PairReader {
  public:
    explicit PairReader(std::string_view text) : text_(text), keys_(text), values_(text) {}

    std::optional<Pair> at(std::size_t open) {
        if (open >= text_.size() || text_[open] != '"')
            return std::nullopt;
        const std::size_t keyEnd = keys_.next(open + 1);
        if (keyEnd == text_.size())
            return std::nullopt;
        if (cachedKeyEnd_ != keyEnd) {
            cachedKeyEnd_ = keyEnd;
            cachedTail_ = tail(keyEnd);
        }
        if (!cachedTail_)
            return std::nullopt;
        Pair pair = *cachedTail_;
        pair.keyStart = open + 1;
        pair.keyEnd = keyEnd;
        return pair;
    }

  private:
    std::optional<Pair> tail(std::size_t keyEnd) {
        std::size_t at = skipPatternSpace(text_, keyEnd + 1);
        if (at == text_.size() || text_[at] != '=')
            return std::nullopt;
        at = skipPatternSpace(text_, at + 1);
        if (at == text_.size() || text_[at] != '"')
            return std::nullopt;
        const std::size_t valueEnd = values_.next(at + 1);
        if (valueEnd == text_.size())
            return std::nullopt;
        const std::size_t semicolon = skipPatternSpace(text_, valueEnd + 1);
        if (semicolon == text_.size() || text_[semicolon] != ';')
            return std::nullopt;
        return Pair{0, 0, at + 1, valueEnd, semicolon + 1};
    }

    std::string_view text_;
    QuoteCursor keys_;
    QuoteCursor values_;
    std::size_t cachedKeyEnd_ = none;
    std::optional<Pair> cachedTail_;
};

// The first "*/" at or after a position that a pair follows (after white space). Asked with
// increasing positions, so every "*/" of the text is tried at most once.
class CommentCloser {
  public:
    explicit CommentCloser(std::string_view text) : text_(text), pairs_(text) {}

    struct Found {
        std::size_t close;
        Pair pair;
    };

    std::optional<Found> from(std::size_t start) {
        if (found_ && found_->close >= start)
            return found_;
        std::size_t at = std::max(start, searched_);
        found_.reset();
        while (at < text_.size()) {
            const std::size_t close = text_.find("*/", at);
            if (close == none)
                break;
            if (auto pair = pairs_.at(skipPatternSpace(text_, close + 2))) {
                searched_ = close;
                found_ = Found{close, *pair};
                return found_;
            }
            at = close + 1;
        }
        searched_ = text_.size();
        return std::nullopt;
    }

  private:
    std::string_view text_;
    PairReader pairs_;
    std::size_t searched_ = 0;
    std::optional<Found> found_;
};

// Every `/* comment */ "key" = "value";` of the text, left to right, as the pattern
// (?:/\*\s*(.*?)\s*\*/\s*)?"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*; matches with "." taking
// line breaks too. Scanned by hand in linear time: the lazy comment group makes a regular
// expression engine rescan the rest of the text from every unclosed "/*".
void readStrings(std::string_view text, const std::string& language, std::vector<Entry>& entries) {
    PairReader pairs(text);
    CommentCloser comments(text);
    std::size_t at = 0;
    while (true) {
        at = text.find_first_of("\"/", at);
        if (at == none)
            return;
        std::optional<Pair> pair;
        std::optional<std::string> comment;
        if (text[at] == '"') {
            pair = pairs.at(at);
        } else if (at + 1 < text.size() && text[at + 1] == '*') {
            if (auto found = comments.from(at + 2)) {
                pair = found->pair;
                comment = std::string(trimPatternSpace(text.substr(at + 2, found->close - at - 2)));
            }
        }
        if (!pair) {
            ++at;
            continue;
        }
        Entry entry;
        entry.key = unescape(text.substr(pair->keyStart, pair->keyEnd - pair->keyStart));
        entry.values.emplace(language,
                             unescape(text.substr(pair->valueStart, pair->valueEnd - pair->valueStart)));
        entry.comment = std::move(comment);
        entries.push_back(std::move(entry));
        at = pair->end;
    }
}

// ---------------------------------------------------------------------------------------------
// Apple string catalogs

void readCatalog(std::string_view text, std::string_view name, std::string language,
                 std::vector<Entry>& entries) {
    const DataValue document = parseJSON(text, name);
    const DataValue* strings = lastMember(document, "strings");
    if (!strings || !strings->isObject())
        refuse(name, " isn't a valid string catalog.");
    if (const auto source = stringMember(document, "sourceLanguage"))
        language = *source;
    const DataValue empty = DataValue::object();
    for (const DataValue::Member* member : sortedMembers(*strings)) {
        const DataValue& unit = member->second.isObject() ? member->second : empty;
        Entry entry;
        entry.key = member->first;
        const DataValue* localizations = lastMember(unit, "localizations");
        if (localizations && localizations->isObject()) {
            for (const DataValue::Member* localization : sortedMembers(*localizations)) {
                const DataValue* stringUnit = lastMember(localization->second, "stringUnit");
                if (const auto value = stringUnit ? stringMember(*stringUnit, "value") : std::nullopt)
                    entry.values[localization->first.str()] = *value;
            }
        }
        entry.values.try_emplace(language, member->first);
        if (const auto comment = stringMember(unit, "comment"))
            entry.comment = *comment;
        entries.push_back(std::move(entry));
    }
}

// ---------------------------------------------------------------------------------------------
// gettext catalogs and templates

// The "Language:" field of a catalog's header entry; empty when it has none (templates leave it blank).
std::string headerLanguage(std::string_view header) {
    std::size_t start = 0;
    while (start < header.size()) {
        const std::size_t end = std::min(header.find('\n', start), header.size());
        const std::string_view line = header.substr(start, end - start);
        if (line.starts_with("Language:"))
            return std::string(Platform::trimmed(line.substr(9)));
        start = end + 1;
    }
    return {};
}

void readPO(std::string_view text, std::string language, std::vector<Entry>& entries) {
    std::optional<std::string> msgid;
    std::string msgstr;
    std::optional<std::string> comment;
    enum class Mode { none, id, str } mode = Mode::none;
    bool headerSeen = false;

    const auto flush = [&] {
        if (!msgid)
            return;
        if (!msgid->empty())
            entries.push_back(Entry{std::move(*msgid), {{language, std::move(msgstr)}}, std::move(comment)});
        else if (!headerSeen) {
            // The header, the first entry without an id and before every other, names the catalog's
            // language; a later entry without an id is no header, so one file never mixes languages.
            headerSeen = true;
            if (std::string named = headerLanguage(msgstr); !named.empty() && entries.empty())
                language = std::move(named);
        }
        msgid.reset();
        msgstr.clear();
        comment.reset();
    };

    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == none)
            end = text.size();
        std::string_view raw = text.substr(start, end - start);
        // Files saved with Windows line ends are read like any other.
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        start = end + 1;
        const std::string_view view = Platform::trimmed(raw);

        if (view.starts_with("#.") || view.starts_with("# ")) {
            comment = std::string(Platform::trimmed(view.substr(2)));
        } else if (view.starts_with("msgid ")) {
            flush();
            msgid = poString(view.substr(6));
            mode = Mode::id;
        } else if (view.starts_with("msgstr ")) {
            msgstr = poString(view.substr(7));
            mode = Mode::str;
        } else if (view.starts_with('"')) {
            if (mode != Mode::id)
                msgstr += poString(view);
            else if (msgid)
                *msgid += poString(view);
        } else if (view.empty()) {
            flush();
        }
    }
    flush();
}

// ---------------------------------------------------------------------------------------------
// Application resource bundles

void readARB(std::string_view text, std::string_view name, std::string language,
             std::vector<Entry>& entries) {
    const DataValue document = parseJSON(text, name);
    if (!document.isObject())
        refuse(name, " isn't valid ARB.");
    if (const auto locale = stringMember(document, "@@locale"))
        language = *locale;
    // Each text's metadata member, looked up once per text.
    std::unordered_map<std::string_view, const DataValue*> metadata;
    for (const auto& [key, value] : document.members())
        if (key.starts_with('@'))
            metadata[std::string_view(key).substr(1)] = &value;
    for (const DataValue::Member* member : sortedMembers(document)) {
        if (member->first.starts_with('@') || !member->second.isString())
            continue;
        Entry entry;
        entry.key = member->first;
        entry.values.emplace(language, member->second.text());
        const auto found = metadata.find(member->first);
        const DataValue* about = found == metadata.end() ? nullptr : found->second;
        if (const auto description = about ? stringMember(*about, "description") : std::nullopt)
            entry.comment = *description;
        entries.push_back(std::move(entry));
    }
}

// ---------------------------------------------------------------------------------------------
// XML formats

// The text was decoded to UTF-8 whatever encoding the file used, so a declaration that names
// another one (UTF-16, ISO-8859-1) is set to UTF-8; the parser would otherwise refuse the document
// or decode its characters a second time.
std::string_view declaredUTF8(std::string_view document, std::string& storage) {
    const std::size_t start = document.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (document.substr(start, 5) != "<?xml")
        return document;
    const std::string_view declaration = document.substr(0, document.find("?>", start));
    std::size_t at = declaration.find("encoding", start);
    if (at == none)
        return document;
    at = declaration.find_first_not_of(" \t\r\n", at + 8);
    if (at == none || declaration[at] != '=')
        return document;
    at = declaration.find_first_not_of(" \t\r\n", at + 1);
    if (at == none || (declaration[at] != '"' && declaration[at] != '\''))
        return document;
    const std::size_t close = declaration.find(declaration[at], at + 1);
    if (close == none || Platform::asciiLowercased(declaration.substr(at + 1, close - at - 1)) == "utf-8")
        return document;
    storage.reserve(document.size());
    storage.append(document.substr(0, at + 1)).append("UTF-8").append(document.substr(close));
    return storage;
}

// Element events with the text gathered since the last start tag, which a start tag clears.
// Entities are refused and nothing outside the document is loaded.
template <class Start, class End> bool scan(std::string_view text, Start start, End end) {
    std::string storage;
    const std::string_view document = declaredUTF8(text, storage);
    std::string buffer;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        buffer.clear();
        start(name, attributes);
    };
    handlers.onText = [&](std::string_view text) { buffer += text; };
    handlers.onEnd = [&](std::string_view name) { end(name, buffer); };
    return Platform::XMLEvents::parse(document, handlers, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> attributeText(const Platform::XMLEvents::Attributes& attributes,
                                         std::string_view name) {
    if (auto value = Platform::XMLEvents::attribute(attributes, name))
        return std::string(*value);
    return std::nullopt;
}

void readXLIFF(std::string_view text, std::string_view name, const std::string& language,
               std::vector<Entry>& entries) {
    std::string sourceLanguage = language;
    std::optional<std::string> targetLanguage, key, source, target, note;
    const auto start = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        if (element == "xliff" || element == "file") {
            if (auto value = attributeText(attributes, "source-language"))
                sourceLanguage = *value;
            else if (auto other = attributeText(attributes, "srcLang"))
                sourceLanguage = *other;
            if (auto value = attributeText(attributes, "target-language"))
                targetLanguage = *value;
            else if (auto other = attributeText(attributes, "trgLang"))
                targetLanguage = *other;
        } else if (element == "trans-unit" || element == "unit") {
            key = attributeText(attributes, "id");
            if (!key)
                key = attributeText(attributes, "resname");
            source.reset();
            target.reset();
            note.reset();
        }
    };
    const auto end = [&](std::string_view element, const std::string& buffer) {
        if (element == "source")
            source = buffer;
        else if (element == "target")
            target = buffer;
        else if (element == "note")
            note = buffer;
        else if (element == "trans-unit" || element == "unit") {
            if (!key && !source)
                return;
            if (source) {
                Entry entry;
                entry.key = key ? *key : *source;
                entry.values[sourceLanguage] = *source;
                if (target && targetLanguage)
                    entry.values[*targetLanguage] = *target;
                entry.comment = note;
                entries.push_back(std::move(entry));
            }
            key.reset();
        }
    };
    if (!scan(text, start, end))
        refuse(name, " isn't valid XLIFF.");
}

void readRESX(std::string_view text, std::string_view name, const std::string& language,
              std::vector<Entry>& entries) {
    std::optional<std::string> pendingName, value, comment;
    const auto start = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        // Typed resources are pictures, icons and other objects, not texts.
        if (element != "data" || Platform::XMLEvents::attribute(attributes, "type"))
            return;
        pendingName = attributeText(attributes, "name");
        value.reset();
        comment.reset();
    };
    const auto end = [&](std::string_view element, const std::string& buffer) {
        if (element == "value") {
            value = buffer;
        } else if (element == "comment") {
            comment = buffer;
        } else if (element == "data") {
            if (pendingName && value)
                entries.push_back(Entry{*pendingName, {{language, *value}}, comment});
            pendingName.reset();
        }
    };
    if (!scan(text, start, end))
        refuse(name, " isn't valid .NET resources.");
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != none; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void readAndroid(std::string_view text, std::string_view name, const std::string& language,
                 std::vector<Entry>& entries) {
    std::optional<std::string> pendingName;
    const auto start = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        if (element == "string")
            pendingName = attributeText(attributes, "name");
    };
    // A child element (markup inside the string) ends before the string does and clears the name,
    // so such strings give no entry.
    const auto end = [&](std::string_view element, const std::string& buffer) {
        if (element == "string" && pendingName) {
            std::string value = replaced(replaced(replaced(buffer, "\\'", "'"), "\\\"", "\""), "\\n", "\n");
            entries.push_back(Entry{*pendingName, {{language, std::move(value)}}, std::nullopt});
        }
        pendingName.reset();
    };
    if (!scan(text, start, end))
        refuse(name, " isn't valid Android resources.");
}

// Every language of the entries, in order of first appearance, one entry's in ascending order.
std::vector<std::string> languagesOf(const std::vector<Entry>& entries) {
    std::vector<std::string> languages;
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, const std::string*>> codes;
    for (const Entry& entry : entries) {
        codes.clear();
        for (const auto& [code, text] : entry.values)
            codes.emplace_back(sortKey(code), &code);
        std::sort(codes.begin(), codes.end());
        for (const auto& [key, code] : codes)
            if (seen.insert(*code).second)
                languages.push_back(*code);
    }
    return languages;
}

} // namespace

bool detect(const std::filesystem::path& path, std::string_view head) {
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext == "arb")
        return contains(head, "@@locale") || contains(head, "\"@");
    if (ext == "xliff" || ext == "xlf")
        return contains(head, "<xliff");
    if (ext == "resx")
        return contains(head, "<root") && (contains(head, "resheader") || contains(head, "<data "));
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
        return true;
    if (ext == "xml")
        return contains(head, "<resources") && contains(head, "<string ");
    return false;
}

Catalog parse(std::string_view input, std::string_view ext, std::string_view name,
              std::string_view language) {
    const std::string repaired = Platform::isValidUTF8(input) ? std::string() : Platform::lossyUTF8(input);
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
    const std::string defaultLanguage(language);

    Catalog catalog;
    auto& entries = catalog.entries;
    if (ext == "strings")
        readStrings(text, defaultLanguage, entries);
    else if (ext == "xcstrings")
        readCatalog(text, name, defaultLanguage, entries);
    else if (ext == "po" || ext == "pot")
        readPO(text, defaultLanguage, entries);
    else if (ext == "arb")
        readARB(text, name, defaultLanguage, entries);
    else if (ext == "xliff" || ext == "xlf")
        readXLIFF(text, name, defaultLanguage, entries);
    else if (ext == "resx")
        readRESX(text, name, defaultLanguage, entries);
    else
        readAndroid(text, name, defaultLanguage, entries);

    if (entries.empty())
        refuse(name, " has no translations.");
    catalog.languages = languagesOf(entries);
    return catalog;
}

Catalog read(const std::filesystem::path& path) {
    const std::string text = PlainText::read(path);
    return parse(text, Platform::lowercasedExtension(path), path.filename().string(), guessLanguage(path));
}

} // namespace KilnhouseCore::Localization
