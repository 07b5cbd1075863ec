#pragma once

// Record readers must refuse bad input with a sentence, never crash or hang, and what they read must
// write as JSON.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"

template <class Read> int fuzzRecords(const std::uint8_t* data, std::size_t size, Read read) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        (void)KilnhouseCore::JSONText::write(read(bytes));
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}

inline std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
