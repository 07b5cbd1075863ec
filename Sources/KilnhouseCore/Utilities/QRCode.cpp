/*
 * Works in two separate directions: text is encoded with libqrencode, drawn as modules and handed
 * to the image converter, and a picture's pixels are searched for barcodes with ZXing. Making a
 * code throws on failure, while reading one turns any failure into an empty list.
 */
#include "KilnhouseCore/Utilities/QRCode.h"

#include <memory>

#include <qrencode.h>

// Has to stand before the ZXing header, where it makes a result's text a UTF-8 std::string, as
// payloads needs.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Utilities/ModulePicture.h"

namespace KilnhouseCore::QRCode {
namespace {

struct SymbolFree {
    void operator()(QRcode* symbol) const { QRcode_free(symbol); }
};
using Symbol = std::unique_ptr<QRcode, SymbolFree>;

// Level M where the text fits it, else L: M stops at 2,331 bytes, L holds 2,953.
Symbol encoded(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const int size = static_cast<int>(text.size());
    // Version 0 lets the library take the smallest symbol that holds the bytes.
    Symbol symbol(QRcode_encodeData(size, bytes, 0, QR_ECLEVEL_M));
    if (!symbol)
        symbol.reset(QRcode_encodeData(size, bytes, 0, QR_ECLEVEL_L));
    return symbol;
}

} // namespace

// The 8 is the margin of both sides together. For 21 modules, 1000 / 29 gives 34 and a picture of
// 29 × 34 = 986 pixels; for 177 modules, 1000 / 185 gives 5 and 925 pixels.
int scale(int modules) {
    const int quotient = 1000 / (modules + 8);
    return quotient < 5 ? 4 : quotient;
}

void make(std::string_view text, OutputFormat format, const std::filesystem::path& target,
          const ConversionContext& context) {
    if (text.size() > maxTextBytes)
        throw BakeError::document("QR codes hold up to about 2,900 characters; this text is longer.");
    const Symbol symbol = encoded(text);
    if (!symbol || symbol->width < 1)
        throw BakeError::image("The QR code couldn't be drawn.");
    const int m = symbol->width;
    const int s = scale(m);
    const int side = (m + 8) * s;
    // Borrowed from symbol, which must live until the drawing is done. Only the lowest bit of each
    // byte says dark; the others carry the library's own notes.
    const unsigned char* modules = symbol->data;
    const Platform::Bitmap picture = ModulePicture::draw(
        side, side, m, m, 4 * s, 4 * s, s, s,
        [modules, m](int column, int row) { return (modules[row * m + column] & 1) != 0; }, {}, 0,
        "The QR code couldn't be drawn.");
    ImageConverter::encode(picture, format == OutputFormat::qrCode ? OutputFormat(OutputFormat::png) : format,
                           target, context);
}

std::vector<std::string> payloads(const Platform::Bitmap& picture) {
    std::vector<std::string> found;
    try {
        if (!picture || picture.width() < 1 || picture.height() < 1)
            return found;
        const std::vector<std::uint8_t> rgba = picture.rgba();
        // The view doesn't own the pixels, so rgba must outlive the reading.
        const ZXing::ImageView view(rgba.data(), picture.width(), picture.height(), ZXing::ImageFormat::RGBX);
        ZXing::DecodeHints hints;
        hints.setTryHarder(true);
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            if (result.isValid() && !result.text().empty())
                found.push_back(result.text());
        }
    } catch (...) {
        // Payloads gathered before the failure are dropped too, so a caller never sees a partial
        // list.
        found.clear();
    }
    return found;
}

} // namespace KilnhouseCore::QRCode
