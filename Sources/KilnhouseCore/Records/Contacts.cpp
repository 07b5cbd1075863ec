/*
 * Reads vCard text into rows with fixed columns and writes table rows as vCard 3.0. readText()
 * gathers the unescaped values by property name and hands them to record() at each END:VCARD;
 * text() goes the other way, finding columns by alias and emitting one card per usable row.
 * Repeated e-mail addresses and phone numbers share one cell, separated by semicolons, and are
 * split into lines of their own again on writing. Both directions throw when they end up with no
 * card.
 */
#include "KilnhouseCore/Records/Contacts.h"

#include "KilnhouseCore/Data/PlainText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/CardLines.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"

namespace KilnhouseCore::Contacts {
namespace {

using Properties = std::map<std::string, std::vector<std::string>>;

// The pieces are views into text, which must outlive them. The loop also runs when start equals
// the size, so a trailing separator yields a last empty piece when keepEmpty is set: a;b; gives a,
// b and an empty one.
std::vector<std::string_view> pieces(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (keepEmpty || end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The property name with parameters and any group prefix (item1.) dropped.
std::string nameOf(std::string_view namePart) {
    const std::string name = CardLines::propertyName(namePart);
    if (name.find('.') == std::string::npos)
        return name;
    const auto parts = pieces(name, '.', false);
    return parts.empty() ? std::string() : std::string(parts.back());
}

} // namespace

DataValue record(const Properties& properties) {
    auto all = [&](const char* key) -> const std::vector<std::string>* {
        const auto found = properties.find(key);
        return found == properties.end() || found->second.empty() ? nullptr : &found->second;
    };
    auto first = [&](const char* key) { return all(key) ? all(key)->front() : std::string(); };
    auto every = [&](const char* key) {
        std::string out;
        if (const auto* values = all(key))
            for (std::size_t i = 0; i < values->size(); ++i)
                out += (i ? "; " : "") + (*values)[i];
        return out;
    };
    // Kept in a variable because nameParts points into it.
    const std::string n = first("N");
    // Empty pieces are kept so that positions hold: ;Jane;;; has an empty family name and Jane as
    // the given one.
    const auto nameParts = pieces(n, ';', true);
    std::string organization = first("ORG");
    for (char& c : organization)
        if (c == ';')
            c = ' ';
    const std::string address = first("ADR");
    DataValue::Object row;
    auto add = [&row](const char* column, std::string_view value) {
        row.emplace_back(DataValue::Key(column), DataValue::string(value));
    };
    add("Name", first("FN"));
    add("First", nameParts.size() >= 2 ? nameParts[1] : std::string_view());
    add("Last", nameParts.empty() ? std::string_view() : nameParts[0]);
    add("Organization", organization);
    add("Title", first("TITLE"));
    add("Email", every("EMAIL"));
    add("Phone", every("TEL"));
    // Empty parts are dropped here: ;;1 Main St;Town;;; becomes 1 Main St, Town.
    add("Address", Platform::joined(pieces(address, ';', false), ", "));
    add("Birthday", first("BDAY"));
    add("URL", first("URL"));
    add("Note", first("NOTE"));
    return DataValue::object(std::move(row));
}

DataValue readText(std::string_view text, std::string_view name) {
    DataValue::Array rows;
    Properties properties;
    for (const std::string& line : CardLines::unfoldedLines(text)) {
        // Eleven bytes are the length of BEGIN:VCARD, so long lines needn't be converted whole.
        const std::string upper = Platform::asciiUppercased(std::string_view(line).substr(0, 11));
        if (upper.starts_with("BEGIN:VCARD")) {
            properties.clear();
            continue;
        }
        if (upper.starts_with("END:VCARD")) {
            rows.push_back(record(properties));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Values of a repeated name are kept in file order; record() takes the first or joins
        // them, by column.
        properties[nameOf(std::string_view(line).substr(0, colon))].push_back(
            CardLines::unescaped(std::string_view(line).substr(colon + 1)));
    }
    if (rows.empty())
        throw BakeError::document(std::string(name) + " has no contacts.");
    return DataValue::array(std::move(rows));
}

DataValue read(const std::filesystem::path& path) {
    return readText(PlainText::read(path), path.filename().string());
}

std::string text(const DataValue& value) {
    const Table::Grid grid = Table::grid(value);
    // Order matters: a row with both Organization and Company gets one ORG line, from
    // Organization, because the loop below skips a property already present.
    static constexpr std::pair<std::string_view, std::string_view> properties[]{
        {"Organization", "ORG"}, {"Company", "ORG"}, {"Title", "TITLE"},
        {"Birthday", "BDAY"},    {"URL", "URL"},     {"Note", "NOTE"}};
    std::string out;
    bool any = false;
    for (const auto& row : grid.rows) {
        auto field = [&](std::initializer_list<std::string_view> aliases) {
            return CardLines::field(grid.header, row, aliases, true);
        };
        const std::string given = field({"First", "First Name", "Given Name"});
        const std::string family = field({"Last", "Last Name", "Family Name", "Surname"});
        std::string full = field({"Name", "Full Name", "Display Name"});
        // Without a full name, the given and family names stand in, both joined by a blank or the
        // one that is there.
        if (full.empty())
            full = given.empty() ? family : family.empty() ? given : given + " " + family;
        if (full.empty() && field({"Email", "E-mail"}).empty())
            continue;
        // The semicolons between the parts of N are added after escaping, so those inside a name
        // can't shift the five positions.
        std::vector<std::string> lines{"BEGIN:VCARD", "VERSION:3.0", "FN:" + CardLines::escaped(full),
                                       "N:" + CardLines::escaped(family) + ";" + CardLines::escaped(given) + ";;;"};
        for (const auto& [alias, property] : properties) {
            const std::string value = field({alias});
            const std::string prefix = std::string(property) + ":";
            if (value.empty() ||
                std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }))
                continue;
            lines.push_back(prefix + CardLines::escaped(value));
        }
        // Undoes the joining in record(): 555 0100; 555 0101 becomes two lines, and trimming takes
        // the blank after the semicolon.
        auto each = [&](const std::string& value, const std::string& prefix) {
            for (const std::string_view piece : pieces(value, ';', false))
                lines.push_back(prefix + CardLines::breaksEscaped(Platform::trimmed(piece)));
        };
        each(field({"Email", "E-mail", "Email Address"}), "EMAIL;TYPE=INTERNET:");
        each(field({"Phone", "Telephone", "Mobile", "Phone Number"}), "TEL:");
        // ADR has seven parts; the whole address goes into the third, the street, and the others
        // stay empty.
        if (const std::string address = field({"Address"}); !address.empty())
            lines.push_back("ADR:;;" + CardLines::escaped(address) + ";;;;");
        lines.push_back("END:VCARD");
        // The break goes between cards and the return adds the last one, so every line ends in
        // exactly one CR LF.
        if (any)
            out += "\r\n";
        any = true;
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += (i ? "\r\n" : "") + lines[i];
    }
    if (!any)
        throw BakeError::document("No rows have a name or email address to turn into contacts.");
    return out + "\r\n";
}

void write(const DataValue& value, const std::filesystem::path& path) {
    Platform::writeNewFile(path, text(value));
}

} // namespace KilnhouseCore::Contacts
