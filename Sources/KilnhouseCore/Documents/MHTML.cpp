#include "KilnhouseCore/Documents/MHTML.h"

#include <algorithm>
#include <string>

#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/Text.h"

namespace KilnhouseCore {

bool MHTML::isMHTML(std::span<const std::uint8_t> head, std::string_view ext) {
    if (ext != "mht" && ext != "mhtml")
        return false;
    const auto start = head.first(std::min<std::size_t>(head.size(), 2048));
    const std::string text = Platform::lowercased(ByteSignatures::asText(start));
    return text.find("multipart/related") != std::string::npos || text.find("mime-version") != std::string::npos;
}

} // namespace KilnhouseCore
