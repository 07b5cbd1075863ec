/*
 * Reads the sectors and directory of an OLE compound file and hands out its streams as bytes. The
 * constructor builds each table from the ones before it: the list of FAT sectors from the header
 * and DIFAT chain, then the FAT, the directory entries, the mini stream and the mini FAT. The
 * const lookups work from these tables: sectorOffsets turns a chain into file offsets, chain
 * copies those sectors, and stream picks ordinary sectors or the mini stream by size. Structural
 * damage that is detected throws the error in damaged().
 */
#include "KilnhouseCore/Documents/CompoundFile.h"

#include <algorithm>
#include <cstring>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/ByteCursor.h"
#include "Platform/Scalars.h"

namespace KilnhouseCore {
namespace {

// Values from here up are not sector numbers, so every chain walk stops on reaching one.
constexpr std::uint32_t firstMarker = 0xFFFFFFFA; // end of chain, free, FAT, DIFAT, reserved
constexpr std::uint32_t miniSectorSize = 64;
constexpr std::size_t maxChainSectors = 1'000'000;
constexpr std::size_t maxDIFATSectors = 10'000;
constexpr unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

[[noreturn]] void damaged() {
    throw BakeError::document("This Outlook message is damaged.");
}

struct Damaged {
    void operator()() const { damaged(); }
};
using Cursor = Platform::ByteCursor<Damaged>;

} // namespace

// Decodes little-endian units; an odd last byte is dropped and a surrogate without its partner
// becomes U+FFFD. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string CompoundFile::utf16Text(std::string_view bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t high = unit(i);
        if (high >= 0xD800 && high < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            const char32_t scalar = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            Platform::appendUTF8(out, scalar);
            ++i;
            continue;
        }
        Platform::appendUTF8(out, high >= 0xD800 && high < 0xE000 ? U'\uFFFD' : static_cast<char32_t>(high));
    }
    return out;
}

namespace {

// The sectors one walk has met. Most chains are short, so a list is searched until it grows past a
// few dozen sectors; then one bit per sector of the file.
class Visits {
  public:
    explicit Visits(std::uint64_t count) : count_(count) {}
    // False when the sector was met before in this walk; sectors are below the count.
    bool first(std::uint64_t sector) {
        // An empty bits_ means the list is still in use. The switch comes with 33 different
        // sectors below the count, so bits_ can't be empty after it.
        if (bits_.empty()) {
            if (std::find(few_.begin(), few_.end(), sector) != few_.end())
                return false;
            few_.push_back(sector);
            if (few_.size() > 32) {
                bits_.assign(count_, false);
                for (const std::uint64_t met : few_)
                    bits_[met] = true;
            }
            return true;
        }
        if (bits_[sector])
            return false;
        bits_[sector] = true;
        return true;
    }

  private:
    std::uint64_t count_;
    std::vector<std::uint64_t> few_;
    std::vector<bool> bits_;
};

} // namespace

CompoundFile::CompoundFile(std::string bytes) : CompoundFile(Platform::MappedFile(std::move(bytes))) {}

