#pragma once

#include <cstdint>
#include <span>

namespace KilnhouseCore::CompressedStreams {

// Apple Archive containers ("AA01", "YAA1") and the "pbz" compressed streams that carry them.
bool isAppleArchive(std::span<const std::uint8_t> head);

} // namespace KilnhouseCore::CompressedStreams
