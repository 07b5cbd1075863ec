#include "KilnhouseCore/Documents/OtherTextDocuments.h"

#include <algorithm>
#include <string_view>

#include "Platform/XMLText.h"

namespace KilnhouseCore::MoreDocuments {

const std::unordered_set<std::string>& manSections() {
    static const std::unordered_set<std::string> sections{"1", "2", "3", "4",  "5",  "6",
                                                          "7", "8", "9", "1m", "3p", "n"};
    return sections;
}

bool isManual(std::span<const std::uint8_t> head) {
    // The macros are ASCII, so testing raw bytes gives the same answer as decoding first.
    const std::string_view text(reinterpret_cast<const char*>(head.data()),
                                std::min<std::size_t>(head.size(), 512));
    std::size_t start = 0;
    // Empty lines don't count towards the forty.
    for (int line = 0; line < 40 && start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view current = text.substr(start, end - start);
        start = end + 1;
        if (current.empty())
            continue;
        ++line;
        for (std::string_view macro : {".TH ", ".Dd ", ".Dt ", ".SH "})
            if (current.starts_with(macro))
                return true;
    }
    return false;
}

void appendEscaped(std::string& out, std::string_view text) {
    Platform::appendHTMLEscaped(out, text);
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text);
    return out;
}

} // namespace KilnhouseCore::MoreDocuments