// The view in data_ is taken from file_, so file_ has to be initialized first and must live as
// long as the view.
CompoundFile::CompoundFile(Platform::MappedFile bytes)
    : file_(std::make_shared<const Platform::MappedFile>(std::move(bytes))), data_(file_->bytes()) {
    const Cursor file(data_);
    if (data_.size() < 512 || std::memcmp(data_.data(), signature, sizeof signature) != 0)
        damaged();
    // A shift of 9 means 512-byte sectors and 12 means 4096; the second field must be 6, because 1
    // << 6 is the 64 of miniSectorSize.
    const auto shift = file.leAt(30, 2);
    if ((shift != 9 && shift != 12) || file.leAt(32, 2) != 6)
        damaged();
    sectorSize_ = 1u << shift;
    cutoff_ = static_cast<std::uint32_t>(file.leAt(56, 4));
    // The header takes the first sector's place and a partial last sector isn't counted: 5120
    // bytes in 512-byte sectors give 10 - 1 = 9. The condition keeps a file shorter than one
    // 4096-byte sector from wrapping below zero.
    sectorCount_ = data_.size() / sectorSize_ - (data_.size() >= sectorSize_ ? 1 : 0);
    const auto sectorAt = [&](std::uint64_t number) {
        const std::uint64_t offset = (number + 1) * sectorSize_;
        file.require(offset, sectorSize_);
        return offset;
    };

    std::vector<std::uint32_t> fatSectors;
    // The header's 109 slots fill bytes 76 to 511, which the 512-byte minimum above covers.
    for (std::uint64_t i = 0; i < 109; ++i)
        if (const auto number = static_cast<std::uint32_t>(file.leAt(76 + 4 * i, 4)); number < firstMarker)
            fatSectors.push_back(number);
    // A DIFAT chain that comes back to a sector, or lists more FAT sectors than the file holds,
    // would otherwise make tables far larger than the file.
    std::uint32_t difat = static_cast<std::uint32_t>(file.leAt(68, 4));
    Visits difatSeen(sectorCount_);
    const std::uint32_t perSector = sectorSize_ / 4;
    for (std::size_t walked = 0; difat < firstMarker && walked < maxDIFATSectors; ++walked) {
        // The bounds check in sectorAt has to come before difatSeen, which needs a sector below
        // its count.
        const std::uint64_t offset = sectorAt(difat);
        if (!difatSeen.first(difat))
            damaged();
        // The last slot links to the next DIFAT sector, so a 512-byte sector lists 127 FAT
        // sectors, not 128.
        for (std::uint32_t i = 0; i + 1 < perSector; ++i)
            if (const auto number = static_cast<std::uint32_t>(file.leAt(offset + 4 * i, 4)); number < firstMarker)
                fatSectors.push_back(number);
        if (fatSectors.size() > sectorCount_)
            damaged();
        difat = static_cast<std::uint32_t>(file.leAt(offset + 4 * (perSector - 1), 4));
    }
    if (fatSectors.size() > sectorCount_)
        damaged();

    // Joined in list order, the FAT sectors form one table in which fat_[n] is the sector after n.
    fat_.reserve(fatSectors.size() * perSector);
    for (const std::uint32_t number : fatSectors) {
        const std::uint64_t offset = sectorAt(number);
        for (std::uint32_t i = 0; i < perSector; ++i)
            fat_.push_back(static_cast<std::uint32_t>(file.leAt(offset + 4 * i, 4)));
    }

    // The directory is read sector by sector in place; 128-byte entries never straddle sectors.
    for (const std::uint64_t offset : sectorOffsets(static_cast<std::uint32_t>(file.leAt(48, 4)), std::nullopt)) {
        for (std::uint64_t at = offset; at + 128 <= offset + sectorSize_; at += 128) {
            Entry entry;
            const auto nameLength = file.leAt(at + 64, 2);
            if (nameLength >= 3) {
                // The stored length counts the two-byte terminator: 10 means 8 bytes, or four
                // units. Capping it at 64 keeps the name out of the fields that start at byte 64,
                // and an odd length is rounded up to a whole unit.
                const std::uint64_t nameBytes = std::min<std::uint64_t>(nameLength, 64) - 2;
                entry.name = utf16Text(file.textAt(at, (nameBytes + 1) / 2 * 2));
            }
            entry.type = static_cast<std::uint8_t>(file.u8At(at + 66));
            entry.left = static_cast<std::uint32_t>(file.leAt(at + 68, 4));
            entry.right = static_cast<std::uint32_t>(file.leAt(at + 72, 4));
            entry.child = static_cast<std::uint32_t>(file.leAt(at + 76, 4));
            entry.start = static_cast<std::uint32_t>(file.leAt(at + 116, 4));
            entry.size = static_cast<std::uint32_t>(file.leAt(at + 120, 4));
            entries_.push_back(std::move(entry));
        }
    }
    if (entries_.empty() || entries_[0].type != 5)
        damaged();

    // The root entry's own stream is the mini stream, which holds the contents of the small
    // streams.
    miniStream_ = chain(entries_[0].start, entries_[0].size);
    const std::string miniFatBytes = chain(static_cast<std::uint32_t>(file.leAt(60, 4)), std::nullopt);
    miniFat_.reserve(miniFatBytes.size() / 4);
    const Cursor table(miniFatBytes);
    for (std::uint64_t at = 0; at + 4 <= miniFatBytes.size(); at += 4)
        miniFat_.push_back(static_cast<std::uint32_t>(table.leAt(at, 4)));
}

// Follows the FAT until a marker, a number outside the table, or enough sectors for the size: 1000
// bytes need two of 512. The result can cover less than the size if the chain ends early. With an
// empty FAT, just the starting sector is taken.
std::vector<std::uint64_t> CompoundFile::sectorOffsets(std::uint32_t start, std::optional<std::uint64_t> size) const {
    std::vector<std::uint64_t> offsets;
    Visits seen(sectorCount_);
    std::uint64_t collected = 0;
    for (std::uint32_t sector = start; sector < firstMarker && (fat_.empty() || sector < fat_.size());
         sector = fat_[sector]) {
        const std::uint64_t offset = (std::uint64_t{sector} + 1) * sectorSize_;
        // The first comparison keeps the subtraction from wrapping. Passing both also puts the
        // sector below sectorCount_, as Visits requires.
        if (offset > data_.size() || data_.size() - offset < sectorSize_ || offsets.size() >= maxChainSectors)
            damaged();
        // A chain that comes back to a sector loops; without this it would be read until the ceiling.
        if (!seen.first(sector))
            damaged();
        offsets.push_back(offset);
        collected += sectorSize_;
        if ((size && collected >= *size) || fat_.empty())
            break;
    }
    return offsets;
}

