#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

// Little helpers that lay out binary test files field by field.
namespace StatsBytes {

struct Out {
    std::string bytes;
    bool little = true;

    Out& uint(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (little ? i : width - 1 - i);
            bytes += static_cast<char>(value >> shift & 0xFF);
        }
        return *this;
    }
    Out& f64(double value) { return uint(std::bit_cast<std::uint64_t>(value), 8); }
    Out& f32(float value) { return uint(std::bit_cast<std::uint32_t>(value), 4); }
    Out& raw(std::string_view text) {
        bytes += text;
        return *this;
    }
    // The text padded with `fill` (or cut) to a fixed width.
    Out& field(std::string_view text, std::size_t width, char fill = '\0') {
        std::string padded(text.substr(0, width));
        padded.resize(width, fill);
        bytes += padded;
        return *this;
    }
    Out& zeros(std::size_t count) {
        bytes.append(count, '\0');
        return *this;
    }
};

} // namespace StatsBytes
