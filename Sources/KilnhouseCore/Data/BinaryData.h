#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "KilnhouseCore/Data/DataValue.h"

namespace KilnhouseCore::BinaryData {

// Extensions read as binary structured data.
const std::unordered_set<std::string>& binaryExtensions();
// Extensions read as record-style text data.
const std::unordered_set<std::string>& textExtensions();

// What the binary readers throw: a short predicate that follows the file's name, such as
// "ends early"; the hub adds the name and a full stop.
struct Failure : std::exception {
    std::string message;
    explicit Failure(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// A value from MessagePack bytes; throws Failure.
DataValue messagePack(std::span<const std::uint8_t> bytes);
// A value from CBOR bytes; throws Failure.
DataValue cbor(std::span<const std::uint8_t> bytes);
// A value from BSON bytes; throws Failure.
DataValue bson(std::span<const std::uint8_t> bytes);
// An object from Java properties text; never fails.
DataValue properties(std::string_view text);
// An object from a Windows registry export's text; never fails.
DataValue registry(std::string_view text);
// The entries of a parsed HAR document; never fails.
DataValue har(const DataValue& document);

} // namespace KilnhouseCore::BinaryData
