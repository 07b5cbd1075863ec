#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// The finished pictures that design files carry of themselves: the TIFF preview of a DOS EPS file and
// the canvas preview (PNG) in a Clip Studio document's database.
namespace KilnhouseCore::DesignPreviews {

// A Clip Studio Paint document: extension "clip" and the "CSFCHUNK" signature.
bool isClip(std::span<const std::uint8_t> head, std::string_view ext);

// Writes the preview into the folder as the file's base stem with ".tiff" (EPS) or ".png" (Clip
// Studio) and returns that file. Failures are BakeError::image.
std::filesystem::path extract(const std::filesystem::path& path, const std::filesystem::path& folder);

// The bytes of the TIFF preview of a DOS EPS file's bytes; `name` is the file's name for the refusals.
std::string epsPreview(std::span<const std::uint8_t> bytes, const std::string& name);

// The refusal for an EPS file without a TIFF preview.
std::string noPreview(const std::string& name);

// The canvas preview PNG of a Clip Studio document's bytes.
std::string clipPreview(std::span<const std::uint8_t> bytes, const std::string& name);

} // namespace KilnhouseCore::DesignPreviews
