#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "Platform/Bitmap.h"

// Pictures of barcode modules, drawn sharp: every module a whole square or bar of pixels.
namespace KilnhouseCore::ModulePicture {

// A white RGB picture of width × height with every dark cell of the grid filled black: cell (column,
// row) covers x from left + column × scaleX and y from top + row × scaleY, both counted from the top
// left. A caption, when given, is set in the 24-point monospaced font, centred, its baseline at
// `captionBaseline` from the top. Throws BakeError::image with `failure` when the canvas can't be made.
Platform::Bitmap draw(int width, int height, int columns, int rows, int left, int top, int scaleX, int scaleY,
                      const std::function<bool(int column, int row)>& dark, std::string_view caption,
                      double captionBaseline, std::string_view failure);

} // namespace KilnhouseCore::ModulePicture
