/*
 * Recognises two font containers by their leading bytes; each test checks the length before
 * looking further, so a short or empty head gives false.
 */
#include "KilnhouseCore/Banks.h"

#include "KilnhouseCore/ByteSignatures.h"

namespace KilnhouseCore::Banks {

bool isSoundFont(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && ByteSignatures::startsWith(head, "RIFF") && ByteSignatures::hasAt(head, 8, "sfbk");
}

bool isDFont(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "dfont" && head.size() >= 16 && ByteSignatures::startsWith(head, {0x00, 0x00, 0x01, 0x00});
}

} // namespace KilnhouseCore::Banks
