#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// Plain text rewritten as Morse code, braille, UTF-16 or an East Asian legacy encoding, and short
// texts drawn as Code 128 barcodes.
namespace KilnhouseCore::TextTransforms {

inline constexpr std::size_t maxTextBytes = 4194304;
inline constexpr std::size_t maxBarcodeCharacters = 80;

// Writes the source's text as morse, braille, utf16Text, big5Text, gb18030Text or shiftJISText.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format);

// The output bytes of one transform; throws BakeError::document as convert does.
std::string transformed(std::string_view text, OutputFormat format);

std::string morse(std::string_view text);
std::string braille(std::string_view text);

// The modules of a Code 128 symbol for the ASCII bytes, quiet zones of 10 modules included: true is
// a bar. Throws BakeError::document for text the barcode can't hold.
std::vector<bool> code128(std::string_view text);

// Draws the trimmed text as a Code 128 picture with the text under the bars, written as PNG.
void barcode(std::string_view text, OutputFormat format, const std::filesystem::path& target,
             const ConversionContext& context);

} // namespace KilnhouseCore::TextTransforms
