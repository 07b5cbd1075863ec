#pragma once

// What the record readers' tests share: text handed to a reader as its bytes, and the sentence a call
// fails with.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/BakeError.h"

namespace RecordTestSupport {

inline std::span<const std::uint8_t> span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The sentence the call fails with, or "no failure" when it returns.
inline std::string failure(auto&& call) {
    try {
        call();
    } catch (const KilnhouseCore::BakeError& error) {
        return error.what();
    }
    return "no failure";
}

} // namespace RecordTestSupport
