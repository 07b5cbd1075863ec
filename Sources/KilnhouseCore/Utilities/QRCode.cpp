#include "KilnhouseCore/Utilities/QRCode.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace KilnhouseCore::QRCode {

std::vector<std::string> payloads(const Platform::Bitmap& picture) {
    std::vector<std::string> found;
    try {
        if (!picture || picture.width() < 1 || picture.height() < 1)
            return found;
        const std::vector<std::uint8_t> rgba = picture.rgba();
        const ZXing::ImageView view(rgba.data(), picture.width(), picture.height(), ZXing::ImageFormat::RGBX);
        ZXing::DecodeHints hints;
        hints.setTryHarder(true);
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            if (result.isValid() && !result.text().empty())
                found.push_back(result.text());
        }
    } catch (...) {
        found.clear();
    }
    return found;
}

} // namespace KilnhouseCore::QRCode
