#include "KilnhouseCore/Images/Visuals.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/Bitmap.h"
#include "Platform/NewFile.h"

namespace fs = std::filesystem;
using Platform::Bitmap;

namespace KilnhouseCore::Visuals {

namespace {

constexpr std::string_view ramp = "@%#*+=-:. ";

Bitmap vipsStep(const Bitmap& in, const std::function<int(VipsImage*, VipsImage**)>& operation) {
    VipsImage* out = nullptr;
    if (!in || operation(in.image(), &out) != 0) {
        vips_error_clear();
        throw BakeError::image("Could not read the image.");
    }
    return Bitmap(out);
}

// The picture over white as 8-bit grey of exactly width × height.
Bitmap greyCells(const Bitmap& picture, int width, int height) {
    Bitmap grey = vipsStep(ImageConverter::flatten(picture), [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_B_W, nullptr);
    });
    if (grey.bands() > 1)
        grey = vipsStep(grey, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, nullptr); });
    if (vips_image_get_format(grey.image()) != VIPS_FORMAT_UCHAR)
        grey = vipsStep(grey, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
    const double hscale = static_cast<double>(width) / grey.width();
    const double vscale = static_cast<double>(height) / grey.height();
    grey = vipsStep(grey, [hscale, vscale](VipsImage* in, VipsImage** out) {
        return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    });
    // The resampler may round a side the other way; the last row or column is repeated or dropped.
    if (grey.width() != width || grey.height() != height)
        grey = vipsStep(grey, [width, height](VipsImage* in, VipsImage** out) {
            return vips_embed(in, out, 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr);
        });
    return grey;
}

} // namespace

std::int64_t asciiLines(std::int64_t width, std::int64_t height) {
    if (width < 1)
        return 1;
    const double lines = static_cast<double>(height) * asciiColumns / static_cast<double>(width) * 0.5;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(lines));
}

char asciiCharacter(std::uint8_t grey) {
    return ramp[grey * (ramp.size() - 1) / 255];
}

void asciiArt(const SourceInfo& source, const fs::path& output) {
    const Bitmap picture = ImageConverter::decode(source, 1200, 0);
    const std::int64_t lines = asciiLines(picture.width(), picture.height());
    std::vector<std::uint8_t> cells;
    try {
        cells = greyCells(picture, asciiColumns, static_cast<int>(lines)).samples();
    } catch (const BakeError&) {
        throw;
    } catch (const std::exception&) {
        throw BakeError::image("Could not read the image.");
    }
    if (cells.size() != static_cast<std::size_t>(asciiColumns * lines))
        throw BakeError::image("Could not read the image.");

    std::string text;
    text.reserve(cells.size() + static_cast<std::size_t>(lines));
    for (std::int64_t row = 0; row < lines; ++row) {
        const std::size_t start = text.size();
        for (int column = 0; column < asciiColumns; ++column)
            text += asciiCharacter(cells[static_cast<std::size_t>(row * asciiColumns + column)]);
        // Trailing blanks go; white parts of the picture end their lines early.
        const std::size_t kept = text.find_last_not_of(' ');
        text.resize(kept == std::string::npos || kept < start ? start : kept + 1);
        text += '\n';
    }
    Platform::writeNewFile(output, text);
}

} // namespace KilnhouseCore::Visuals
