/*
 * Builds a ZIP archive in memory in one pass over the members. Each member's local header and data
 * go to the output while its central directory entry collects in a second string, which is
 * appended at the end with the closing record. Sizes and checksum are known before a header is
 * written, so nothing is patched afterwards. One member that fails gives up the whole archive.
 */
#include "KilnhouseCore/Documents/ZipPackage.h"

#include <zlib.h>

#include <cstdint>

namespace KilnhouseCore::ZipPackage {

namespace {

// ZIP numbers are little-endian: 0x0800 goes out as the bytes 00 08, whatever the machine's own
// order.
void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xffff));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

std::optional<std::string> deflated(const std::string& bytes, int level) {
    z_stream stream{};
    // A window of -15 asks zlib for raw deflate data without its own header and trailer, the form
    // ZIP entries hold.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound allows for the worst case, so one call with Z_FINISH can take all the input;
    // total_out then trims the unused tail.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> zip(const std::vector<Member>& members, int level) {
    // The fixed date, 20 << 9 | 1 << 5 | 1 = 0x2821, is 1 January 2000, so the archive's bytes
    // don't depend on the clock.
    constexpr std::uint16_t utf8Names = 0x0800, dosTime = 0, dosDate = (2000 - 1980) << 9 | 1 << 5 | 1;
    std::string out, directory;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        if (member.bytes.size() > 0xfffffffe || out.size() > 0xfffffffe)
            return std::nullopt;
        const bool stored = i == 0;
        std::string packed;
        if (!stored) {
            auto compressed = deflated(member.bytes, level);
            if (!compressed)
                return std::nullopt;
            packed = std::move(*compressed);
        }
        const std::string& data = stored ? member.bytes : packed;
        const auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(member.bytes.data()), static_cast<uInt>(member.bytes.size())));
        const auto offset = static_cast<std::uint32_t>(out.size());
        // Both headers share their middle fields; before the name the local form takes 30 bytes,
        // the directory form 46.
        auto header = [&](std::string& to, bool central) {
            put32(to, central ? 0x02014b50 : 0x04034b50);
            if (central)
                put16(to, 20);
            put16(to, 20);
            put16(to, utf8Names);
            put16(to, stored ? 0 : 8);
            put16(to, dosTime);
            put16(to, dosDate);
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(data.size()));
            put32(to, static_cast<std::uint32_t>(member.bytes.size()));
            put16(to, static_cast<std::uint16_t>(member.name.size()));
            put16(to, 0);
            if (central) {
                put16(to, 0); // comment
                put16(to, 0); // disk
                put16(to, 0); // internal attributes
                put32(to, 0100644u << 16);
                put32(to, offset);
            }
            to += member.name;
        };
        header(out, false);
        out += data;
        header(directory, true);
    }
    // Taken before the directory is appended, since the closing record must say where it begins.
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members.size()));
    put16(out, static_cast<std::uint16_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

} // namespace KilnhouseCore::ZipPackage
