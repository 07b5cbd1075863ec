/*
 * Checks, converts and formats numbers held as text, without regard to the process's locale.
 * splitDecimal() is the scanner behind isJSON(), isDecimal() and jsonLiteral(); the last of these
 * rewrites looser notations as JSON and falls back on a quoted string. The parsing functions
 * demand that the whole text be used and return nullopt otherwise. The formatting functions rest
 * on std::to_chars, whose shortest form reads back as the same value.
 */
#include "KilnhouseCore/Data/NumberText.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "KilnhouseCore/Data/JSONText.h"

namespace KilnhouseCore::NumberText {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t digitRun(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end]))
        ++end;
    return end - at;
}

// Positions of the parts of a decimal number; valid only when `ok`.
struct Decimal {
    bool ok = false;
    bool negative = false;
    std::string_view integer, fraction, exponent; // exponent includes its letter and sign
    bool point = false;
};

// The parts are views into the argument, which must outlive them. "-1.5e+3" splits into negative,
// "1", "5" and "e+3". Digits on one side of the point are enough, so "5." and ".5" pass, but "."
// does not.
Decimal splitDecimal(std::string_view text) {
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        d.negative = text[i++] == '-';
    const std::size_t intDigits = digitRun(text, i);
    d.integer = text.substr(i, intDigits);
    i += intDigits;
    if (i < text.size() && text[i] == '.') {
        d.point = true;
        const std::size_t fracDigits = digitRun(text, ++i);
        d.fraction = text.substr(i, fracDigits);
        i += fracDigits;
    }
    if (d.integer.empty() && d.fraction.empty())
        return d;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const std::size_t start = i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t expDigits = digitRun(text, i);
        // An exponent letter without digits, as in "1e" or "1e+", leaves ok false.
        if (expDigits == 0)
            return d;
        i += expDigits;
        d.exponent = text.substr(start, i - start);
    }
    // Anything left over, such as a trailing space, makes the text invalid.
    d.ok = i == text.size();
    return d;
}

locale_t cLocale() {
    // Created once, on first use, and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// 0x, 0o and 0b integers as the data formats that allow them write them.
std::optional<std::string> radixInteger(bool negative, std::string_view body) {
    // A prefix needs at least one digit behind it, so a bare "0x" is turned away.
    if (body.size() < 3 || body[0] != '0')
        return std::nullopt;
    // Setting this bit lowers an ASCII letter, so 0X and 0x are treated alike.
    const char letter = static_cast<char>(body[1] | 0x20);
    const int base = letter == 'x' ? 16 : letter == 'o' ? 8 : letter == 'b' ? 2 : 0;
    if (base == 0)
        return std::nullopt;
    std::uint64_t value = 0;
    const std::string_view digits = body.substr(2);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Tested before the error, because from_chars moves past all matching digits even on overflow.
    // In 0b102 it stops at the 2, so the text is refused.
    if (end != digits.data() + digits.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        double big = 0; // beyond 64 bits the value goes through a double
        for (const char c : digits) {
            int digit = 0;
            std::from_chars(&c, &c + 1, digit, base);
            big = big * base + digit;
        }
        return (negative ? "-" : "") + shortest(big);
    }
    if (error != std::errc{})
        return std::nullopt;
    // Keeps "-0x0" from becoming "-0".
    if (value == 0)
        return std::string("0");
    return (negative ? "-" : "") + std::to_string(value);
}

} // namespace

bool isJSON(std::string_view text) {
    const Decimal d = splitDecimal(text);
    // ok must be tested first: it guarantees that the text is not empty before front() reads it.
    if (!d.ok || text.front() == '+' || d.integer.empty())
        return false;
    if (d.point && d.fraction.empty())
        return false;
    // A lone zero may lead, as in "0.5", but "01" may not.
    return d.integer.size() == 1 || d.integer[0] != '0';
}

bool isDecimal(std::string_view text) {
    return splitDecimal(text).ok;
}

