// Translation files out: .strings, Android strings and .po, the table form for the data outputs,
// entries from a table, and conversion of one translation file into another format.

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::Localization {

namespace {

namespace fs = std::filesystem;

// The entry's text in the language, else in its first language, else empty.
const std::string& textIn(const Entry& entry, const std::optional<std::string>& language) {
    // Returned by reference, so the empty text has to outlive the call; a plain local would leave
    // the caller with a dangling reference.
    static const std::string empty;
    if (language) {
        const auto found = entry.values.find(*language);
        if (found != entry.values.end())
            return found->second;
    }
    // The map is sorted by language code, so "first" means the smallest code and not the first in
    // the file: an entry with "en" and "de" that is asked for "fr" gives its "de" text.
    return entry.values.empty() ? empty : entry.values.begin()->second;
}

// A quoted text of .strings and .po. Carriage returns are escaped too: raw, they end the line
// for gettext's tools and don't survive editors.
void appendQuoted(std::string& out, std::string_view text) {
    // Going byte by byte is enough for UTF-8, because every byte of a multi-byte character is 0x80
    // or above and matches none of the cases.
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

// Copies the text up to each match, then the replacement, and cuts both off the view, so inserted
// text is never searched again. The searched text must not be empty: it would match at 0 forever
// without shortening the view.
void appendReplacing(std::string& out, std::string_view text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
        out.append(text.substr(0, at));
        out.append(to);
        text.remove_prefix(at + from.size());
    }
    out.append(text);
}

std::string appleStrings(const std::vector<Entry>& entries, const std::optional<std::string>& language) {
    std::string out;
    for (const Entry& entry : entries) {
        // Every entry adds at least its quotes and semicolon, so an empty result means that this
        // is the first entry and needs no blank line before it.
        if (!out.empty())
            out += "\n\n";
        if (entry.comment) {
            out += "/* ";
            appendReplacing(out, *entry.comment, "*/", "* /");
            out += " */\n";
        }
        out += '"';
        appendQuoted(out, entry.key);
        out += "\" = \"";
        appendQuoted(out, textIn(entry, language));
        out += "\";";
    }
    return out + "\n";
}

std::string po(const std::vector<Entry>& entries, const std::optional<std::string>& language) {
    // The entry with the empty msgid is gettext's header. It comes before all others and tells the
    // tools to read the file as UTF-8.
    std::string out = "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    // The header is already in the text, so a flag marks the first entry here where appleStrings
    // can test for empty text.
    bool first = true;
    for (const Entry& entry : entries) {
        if (!first)
            out += "\n\n";
        first = false;
        if (entry.comment) {
            out += "#. ";
            // A comment is one line: a carriage return would end it for gettext's tools as well.
            for (const char c : *entry.comment)
                out += c == '\n' || c == '\r' ? ' ' : c;
            out += '\n';
        }
        out += "msgid \"";
        appendQuoted(out, entry.key);
        out += "\"\nmsgstr \"";
        appendQuoted(out, textIn(entry, language));
        out += '"';
    }
    return out + "\n";
}

// The resource name: every character outside A-Z, a-z, 0-9 and "_" becomes one "_".
std::string resourceName(std::string_view key) {
    std::string name;
    name.reserve(key.size());
    for (std::size_t at = 0; at < key.size();) {
        // Decoding whole characters makes a multi-byte character one underscore and not one per
        // byte: "größe.titel" becomes "gr__e_titel".
        const auto [scalar, length] = Platform::scalarAt(key, at);
        const bool kept = (scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z') ||
                          (scalar >= '0' && scalar <= '9') || scalar == '_';
        // Only ASCII characters are kept, so the narrowing to char loses nothing.
        name += kept ? static_cast<char>(scalar) : '_';
        at += length;
    }
    return name;
}

// XML escapes, then the resource escapes for the apostrophe and the line feed. A carriage return
// is kept as a character reference, which XML readers don't fold into a line feed.
void appendResourceText(std::string& out, std::string_view text) {
    // The search runs over the raw text, and only the pieces between matches go through the XML
    // escaping; the backslash escapes are appended as they are. "it's" is written as "it", then
    // the escaped apostrophe, then "s".
    for (std::size_t at = text.find_first_of("'\n"); at != std::string_view::npos;
         at = text.find_first_of("'\n")) {
        Platform::appendXMLEscaped(out, text.substr(0, at), true);
        out += text[at] == '\'' ? "\\'" : "\\n";
        text.remove_prefix(at + 1);
    }
    Platform::appendXMLEscaped(out, text, true);
}

// XML comments may not hold two hyphens in a row; a blank goes between every such pair, so a run
// of three doesn't leave one pair behind.
void appendCommentText(std::string& out, std::string_view comment) {
    std::string escaped;
    Platform::appendXMLEscaped(escaped, comment);
    for (const char c : escaped) {
        // The test looks at what has been written and not at the input, so it also sees the hyphen
        // just added: "---" becomes "- - -". The blanks the caller writes around the comment keep
        // its outer hyphens apart from the delimiters.
        if (c == '-' && !out.empty() && out.back() == '-')
            out += ' ';
        out += c;
    }
}

std::string androidStrings(const std::vector<Entry>& entries, const std::optional<std::string>& language) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n";
    bool first = true;
    for (const Entry& entry : entries) {
        if (!first)
            out += '\n';
        first = false;
        if (entry.comment) {
            out += "    <!-- ";
            appendCommentText(out, *entry.comment);
            out += " -->\n";
        }
        out += "    <string name=\"" + resourceName(entry.key) + "\">";
        appendResourceText(out, textIn(entry, language));
        out += "</string>";
    }
    // Entries end without a line feed, so the one before the closing tag ends the last entry; with
    // no entries it leaves an empty line.
    return out + "\n</resources>\n";
}

// Has to list the same formats as the switch in text(): convert sends a format missing here to the
// table writers, and one listed only here would make text() throw.
bool isTranslationFormat(OutputFormat format) {
    return format == OutputFormat::appleStrings || format == OutputFormat::androidStrings ||
           format == OutputFormat::po;
}

// The first header column whose lower-cased name is one of the names.
std::optional<std::size_t> column(const std::vector<std::string>& header,
                                  std::initializer_list<std::string_view> names) {
    // The header's order decides, not the order of the names: with "ID" before "key" the result is
    // 0. Only the header is lower-cased, so the names passed in must be lower-case already.
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = Platform::lowercased(header[i]);
        for (const std::string_view wanted : names)
            if (name == wanted)
                return i;
    }
    return std::nullopt;
}

std::string cell(const std::vector<DataValue>& row, std::size_t column) {
    // Rows may be shorter than the header, so the length is tested before the cell is touched.
    // Lists and records count as empty text.
    if (column >= row.size() || row[column].isContainer())
        return {};
    return Table::cellText(row[column]);
}

} // namespace

