#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/Bitmap.h"

// QR codes drawn from text, and barcodes found in pictures.
namespace KilnhouseCore::QRCode {

inline constexpr std::size_t maxTextBytes = 2900;

// The picture's side for a symbol of `modules` modules a side: 4 modules of margin all round, about
// 1,000 pixels wide and never below 4 pixels per module.
int scale(int modules);

// Draws the text as a QR code, written as PNG for qrCode and as the given image format otherwise.
void make(std::string_view text, OutputFormat format, const std::filesystem::path& target,
          const ConversionContext& context);

// The text payload of every barcode found on the picture, in the order the reader finds them; none
// when detection fails. Never throws.
std::vector<std::string> payloads(const Platform::Bitmap& picture);

} // namespace KilnhouseCore::QRCode
