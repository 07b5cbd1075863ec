#pragma once

// Small fonts made on the spot: a minimal valid TrueType or CFF face, and the byte helpers and failure
// sentences the font tests share.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Fonts/FontConverter.h"
#include "TestSupport.h"

namespace FontFixtures {

using Bytes = std::vector<std::uint8_t>;
using KilnhouseCore::FontConverter::Table;
using KilnhouseCore::FontConverter::tag;

// What the WOFF2 reader says of any file it can't rebuild.
inline const std::string woff2Damaged = "This WOFF2 font is damaged or uses a feature that isn't supported.";

inline std::string sentence(const std::function<void()>& work) {
    return TestSupport::sentenceOf<KilnhouseCore::BakeError>(work);
}

inline void put16(Bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}
inline void put32(Bytes& out, std::size_t at, std::uint32_t value) {
    put16(out, at, value >> 16);
    put16(out, at + 2, value);
}
inline void add16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
inline void add32(Bytes& out, std::uint32_t value) {
    add16(out, value >> 16);
    add16(out, value);
}
inline std::uint32_t get32(const Bytes& in, std::size_t at) {
    return std::uint32_t(in[at]) << 24 | std::uint32_t(in[at + 1]) << 16 | std::uint32_t(in[at + 2]) << 8 |
           in[at + 3];
}
inline std::uint16_t get16(const Bytes& in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

// The tables of a one-glyph face: head, maxp, hhea, name, cmap (format 4), hmtx and either loca with
// glyf or a CFF header. Directory order is deliberately not tag order.
inline std::vector<Table> faceTables(bool cff = false) {
    Bytes head(54, 0);
    put32(head, 0, 0x00010000);
    put32(head, 8, 0x12345678); // a stale adjustment
    put32(head, 12, 0x5F0F3CF5);
    put16(head, 18, 1000);
    Bytes maxp(cff ? 6 : 32, 0);
    put32(maxp, 0, cff ? 0x00005000 : 0x00010000);
    put16(maxp, 4, 1);
    Bytes hhea(36, 0);
    put32(hhea, 0, 0x00010000);
    put16(hhea, 34, 1);
    Bytes name = {0, 0, 0, 0, 0, 6};
    Bytes cmap;
    add16(cmap, 0);
    add16(cmap, 1);
    add16(cmap, 3);
    add16(cmap, 1);
    add32(cmap, 12);
    for (std::uint32_t value : {4, 24, 0, 2, 2, 0, 0, 0xFFFF, 0, 0xFFFF, 1, 0})
        add16(cmap, value);
    Bytes hmtx = {0x01, 0xF4, 0, 0};
    std::vector<Table> tables = {{tag("name"), 0, name}, {tag("head"), 0, head}, {tag("cmap"), 0, cmap},
                                 {tag("hhea"), 0, hhea}, {tag("maxp"), 0, maxp}, {tag("hmtx"), 0, hmtx}};
    if (cff)
        tables.push_back({tag("CFF "), 0, {1, 0, 4, 1}});
    else {
        tables.push_back({tag("loca"), 0, {0, 0, 0, 2}});
        tables.push_back({tag("glyf"), 0, {0, 0, 0, 0}});
    }
    // Checksums as a font maker writes them: the head's with its adjustment zeroed.
    for (Table& table : tables) {
        Bytes summed = table.data;
        if (table.tag == tag("head"))
            put32(summed, 8, 0);
        table.checksum = KilnhouseCore::FontConverter::checksum(summed);
    }
    return tables;
}

// A plain sfnt of the face, tables stored in the given (directory) order.
inline Bytes sfntInOrder(std::uint32_t flavor, const std::vector<Table>& tables) {
    Bytes out;
    add32(out, flavor);
    add16(out, static_cast<std::uint32_t>(tables.size()));
    add16(out, 0);
    add16(out, 0);
    add16(out, 0);
    std::size_t offset = 12 + 16 * tables.size();
    for (const Table& table : tables) {
        add32(out, table.tag);
        add32(out, table.checksum);
        add32(out, static_cast<std::uint32_t>(offset));
        add32(out, static_cast<std::uint32_t>(table.data.size()));
        offset += (table.data.size() + 3) & ~std::size_t{3};
    }
    for (const Table& table : tables) {
        out.insert(out.end(), table.data.begin(), table.data.end());
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    return out;
}

inline Bytes face(bool cff = false) {
    return sfntInOrder(cff ? tag("OTTO") : 0x00010000, faceTables(cff));
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::string text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}
inline Bytes bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace FontFixtures
