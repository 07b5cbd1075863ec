/*
 * Turns a path into text for other uses: a bare lower-case extension for comparing, and a URI
 * built byte by byte.
 */
#include "Platform/Paths.h"

#include <cctype>
#include <string_view>

#include "Platform/HexDigits.h"
#include "Platform/Text.h"

namespace Platform {

std::string lowercasedExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    return lowercased(ext);
}

std::string fileURI(const std::filesystem::path& path) {
    std::string uri = "file://";
    // As unsigned char, bytes above 127 stay within isalnum's domain.
    for (const unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) ||
            std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            // A space, 0x20, becomes %20.
            uri += '%';
            uri += upperHexDigits[c >> 4];
            uri += upperHexDigits[c & 15];
        }
    }
    return uri;
}

} // namespace Platform
