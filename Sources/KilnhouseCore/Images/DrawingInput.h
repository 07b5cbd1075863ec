#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// How the drawing and diagram readers load their files.
namespace KilnhouseCore::DrawingInput {

inline constexpr std::size_t maxTextBytes = 33554432;

// At most `count` bytes from the file's start; the file's own errors throw
// std::filesystem::filesystem_error.
std::string bytes(const std::filesystem::path& path, std::size_t count);

// The whole file as UTF-8 text of at most 32 MiB without NUL, else BakeError::document.
std::string text(const std::filesystem::path& path);

} // namespace KilnhouseCore::DrawingInput
