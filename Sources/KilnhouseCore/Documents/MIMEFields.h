#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The pieces of Internet messages that saved web pages and e-mail share: header blocks,
// header parameters and content-transfer decoding. All work on bytes and never fail.
namespace KilnhouseCore::MIME {

// Lower-cased header name (as written before the colon, not trimmed) to its unfolded value.
// A name met twice keeps its last value.
using Headers = std::map<std::string, std::string, std::less<>>;

// What is trimmed from header values: e-mail trims spaces and tabs; saved web pages also the
// other Unicode space separators.
enum class Blanks { spacesAndTabs, unicodeSpaces };

// Parses one header block. CR LF counts as LF; empty lines are dropped; a line starting with a
// blank or tab continues the current header; lines without a colon are ignored.
Headers headers(std::string_view block, Blanks blanks);

// The value of a header, or empty text when the header is absent.
std::string_view field(const Headers& headers, std::string_view name);

// How parameters are looked up: saved web pages search every ";" segment; e-mail skips the
// value itself and also reads RFC 2231 extended values (name*=UTF-8''na%C3%AFve.txt).
enum class Parameters { everySegment, afterValue };

// The value of parameter `name` (lower case) in a structured header value, its surrounding
// double quotes removed. Quotes don't protect a ";".
std::optional<std::string> parameter(std::string_view name, std::string_view value, Parameters lookup);

// Quoted-printable: "=XX" escapes, soft breaks "=" LF and "=" CR LF; any other "=" stays.
std::string quotedPrintable(std::string_view bytes);

// Undoes a content-transfer encoding ("base64", "quoted-printable", any case). Other encodings,
// no encoding and Base64 that doesn't decode give the bytes unchanged.
std::string transferDecoded(std::string_view bytes, std::string_view encoding);

} // namespace KilnhouseCore::MIME
