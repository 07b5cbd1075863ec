#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Excalidraw scenes and draw.io diagrams drawn as one self-contained SVG picture. Every failure is a
// BakeError::image whose sentence begins with the file's name.
namespace KilnhouseCore::Diagrams {

// Diagram files are read whole up to this size.
inline constexpr std::size_t maxFileBytes = 67108864;

struct Drawing {
    std::string svg;
    std::int64_t width = 1;  // the svg element's width attribute
    std::int64_t height = 1; // and its height
};

// Whether the file is a diagram, by its extension and the marker text in its first 1024 bytes.
bool isDiagram(const std::filesystem::path& path, std::span<const std::uint8_t> head);

// Reads and draws the file: extension "excalidraw" as a scene, any other as draw.io.
Drawing svg(const std::filesystem::path& path);

// The two renderers over a file's bytes; `name` is the file name their sentences begin with.
Drawing excalidraw(std::string_view data, const std::string& name);
Drawing drawio(std::string_view data, const std::string& name);

} // namespace KilnhouseCore::Diagrams
