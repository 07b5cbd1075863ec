#pragma once

#include <string>
#include <vector>

#include "Platform/Bitmap.h"

// Barcodes found in pictures.
namespace KilnhouseCore::QRCode {

// The text payload of every barcode found on the picture, in the order the reader finds them; none
// when detection fails. Never throws.
std::vector<std::string> payloads(const Platform::Bitmap& picture);

} // namespace KilnhouseCore::QRCode
