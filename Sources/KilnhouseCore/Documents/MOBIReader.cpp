#include "KilnhouseCore/Documents/MOBIReader.h"

#include "KilnhouseCore/Engine/ByteSignatures.h"

namespace KilnhouseCore::MOBIReader {

bool isMOBI(std::span<const std::uint8_t> head) {
    return head.size() >= 68 && (ByteSignatures::hasAt(head, 60, "BOOKMOBI") || ByteSignatures::hasAt(head, 60, "TEXtREAd"));
}

} // namespace KilnhouseCore::MOBIReader
