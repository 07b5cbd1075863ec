#include "KilnhouseCore/Archives/GameAndWebArchives.h"

#include "KilnhouseCore/Engine/ByteSignatures.h"

namespace KilnhouseCore::GameAndWebArchives {

bool isWAD(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "wad" && (ByteSignatures::startsWith(head, "IWAD") || ByteSignatures::startsWith(head, "PWAD"));
}

bool isWARC(std::span<const std::uint8_t> head) { return ByteSignatures::startsWith(head, "WARC/"); }

} // namespace KilnhouseCore::GameAndWebArchives
