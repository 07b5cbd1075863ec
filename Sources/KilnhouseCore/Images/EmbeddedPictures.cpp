/*
 * Recognises, decodes and encodes compressed pictures that sit in memory, using libvips. isPNG and
 * isJPEG2000 compare only the leading bytes, so damage further on is found by the decoder. Both
 * decoders open the buffer and pass the result to decoded, which checks the size, pulls the pixels
 * and builds the bitmap through DIBPixels. Failures leave through refuse as DIBPixels::Failure.
 */
#include "KilnhouseCore/Images/EmbeddedPictures.h"

#include <algorithm>
#include <array>
#include <memory>

#include <vips/vips.h>

#include "Platform/Failure.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::EmbeddedPictures {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool startsWith(Bytes bytes, std::span<const std::uint8_t> prefix) {
    // The size test has to come first: std::equal reads as many bytes as the prefix holds, even
    // from a shorter input.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

[[noreturn]] void refuse(const char* reason) {
    // libvips appends to a shared error buffer, so old messages would pile up if it weren't
    // emptied.
    vips_error_clear();
    throw DIBPixels::Failure(reason);
}

// Decodes at once, while the caller's bytes are alive; the loaders read the buffer lazily.
Platform::Bitmap decoded(VipsImage* loaded, DIBPixels::Limits limits) {
    Platform::Bitmap image(loaded);
    // Dividing keeps the area test from overflowing, as width times height could. With 1,048,576
    // pixels allowed, a height of 1024 admits a width up to 1024.
    if (image.width() > limits.side || image.height() > limits.side ||
        image.width() > limits.pixels / image.height())
        refuse("The embedded picture's size is out of bounds.");
    try {
        return DIBPixels::bitmap({image.width(), image.height(), image.rgba()});
    } catch (const Platform::Failure&) {
        refuse("The embedded picture is damaged.");
    }
}

} // namespace

bool isPNG(Bytes bytes) {
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return startsWith(bytes, signature);
}

bool isJPEG2000(Bytes bytes) {
    static constexpr std::array<std::uint8_t, 12> box{0,   0,   0,    12,   'j',  'P',
                                                      ' ', ' ', '\r', '\n', 0x87, '\n'};
    static constexpr std::array<std::uint8_t, 4> codestream{0xff, 0x4f, 0xff, 0x51};
    return startsWith(bytes, box) || startsWith(bytes, codestream);
}

Platform::Bitmap png(Bytes bytes, DIBPixels::Limits limits) {
    Platform::ensureVips();
    VipsImage* loaded = nullptr;
    if (vips_pngload_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &loaded, "fail_on",
                            VIPS_FAIL_ON_ERROR, nullptr) != 0)
        refuse("The embedded PNG is damaged.");
    return decoded(loaded, limits);
}

Platform::Bitmap jpeg2000(Bytes bytes, DIBPixels::Limits limits) {
    Platform::ensureVips();
    // The JPEG 2000 loader is kept from untrusted files in general; icon elements are the one place
    // that reads JPEG 2000 from memory.
    static const bool unblocked = [] {
        // Must follow ensureVips: libvips finds the class by name, and before its start-up the
        // call would change nothing. The setting holds for the whole process, so once is enough.
        vips_operation_block_set("VipsForeignLoadJp2kBuffer", FALSE);
        return true;
    }();
    (void)unblocked;
    VipsImage* loaded = nullptr;
    if (vips_jp2kload_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &loaded, "fail_on",
                             VIPS_FAIL_ON_ERROR, nullptr) != 0)
        refuse("The embedded JPEG 2000 picture is damaged.");
    // Icons are 8-bit RGB(A) or grey; anything else (more bands, odd formats) is not an icon.
    const int bands = vips_image_get_bands(loaded);
    if (bands < 1 || bands > 4) {
        // The image still belongs to this function here, and refuse throws, so the reference is
        // dropped first.
        g_object_unref(loaded);
        refuse("The embedded JPEG 2000 picture has unsupported channels.");
    }
    return decoded(loaded, limits);
}

std::vector<std::uint8_t> pngRGBA(const Platform::Bitmap& image) {
    Platform::ensureVips();
    std::vector<std::uint8_t> rgba;
    try {
        rgba = image.rgba();
    } catch (const Platform::Failure&) {
        refuse("The picture's pixels couldn't be read.");
    }
    // Rebuilding from the RGBA bytes gives the saver four 8-bit bands whatever format the source
    // image has.
    const Platform::Bitmap straight = Platform::Bitmap::fromRGBA(image.width(), image.height(), rgba);
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(straight.image(), &buffer, &length, "strip", TRUE, nullptr) != 0)
        refuse("The PNG couldn't be written.");
    // Takes charge of the buffer before the copy below, which can throw when memory runs out.
    std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    return {bytes, bytes + length};
}

} // namespace KilnhouseCore::EmbeddedPictures
