/*
 * Lays the data out first and describes it last. Streams, the mini stream, its allocation table
 * and the directory go into sectors in that order, and each one's first sector number is kept for
 * the structure that must point to it. The FAT is sized once those sectors are counted, and the
 * header comes last because it names the starts of the rest. Built then carries the offsets that
 * let a caller change a table entry in place.
 */
#pragma once

// Writes small compound files for the reader's tests: a tree of storages and streams, small
// streams in the mini stream, the rest in regular sectors, 512- or 4096-byte sectors. Tests that
// need damage patch the bytes afterwards through the layout it reports.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CompoundFileBuilder {

struct Node {
    std::string name;
    std::uint8_t type = 2; // 1 storage, 2 stream, 5 root
    int parent = 0;        // index of the parent node; the root is node 0
    std::string bytes;     // streams only
};

struct Built {
    std::string bytes;
    std::uint32_t sectorSize = 512;
    std::uint64_t fatOffset = 0;              // file offset of the first FAT sector
    // A sector number, so it needs sectorOffset to become a position in bytes.
    std::uint32_t directoryStart = 0;
    std::vector<std::uint32_t> starts;        // per node: first sector (mini sector for small streams)

    // The header fills one whole sector in front of sector 0, hence the + 1: with 512-byte
    // sectors, sector 2 starts at 1536.
    std::uint64_t sectorOffset(std::uint32_t sector) const { return (std::uint64_t{sector} + 1) * sectorSize; }
    // Overwrites four existing bytes, lowest byte first; it never grows the file.
    void put32(std::uint64_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = static_cast<char>(value >> (8 * i));
    }
    // One base offset is enough for every entry because build writes the FAT sectors back to back.
    void setFAT(std::uint32_t sector, std::uint32_t next) { put32(fatOffset + 4ull * sector, next); }
};

inline constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t noStream = 0xFFFFFFFF;

namespace detail {
inline void put(std::string& out, std::uint64_t offset, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out[offset + i] = static_cast<char>(value >> (8 * i));
}
} // namespace detail

