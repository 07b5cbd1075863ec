/*
 * Builds a small resource fork in memory as a string: a header at offset 0, the data block from
 * 256 and the resource map straight after it. put writes the big-endian numbers and grows the
 * string with zeros as needed. suitcase gathers the bodies and their offsets first, since the
 * map's position depends on the data's total size.
 */
#pragma once

// Mac resource forks (font suitcases) made on the spot for the tests that read them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace SuitcaseFixture {

// Fills from the last byte backwards, so 0x0100 in 2 bytes becomes 01 00. Bits above the width are
// dropped.
inline void put(std::string& bytes, std::size_t offset, std::uint32_t value, int width) {
    if (bytes.size() < offset + static_cast<std::size_t>(width))
        bytes.resize(offset + static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
}

// A resource fork with the given resources, each {type, data}, one reference per resource.
inline std::string suitcase(const std::vector<std::pair<std::string, std::string>>& resources) {
    std::string data;
    std::vector<std::uint32_t> offsets;
    for (const auto& [type, body] : resources) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        std::string length;
        put(length, 0, static_cast<std::uint32_t>(body.size()), 4);
        data += length + body;
    }
    const std::uint32_t dataOffset = 256;
    const std::uint32_t map = dataOffset + static_cast<std::uint32_t>(data.size());
    std::string fork(dataOffset, '\0');
    fork += data;
    put(fork, 0, dataOffset, 4);
    put(fork, 4, map, 4);
    put(fork, 8, static_cast<std::uint32_t>(data.size()), 4);
    const std::uint32_t typeList = 28;
    put(fork, map + 24, typeList, 2);
    put(fork, map + typeList, static_cast<std::uint32_t>(resources.size() - 1), 2);
    // Counted from the type list: 2 bytes of count and 8 per type entry, so 26 for three
    // resources, with 12 bytes per reference from there on.
    const std::uint32_t references = 2 + 8 * static_cast<std::uint32_t>(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const std::uint32_t entry = map + typeList + 2 + 8 * static_cast<std::uint32_t>(i);
        fork.resize(std::max<std::size_t>(fork.size(), entry + 8), '\0');
        fork.replace(entry, 4, resources[i].first);
        put(fork, entry + 4, 0, 2);
        put(fork, entry + 6, references + 12 * static_cast<std::uint32_t>(i), 2);
        const std::uint32_t reference = map + typeList + references + 12 * static_cast<std::uint32_t>(i);
        put(fork, reference + 8, 0, 4);
        put(fork, reference + 5, offsets[i], 3);
    }
    return fork;
}

} // namespace SuitcaseFixture