std::string text(const std::vector<Entry>& entries, const std::optional<std::string>& language,
                 OutputFormat format) {
    switch (format) {
    case OutputFormat::appleStrings:
        return appleStrings(entries, language);
    case OutputFormat::po:
        return po(entries, language);
    case OutputFormat::androidStrings:
        return androidStrings(entries, language);
    default:
        throw BakeError::document(std::string(format.title()) + " isn't a translation format.");
    }
}

void write(const std::vector<Entry>& entries, const std::optional<std::string>& language, OutputFormat format,
           const fs::path& path) {
    // The whole text is built before the file is created, so an unsupported format throws without
    // leaving a file behind.
    Platform::writeNewFile(path, text(entries, language, format));
}

DataValue table(const std::vector<Entry>& entries, const std::vector<std::string>& languages) {
    DataValue::Array records;
    records.reserve(entries.size());
    for (const Entry& entry : entries) {
        DataValue::Object record;
        record.reserve(languages.size() + 2);
        record.emplace_back("key", DataValue::string(entry.key));
        for (const std::string& language : languages) {
            const auto found = entry.values.find(language);
            // A missing language still gets its member, which gives every record the same columns
            // in the same order.
            record.emplace_back(language,
                                DataValue::string(found == entry.values.end() ? "" : found->second));
        }
        record.emplace_back("comment", DataValue::string(entry.comment.value_or("")));
        records.push_back(DataValue::object(std::move(record)));
    }
    return DataValue::array(std::move(records));
}

std::vector<Entry> entries(const DataValue& fromTable) {
    const Table::Grid grid = Table::grid(fromTable);
    const auto keyColumn = column(grid.header, {"key", "id", "name", "msgid"});
    if (!keyColumn)
        throw BakeError::document("Translation tables need a \"key\" column.");
    const auto commentColumn = column(grid.header, {"comment"});
    std::optional<std::size_t> textColumn;
    // An empty optional is unequal to every index, so the test also holds without a comment
    // column. For the header "comment", "id", "de", "en" the key is column 1 and the text column
    // 2; "en" is not read.
    for (std::size_t i = 0; i < grid.header.size() && !textColumn; ++i)
        if (i != *keyColumn && i != commentColumn)
            textColumn = i;
    if (!textColumn)
        throw BakeError::document("Translation tables need a column with the text.");

    std::vector<Entry> result;
    result.reserve(grid.rows.size());
    for (const auto& row : grid.rows) {
        std::string key = cell(row, *keyColumn);
        // Rows without a usable key are dropped, so the result can be shorter than the table.
        // Repeated keys are kept, in row order.
        if (key.empty())
            continue;
        Entry entry;
        entry.key = std::move(key);
        entry.values.emplace("value", cell(row, *textColumn));
        if (commentColumn) {
            std::string comment = cell(row, *commentColumn);
            // An empty cell leaves the comment unset, the reverse of table(), which writes an
            // absent comment as empty text.
            if (!comment.empty())
                entry.comment = std::move(comment);
        }
        result.push_back(std::move(entry));
    }
    return result;
}

void convert(const SourceInfo& source, const fs::path& path, OutputFormat format,
             const ConversionContext& context) {
    // Within this namespace the unqualified read and write name the functions declared in
    // Translations.h, which hide the POSIX calls of the same names.
    const Catalog catalog = read(source.url);
    if (!isTranslationFormat(format))
        return DataConverter::write(table(catalog.entries, catalog.languages), format, path,
                                    context.job.get());
    // Stays unset when the file has no languages, and textIn then takes whatever each entry has.
    // With the languages "en", "de", an entry that has only "de" is still written, with its "de"
    // text.
    std::optional<std::string> language;
    if (!catalog.languages.empty())
        language = catalog.languages.front();
    write(catalog.entries, language, format, path);
}

} // namespace KilnhouseCore::Localization
