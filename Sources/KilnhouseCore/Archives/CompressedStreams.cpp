#include "KilnhouseCore/Archives/CompressedStreams.h"

#include "KilnhouseCore/Engine/ByteSignatures.h"

namespace KilnhouseCore::CompressedStreams {

bool isAppleArchive(std::span<const std::uint8_t> head) {
    using ByteSignatures::startsWith;
    if (startsWith(head, "AA01") || startsWith(head, "YAA1"))
        return true;
    if (head.size() < 4 || !startsWith(head, "pbz"))
        return false;
    // The fourth byte names the stream's compression: zlib, LZ4, LZMA or LZFSE.
    const char method = static_cast<char>(head[3]);
    return method == 'e' || method == '4' || method == 'x' || method == 'z';
}

} // namespace KilnhouseCore::CompressedStreams
