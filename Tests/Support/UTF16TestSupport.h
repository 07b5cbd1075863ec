#pragma once

#include <string>
#include <string_view>

namespace TestSupport {

// ASCII text as UTF-16LE bytes, as Windows formats store names and bodies.
inline std::string utf16le(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

} // namespace TestSupport
