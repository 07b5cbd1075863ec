#pragma once

// EBU STL files written on the spot: a GSI block and TTI blocks as broadcasters' tools lay them out.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace SubtitleFixtures {

using Timecode = std::array<std::uint8_t, 4>; // hours, minutes, seconds, frames

// A GSI block with the disk format code (bytes 3-10) and the character code table (bytes 12-13).
inline std::string ebuGSI(std::string_view formatCode = "STL25.01", std::string_view codeTable = "00") {
    std::string gsi(1024, ' ');
    gsi.replace(0, 3, "850");
    gsi.replace(3, 8, std::string(formatCode).append(8, ' ').substr(0, 8));
    gsi[11] = '1';
    gsi.replace(12, 2, std::string(codeTable).append(2, ' ').substr(0, 2));
    gsi.replace(14, 2, "09");
    return gsi;
}

// One TTI block; the text field is padded with filler bytes (0x8F).
inline std::string ebuTTI(Timecode in, Timecode out, std::string_view text, std::uint8_t extension = 0xFF,
                          std::uint8_t comment = 0, std::uint16_t number = 1) {
    std::string tti(128, '\0');
    tti[0] = 1;
    tti[1] = static_cast<char>(number & 0xFF);
    tti[2] = static_cast<char>(number >> 8);
    tti[3] = static_cast<char>(extension);
    for (int i = 0; i < 4; ++i) {
        tti[5 + i] = static_cast<char>(in[i]);
        tti[9 + i] = static_cast<char>(out[i]);
    }
    tti[13] = 20;
    tti[14] = 2;
    tti[15] = static_cast<char>(comment);
    std::string field(text.substr(0, 112));
    field.append(112 - field.size(), '\x8F');
    tti.replace(16, 112, field);
    return tti;
}

} // namespace SubtitleFixtures
