#pragma once

#include <string>
#include <string_view>

// Writing text into XML 1.0 documents.
namespace Platform {

// Whether XML 1.0 allows the scalar in a document: tab, line feed, carriage return, U+0020 to U+D7FF,
// U+E000 to U+FFFD and U+10000 to U+10FFFF.
bool isXMLCharacter(char32_t scalar);

// Appends the text with "&", "<", ">" and the double quote as entity references, fit for element
// content and double-quoted attribute values. Every character XML 1.0 forbids (the C0 controls other
// than tab, LF and CR; U+FFFE and U+FFFF) and every invalid UTF-8 sequence becomes U+FFFD, so the
// document stays well-formed. With `keepCarriageReturns`, a carriage return is written as "&#13;",
// which readers do not fold into a line feed.
void appendXMLEscaped(std::string& out, std::string_view text, bool keepCarriageReturns = false);
std::string xmlEscaped(std::string_view text);

// Appends the text with only "&", "<", ">" and the double quote as entity references, every other byte
// as it is: HTML pages, whose readers take what XML 1.0 forbids. Without `quotes`, the double quote
// stays as it is (element content).
void appendHTMLEscaped(std::string& out, std::string_view text, bool quotes = true);
std::string htmlEscaped(std::string_view text);

} // namespace Platform
