#include "KilnhouseCore/Images/DesignPreviews.h"

#include "KilnhouseCore/Engine/ByteSignatures.h"

namespace KilnhouseCore {

bool DesignPreviews::isClip(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "clip" && ByteSignatures::startsWith(head, "CSFCHUNK");
}

} // namespace KilnhouseCore