std::optional<double> strtodValue(std::string_view text) {
    // strtod would skip leading white space, so it is refused beforehand.
    if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))
        return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    // The C locale fixes the decimal point as a dot. Beyond plain decimals this accepts
    // hexadecimal floats, "inf" and "nan", and a value too large becomes infinity.
    const double value = strtod_l(copy.c_str(), &end, cLocale());
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<double> finiteStrtodValue(std::string_view text) {
    const auto value = strtodValue(text);
    // Drops spelled-out infinities and NaN as well as overflow such as "1e999".
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

std::optional<double> finiteValue(std::string_view text) {
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> finiteValueAllowingPlus(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this test "+-1" would be read as -1. A second plus is refused by finiteValue().
        if (text.starts_with('-'))
            return std::nullopt;
    }
    return finiteValue(text);
}

std::optional<std::int64_t> int64Value(std::string_view text) {
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        i = 1;
    // Refuses an empty text and a lone sign, so text[0] can be read below.
    if (i == text.size() || digitRun(text, i) != text.size() - i)
        return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes a minus sign but not a plus sign.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    // Overflow ends here: 9223372036854775808 gives nullopt, while its negative still fits.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Tries the forms in order and leaves valid JSON untouched. Otherwise underscores are dropped
// first, so "1_000" becomes 1000.
std::string jsonLiteral(std::string_view text) {
    if (isJSON(text))
        return std::string(text);
    std::string cleaned;
    for (const char c : text)
        if (c != '_')
            cleaned += c;
    const Decimal d = splitDecimal(cleaned);
    if (d.ok) {
        std::string_view integer = d.integer;
        // Strips leading zeros but keeps the last digit: "+007.50" becomes 7.50, ".5" becomes 0.5
        // and "5." becomes 5.
        while (integer.size() > 1 && integer[0] == '0')
            integer.remove_prefix(1);
        std::string out = d.negative ? "-" : "";
        out += integer.empty() ? "0" : integer;
        if (!d.fraction.empty())
            out.append(".").append(d.fraction);
        out += d.exponent;
        return out;
    }
    const bool negative = !cleaned.empty() && cleaned[0] == '-';
    const std::string_view body = std::string_view(cleaned).substr(
        !cleaned.empty() && (cleaned[0] == '-' || cleaned[0] == '+') ? 1 : 0);
    if (auto integer = radixInteger(negative, body))
        return *integer;
    const std::string word = lowered(body);
    if (word == ".inf" || word == ".nan")
        return "null";
    // Catches what is left for strtod, such as "0x1.8p1", which becomes 3. JSON has no infinity or
    // NaN, so those become null.
    if (const auto value = strtodValue(cleaned))
        return std::isfinite(*value) ? shortest(*value) : "null";
    // Quotes the original text, with its underscores.
    return JSONText::quote(text);
}

std::string shortest(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::optional<std::string> wholeOrShortest(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    // Only a whole value equals its rounded self: 3.0 gives "3", whereas 2.5 goes on to
    // shortest(). Negative zero also passes and gives "0".
    const double rounded = std::trunc(value + std::copysign(0.49999999999999994, value));
    // The magnitude is compared first: only then is the conversion to an integer defined.
    if (rounded == value && std::fabs(value) < 1e15)
        return std::to_string(static_cast<std::int64_t>(value));
    return shortest(value);
}

namespace {

template <class Real> std::string pointedText(Real value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    const Real magnitude = std::fabs(value);
    // Zero is excluded so that it prints as "0.0". 0.0001 stays in fixed form, 0.00005 becomes
    // "5e-05" and 1e16 becomes "1e+16".
    const bool exponent = (magnitude != 0 && magnitude < Real(0.0001)) || magnitude >= Real(1e16);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // Marks a whole number as floating point: 100 becomes "100.0".
    if (!exponent && text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

} // namespace

std::string pointed(double value) {
    return pointedText(value);
}

// Kept apart from the double form because the shortest digits depend on the type: 0.1f gives
// "0.1", but widened to double it would give "0.10000000149011612".
std::string pointed(float value) {
    return pointedText(value);
}

} // namespace KilnhouseCore::NumberText
