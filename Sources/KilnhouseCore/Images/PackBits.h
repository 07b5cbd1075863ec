#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The byte-run compression of PSD channel rows (and of TIFF and classic icon data): a header byte n
// followed by n + 1 literal bytes (n 0…127), or by one byte repeated 1 − n times (n −1…−127); −128 is
// a no-op.
namespace KilnhouseCore::PackBits {

// Fills `row` exactly from `packed`; false when the data ends first or a run goes past the row.
// Bytes left over after a full row are ignored, as real writers sometimes pad.
bool unpack(std::span<const std::uint8_t> packed, std::span<std::uint8_t> row);

// Appends the packed form of one row.
void pack(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out);

} // namespace KilnhouseCore::PackBits