// Node 0 must be the root (type 5); nodes list their parents by index.
inline Built build(std::vector<Node> nodes, std::uint32_t sectorSize = 512, std::uint32_t cutoff = 4096) {
    using detail::put;
    Built built;
    built.sectorSize = sectorSize;
    std::vector<std::string> sectors;
    std::vector<std::uint32_t> fat;
    // Keeps sectors and fat the same length, so an entry's index is its sector's number. With
    // 512-byte sectors, 1000 bytes placed at sector 3 give entry 3 the value 4 and entry 4 the end
    // mark. Empty input takes no sector and returns the end mark.
    const auto place = [&](std::string_view bytes) -> std::uint32_t {
        if (bytes.empty())
            return endOfChain;
        const auto first = static_cast<std::uint32_t>(sectors.size());
        for (std::size_t at = 0; at < bytes.size(); at += sectorSize) {
            std::string sector(bytes.substr(at, sectorSize));
            sector.resize(sectorSize, '\0');
            sectors.push_back(sector);
            // The size after the push is the number of the sector that would follow; the last one
            // is corrected after the loop.
            fat.push_back(static_cast<std::uint32_t>(sectors.size()));
        }
        fat.back() = endOfChain;
        return first;
    };

    std::string mini;
    std::vector<std::uint32_t> miniFat;
    // Storages and empty streams keep this value, as they own no sectors.
    built.starts.assign(nodes.size(), endOfChain);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        const Node& node = nodes[i];
        if (node.type != 2 || node.bytes.empty())
            continue;
        if (node.bytes.size() >= cutoff) {
            built.starts[i] = place(node.bytes);
            continue;
        }
        // Exact, because each stream is padded to 64 bytes: after a 17-byte stream the next one
        // starts at mini sector 1.
        built.starts[i] = static_cast<std::uint32_t>(mini.size() / 64);
        for (std::size_t at = 0; at < node.bytes.size(); at += 64) {
            std::string sector = node.bytes.substr(at, 64);
            sector.resize(64, '\0');
            mini += sector;
            miniFat.push_back(static_cast<std::uint32_t>(mini.size() / 64));
        }
        miniFat.back() = endOfChain;
    }
    // The root entry's start is where the mini stream begins, so this waits until all small
    // streams are in.
    built.starts[0] = place(mini);
    std::string miniFatBytes(miniFat.size() * 4, '\0');
    for (std::size_t i = 0; i < miniFat.size(); ++i)
        put(miniFatBytes, 4 * i, miniFat[i], 4);
    const std::uint32_t miniFatStart = place(miniFatBytes);

    // Children of each storage as a chain of right siblings.
    std::vector<std::uint32_t> child(nodes.size(), noStream), right(nodes.size(), noStream);
    std::vector<int> last(nodes.size(), -1);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        const int parent = nodes[i].parent;
        // The first child hangs from its parent and each later one from the child before it:
        // children 1, 3 and 4 of the root give child[0] = 1, right[1] = 3, right[3] = 4.
        if (last[parent] < 0)
            child[parent] = static_cast<std::uint32_t>(i);
        else
            right[last[parent]] = static_cast<std::uint32_t>(i);
        last[parent] = static_cast<int>(i);
    }
    // Rounded up to whole sectors: six nodes need 768 bytes and get 1024, leaving two unused
    // entries that still need empty links.
    std::string directory(((nodes.size() * 128 + sectorSize - 1) / sectorSize) * sectorSize, '\0');
    for (std::size_t i = 0; i < directory.size() / 128; ++i) {
        const std::uint64_t at = i * 128;
        put(directory, at + 68, noStream, 4);
        put(directory, at + 72, noStream, 4);
        put(directory, at + 76, noStream, 4);
        if (i >= nodes.size())
            continue;
        const Node& node = nodes[i];
        std::u16string name;
        for (const char c : node.name)
            name += static_cast<char16_t>(static_cast<unsigned char>(c));
        for (std::size_t k = 0; k < name.size() && k < 31; ++k)
            put(directory, at + 2 * k, name[k], 2);
        // Counted in bytes with the terminating zero, so "small" gives 12. The cap of 31 units
        // keeps that zero inside the 64-byte field.
        put(directory, at + 64, (std::min<std::size_t>(name.size(), 31) + 1) * 2, 2);
        directory[at + 66] = static_cast<char>(node.type);
        directory[at + 67] = 1; // black
        put(directory, at + 72, right[i], 4);
        put(directory, at + 76, child[i], 4);
        put(directory, at + 116, built.starts[i], 4);
        // The root records the padded mini stream length, a stream its true length without
        // padding.
        put(directory, at + 120, i == 0 ? mini.size() : node.bytes.size(), 8);
    }
    built.directoryStart = place(directory);

    // FAT sectors go last and mark themselves.
    const std::uint32_t perSector = sectorSize / 4;
    std::uint32_t fatSectors = 1;
    // The FAT needs entries for its own sectors too: 128 data sectors of 512 bytes do not fit in
    // one FAT sector, since 129 entries exceed 128, so two are used.
    while ((sectors.size() + fatSectors) > std::uint64_t{fatSectors} * perSector)
        ++fatSectors;
    const auto firstFat = static_cast<std::uint32_t>(sectors.size());
    for (std::uint32_t i = 0; i < fatSectors; ++i)
        fat.push_back(0xFFFFFFFD);
    fat.resize(std::uint64_t{fatSectors} * perSector, 0xFFFFFFFF);

    std::string header(sectorSize, '\0');
    const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i)
        header[i] = static_cast<char>(signature[i]);
    put(header, 24, 0x3E, 2);
    put(header, 26, sectorSize == 4096 ? 4 : 3, 2);
    put(header, 28, 0xFFFE, 2);
    // The sector size as a power of two: 9 for 512, 12 for 4096.
    put(header, 30, sectorSize == 4096 ? 12 : 9, 2);
    put(header, 32, 6, 2);
    put(header, 40, sectorSize == 4096 ? directory.size() / sectorSize : 0, 4);
    put(header, 44, fatSectors, 4);
    put(header, 48, built.directoryStart, 4);
    put(header, 56, cutoff, 4);
    put(header, 60, miniFatStart, 4);
    put(header, 64, miniFat.empty() ? 0 : (miniFatBytes.size() + sectorSize - 1) / sectorSize, 4);
    // No DIFAT chain is written, so the FAT must fit in the 109 header slots filled below.
    put(header, 68, endOfChain, 4);
    for (int i = 0; i < 109; ++i)
        put(header, 76 + 4 * i, i < static_cast<int>(fatSectors) ? firstFat + i : 0xFFFFFFFF, 4);

    built.bytes = header;
    for (const std::string& sector : sectors)
        built.bytes += sector;
    // Equals sectorOffset(firstFat), as the FAT follows the last placed sector directly.
    built.fatOffset = built.bytes.size();
    for (const std::uint32_t entry : fat) {
        std::string four(4, '\0');
        put(four, 0, entry, 4);
        built.bytes += four;
    }
    return built;
}

} // namespace CompoundFileBuilder
