/*
 * Compares the leading bytes of a buffer, or those at an offset, with a signature given as text or
 * as byte values. Input that is too short gives false, and an empty signature matches.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Small helpers for testing leading bytes against signatures.
namespace KilnhouseCore::ByteSignatures {

using Bytes = std::span<const std::uint8_t>;

inline bool startsWith(Bytes bytes, std::string_view signature) {
    if (bytes.size() < signature.size())
        return false;
    // The cast matters where char is signed: '\x89' would be -119 there and never equal the byte
    // 137.
    for (std::size_t i = 0; i < signature.size(); ++i)
        if (bytes[i] != static_cast<std::uint8_t>(signature[i]))
            return false;
    return true;
}

inline bool startsWith(Bytes bytes, std::initializer_list<std::uint8_t> signature) {
    if (bytes.size() < signature.size())
        return false;
    std::size_t i = 0;
    for (std::uint8_t byte : signature)
        if (bytes[i++] != byte)
            return false;
    return true;
}

// Bytes at [offset, offset + text.size()) equal text.
inline bool hasAt(Bytes bytes, std::size_t offset, std::string_view text) {
    // The offset is tested first because subspan past the end is undefined. With 6 bytes and
    // offset 4, two remain, so a four-character text fails.
    return offset <= bytes.size() && startsWith(bytes.subspan(offset), text);
}

// The view borrows the bytes and has no terminating null, so it must not outlive them.
inline std::string_view asText(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace KilnhouseCore::ByteSignatures
