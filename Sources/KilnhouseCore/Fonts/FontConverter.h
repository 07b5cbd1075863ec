#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore {

class BakeJob;

// Moves a font between plain sfnt (TTF/OTF), WOFF 1.0 and WOFF2, table by table, through one neutral
// form: a flavour and a list of tables.
namespace FontConverter {

using Bytes = std::vector<std::uint8_t>;

struct Table {
    std::uint32_t tag = 0; // the four tag characters read big-endian
    std::uint32_t checksum = 0;
    Bytes data; // unpadded
};

// The neutral form of a font: the tables in the source's directory order.
struct Font {
    std::uint32_t flavor = 0;
    std::vector<Table> tables;
};

// Sources, and WOFF tables once inflated, are capped here.
inline constexpr std::size_t maxFontBytes = 67'108'864;

// Reads the source (its fontFlavor picks the reader) and writes one new file at `output`: WOFF2 for
// woff2, WOFF for woff, plain sfnt otherwise. An existing file at `output` makes the write fail.
void convert(const SourceInfo& source, const std::filesystem::path& output, OutputFormat format);

// "otf" for CFF outlines, else "ttf": the extension of a plain sfnt made from the source.
std::string outputExtension(const SourceInfo& source);

// A plain sfnt of the tables, laid out in tag order; checksums are written as the records hold them.
Bytes sfntData(std::uint32_t flavor, std::vector<Table> tables);

// The OpenType checksum: big-endian 32-bit words summed modulo 2^32, a last partial word padded with
// zeros. With a job, cancellation is polled every 16 KiB.
std::uint32_t checksum(std::span<const std::uint8_t> bytes, const BakeJob* job = nullptr);

// Sets the first head table's checkSumAdjustment so that the sfnt that sfntData lays out from these
// tables sums to 0xB1B0AFBA. The records' checksums are taken as they stand. Tables without a head of
// at least 12 bytes are left alone.
void fitHeadAdjustment(std::uint32_t flavor, std::vector<Table>& tables);

// At most `limit` + 1 bytes of the file, so a caller can tell a file over the limit; read failures
// throw std::filesystem::filesystem_error.
Bytes readCapped(const std::filesystem::path& path, std::size_t limit);

// The tag of four ASCII characters.
constexpr std::uint32_t tag(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

namespace testing {
// The private readers and WOFF writer, for tests and fuzzing.
Font readSFNT(std::span<const std::uint8_t> data);
Font readWOFF(std::span<const std::uint8_t> data);
Bytes writeWOFF(std::uint32_t flavor, std::vector<Table> tables);
} // namespace testing

} // namespace FontConverter

} // namespace KilnhouseCore