std::string CompoundFile::chain(std::uint32_t start, std::optional<std::uint64_t> size) const {
    const std::vector<std::uint64_t> offsets = sectorOffsets(start, size);
    // Without a size the whole chain is wanted; with one, the last sector is cut, so 700 bytes
    // from two 512-byte sectors stay 700.
    const std::uint64_t wanted = std::min<std::uint64_t>(offsets.size() * sectorSize_, size.value_or(UINT64_MAX));
    std::string bytes;
    bytes.reserve(wanted);
    // Writers lay most streams out in consecutive sectors: each run is copied at once.
    for (std::size_t first = 0; first < offsets.size() && bytes.size() < wanted;) {
        std::size_t next = first + 1;
        while (next < offsets.size() && offsets[next] == offsets[next - 1] + sectorSize_)
            ++next;
        const std::uint64_t run = std::min<std::uint64_t>((next - first) * sectorSize_, wanted - bytes.size());
        bytes.append(data_.substr(offsets[first], run));
        first = next;
    }
    return bytes;
}

// Gives a view into the file when the stream's sectors are consecutive, with no copy; the view
// lasts no longer than the mapped file. No value means that the stream is below the cutoff or
// scattered, and stream() can assemble it instead. A chain with no sectors gives an empty view.
std::optional<std::string_view> CompoundFile::streamInPlace(const Entry& entry) const {
    if (entry.size > maxStreamBytes)
        damaged();
    if (entry.size < cutoff_)
        return std::nullopt;
    const std::vector<std::uint64_t> offsets = sectorOffsets(entry.start, entry.size);
    if (offsets.empty())
        return std::string_view();
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] != offsets[i - 1] + sectorSize_)
            return std::nullopt;
    return data_.substr(offsets[0], std::min<std::uint64_t>(offsets.size() * sectorSize_, entry.size));
}

std::string CompoundFile::stream(const Entry& entry) const {
    if (entry.size > maxStreamBytes)
        damaged();
    if (entry.size >= cutoff_)
        return chain(entry.start, entry.size);
    std::string bytes;
    if (entry.start >= firstMarker)
        return bytes;
    Visits seen(miniStream_.size() / miniSectorSize);
    std::size_t walked = 0;
    for (std::uint32_t sector = entry.start; bytes.size() < entry.size;) {
        // Mini sectors count from the start of the mini stream, which has no header, so there is
        // no + 1 here.
        const std::uint64_t offset = std::uint64_t{sector} * miniSectorSize;
        if (offset > miniStream_.size() || miniStream_.size() - offset < miniSectorSize || ++walked > maxChainSectors)
            damaged();
        if (!seen.first(sector))
            damaged();
        bytes.append(miniStream_, offset, miniSectorSize);
        // A sector without a mini FAT slot is taken as the last one, so the result may be shorter
        // than the entry's size.
        if (sector >= miniFat_.size())
            break;
        sector = miniFat_[sector];
        if (sector >= firstMarker)
            break;
    }
    // Whole mini sectors were appended: a 100-byte stream collects 128 bytes and is cut back here.
    if (bytes.size() > entry.size)
        bytes.resize(entry.size);
    return bytes;
}

// Siblings form a binary tree under the entry's child link, and their own child links aren't
// followed, so deeper levels need another call. The order is that of the walk, not of names: a
// child 3 with left 1 and right 5 gives 3, 5, 1.
std::vector<std::size_t> CompoundFile::children(std::size_t index) const {
    std::vector<std::size_t> result;
    if (index >= entries_.size())
        return result;
    std::vector<std::uint32_t> stack{entries_[index].child};
    std::vector<bool> visited(entries_.size(), false);
    while (!stack.empty()) {
        const std::uint32_t next = stack.back();
        stack.pop_back();
        // Absent links hold a number past the table and are dropped here; the visited check ends
        // links that loop.
        if (next >= entries_.size() || visited[next])
            continue;
        visited[next] = true;
        result.push_back(next);
        stack.push_back(entries_[next].left);
        stack.push_back(entries_[next].right);
    }
    return result;
}

} // namespace KilnhouseCore
