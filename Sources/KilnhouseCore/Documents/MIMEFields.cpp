/*
 * Parses MIME header blocks into a map from lower-case names to values, and decodes what the
 * values describe. Callers build the map with headers, look up a value with field, then pass it to
 * parameter for one of its settings or to transferDecoded as the encoding of a body. The view from
 * field points into the map, which must outlive it. Malformed pieces raise no error here: they are
 * skipped or returned as written.
 */
#include "KilnhouseCore/Documents/MIMEFields.h"

#include <algorithm>
#include <cstdint>

#include "Platform/Base64.h"
#include "Platform/HexDigits.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::MIME {
namespace {

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view trimmedBlanks(std::string_view text, Blanks blanks) {
    return blanks == Blanks::spacesAndTabs ? trimmedSpacesAndTabs(text) : Platform::trimmed(text);
}

// Strips every quote at either end, paired or not; quotes inside the text stay.
std::string_view withoutQuotes(std::string_view text) {
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

} // namespace

Headers headers(std::string_view block, Blanks blanks) {
    const std::string text = Platform::lossyUTF8(block);
    Headers result;
    Headers::iterator current = result.end();
    std::size_t start = 0;
    // With "<=" a final empty line is still visited and skipped; the loop ends because `start`
    // becomes size + 1 after the last line.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // A line starting with a blank continues the field before it: "Content-Type:
        // multipart/related;" followed by " boundary=x" becomes "multipart/related; boundary=x".
        // Before any field it is read as an ordinary line.
        if ((line.front() == ' ' || line.front() == '\t') && current != result.end()) {
            current->second += ' ';
            current->second += trimmedBlanks(line, blanks);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = Platform::lowercased(line.substr(0, colon));
        std::string value(trimmedBlanks(line.substr(colon + 1), blanks));
        // A repeated name replaces the earlier value, and `current` follows it so that
        // continuation lines reach the new one.
        current = result.insert_or_assign(std::move(name), std::move(value)).first;
    }
    return result;
}

// `name` must be lower case like the keys. A missing field and an empty one look the same to the
// caller.
std::string_view field(const Headers& headers, std::string_view name) {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string_view() : std::string_view(found->second);
}

std::optional<std::string> parameter(std::string_view name, std::string_view value, Parameters lookup) {
    bool first = true;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view segment = value.substr(start, end - start);
        start = end + 1;
        if (segment.empty())
            continue;
        // Empty segments are passed over before this, so in ";form-data; name=x" it is still
        // "form-data" that counts as the value and is skipped.
        const bool skip = first && lookup == Parameters::afterValue;
        first = false;
        if (skip)
            continue;
        const auto equals = segment.find('=');
        // Splitting at the first "=" lets the value hold more of them: boundary=a=b gives "a=b".
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == segment.size())
            continue;
        const std::string_view keyWritten = trimmedBlanks(segment.substr(0, equals), Blanks::unicodeSpaces);
        const std::string_view written = trimmedBlanks(segment.substr(equals + 1), Blanks::unicodeSpaces);
        const std::string key = Platform::lowercased(keyWritten);
        const bool extended = lookup == Parameters::afterValue && key.size() == name.size() + 1 &&
                              key.back() == '*' && std::string_view(key).substr(0, name.size()) == name;
        if (key != name && !extended)
            continue;
        const std::string_view unquoted = withoutQuotes(written);
        if (lookup == Parameters::afterValue && !keyWritten.empty() && keyWritten.back() == '*') {
            // In "UTF-8''a%20b" the part after the two apostrophes, "a%20b", is percent-decoded.
            // If the apostrophes are missing or decoding fails, the unquoted text is returned as
            // it is.
            const auto apostrophes = unquoted.find("''");
            if (apostrophes != std::string_view::npos)
                if (auto decoded = Platform::percentDecoded(unquoted.substr(apostrophes + 2)))
                    return decoded;
        }
        return std::string(unquoted);
    }
    return std::nullopt;
}

std::string quotedPrintable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs without "=" are copied whole.
        const std::size_t equals = std::min(bytes.find('=', i), bytes.size());
        out.append(bytes.substr(i, equals - i));
        i = equals;
        if (i == bytes.size())
            break;
        // "=" at the end of a line is a soft break: it vanishes with its LF or CR LF, so "a=\nb"
        // gives "ab".
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            i += 3;
            continue;
        }
        if (i + 2 < bytes.size()) {
            const int high = Platform::hexDigitValue(bytes[i + 1]);
            const int low = Platform::hexDigitValue(bytes[i + 2]);
            if (high >= 0 && low >= 0) {
                // "=3D" gives 3 * 16 + 13 = 61, the "=" character itself.
                out += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        // An "=" that starts neither a break nor two hex digits is kept, and only it is consumed,
        // so "=4=41" still decodes its second half and gives "=4A".
        out += '=';
        ++i;
    }
    return out;
}

std::string transferDecoded(std::string_view bytes, std::string_view encoding) {
    const std::string name = Platform::asciiLowercased(trimmedSpacesAndTabs(encoding));
    if (name == "base64") {
        if (auto decoded = Platform::fromLenientBase64(bytes))
            return std::move(*decoded);
        // Base64 that can't be decoded comes back unchanged, as do bodies with any other encoding
        // name or none.
        return std::string(bytes);
    }
    if (name == "quoted-printable")
        return quotedPrintable(bytes);
    return std::string(bytes);
}

} // namespace KilnhouseCore::MIME
