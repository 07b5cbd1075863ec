#pragma once

#include <charconv>
#include <string>

namespace KilnhouseCore::ModelText {

// The shortest decimal text that reads back as the same float; integral values keep ".0" (1.0, -3.5,
// 1e-05).
inline void appendFloat(std::string& out, float value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, std::size_t(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".eEn") == std::string_view::npos)
        out += ".0";
}

// The same for a 64-bit value, read back at that width.
inline void appendDouble(std::string& out, double value) {
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, std::size_t(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".eEn") == std::string_view::npos)
        out += ".0";
}

inline std::string floatText(float value) {
    std::string out;
    appendFloat(out, value);
    return out;
}

} // namespace KilnhouseCore::ModelText
