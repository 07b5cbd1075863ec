#pragma once

#include <cstdint>
#include <span>

namespace KilnhouseCore::MOBIReader {

// A Palm database whose type and creator read BOOKMOBI or TEXtREAd.
bool isMOBI(std::span<const std::uint8_t> head);

} // namespace KilnhouseCore::MOBIReader
