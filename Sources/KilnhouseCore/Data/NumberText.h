#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Tests and conversions of number texts as data files write them. Locale-independent.
namespace KilnhouseCore::NumberText {

// Whether the whole text is a number in JSON's grammar.
bool isJSON(std::string_view text);

// Whether the whole text is a decimal number as C's strtod reads it: optional sign, digits with an
// optional point and at least one digit, optional exponent with optional sign and digits.
bool isDecimal(std::string_view text);

// The value when the whole text is a number in C strtod syntax (decimal, hexadecimal, inf, nan),
// not starting with white space; none otherwise. Overflow gives an infinity.
std::optional<double> strtodValue(std::string_view text);
// The same when the value is finite; none for infinities, NaN and overflow.
std::optional<double> finiteStrtodValue(std::string_view text);

// The value when the whole text is a finite decimal number: an optional minus sign (no plus sign, no
// white space), digits, point and exponent; none otherwise, also out of range.
std::optional<double> finiteValue(std::string_view text);
// The same, a plus sign allowed before the digits ("+2.5", never "+-2.5").
std::optional<double> finiteValueAllowingPlus(std::string_view text);

// The value when the whole text is an optional sign and decimal digits within 64 bits.
std::optional<std::int64_t> int64Value(std::string_view text);

// The JSON token of a number text: the text itself when it is JSON already; else the same number
// in JSON's form (sign, leading zeros, bare points, underscores and 0x/0o/0b bases normalised);
// "null" for infinities and NaN; the quoted text when it is no number at all.
std::string jsonLiteral(std::string_view text);

// The shortest decimal text that reads back as the same finite double.
std::string shortest(double value);

// A statistics value: whole values of magnitude below 1e15 as integer digits (0 for -0.0), others as
// the shortest round-trip text; none when not finite. A float is widened first, so its digits are
// those of its double (0.1f gives 0.10000000149011612).
std::optional<std::string> wholeOrShortest(double value);

// The shortest round-trip text as scientific tools print it: whole values keep one decimal place
// (12.0), magnitudes below 1e-4 or from 1e16 take an exponent with sign and two digits (1e-05,
// 2.5e+20); "nan", "inf" and "-inf" otherwise. The float form keeps the digits of the float (0.1).
std::string pointed(double value);
std::string pointed(float value);

} // namespace KilnhouseCore::NumberText
