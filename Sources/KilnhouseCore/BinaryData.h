#pragma once

#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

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

} // namespace KilnhouseCore::BinaryData
