/*
 * Holds libvips images by counted reference and converts between them and plain sample bytes. A
 * non-empty Bitmap owns one GObject reference: copying adds one, moving hands it on and
 * destruction drops it. Pixels enter through fromSamples and leave through samples or rgba, which
 * both run the image's pipeline in written; rgba first chains conversions as new images, so the
 * bitmap itself stays as it was.
 */
#include "Platform/Bitmap.h"

#include <cstring>
#include <memory>

#include <vips/vips.h>

#include "Platform/Failure.h"
#include "Platform/Vips.h"

namespace Platform {
namespace {

struct VipsBuffer {
    // The buffer from vips_image_write_to_memory is allocated by GLib, so g_free has to release
    // it.
    void operator()(void* data) const { g_free(data); }
};

[[noreturn]] void failWith(const char* sentence) {
    // libvips gathers its messages in a shared buffer; emptying it keeps this failure's text out
    // of later reports.
    vips_error_clear();
    throw Failure(sentence);
}

// Samples of the image, written to memory once.
std::vector<std::uint8_t> written(VipsImage* image) {
    std::size_t size = 0;
    std::unique_ptr<void, VipsBuffer> memory(vips_image_write_to_memory(image, &size));
    if (!memory)
        failWith("The picture's pixels couldn't be read.");
    const auto* bytes = static_cast<const std::uint8_t*>(memory.get());
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

} // namespace

Bitmap::Bitmap(const Bitmap& other) : image_(other.image_) {
    if (image_)
        g_object_ref(image_);
}

Bitmap& Bitmap::operator=(const Bitmap& other) {
    if (this != &other) {
        // The copy takes its reference first; the move assignment then drops the old one.
        Bitmap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
    // Without this check, a self-move would release the image and then empty the handle.
    if (this != &other) {
        if (image_)
            g_object_unref(image_);
        image_ = other.image_;
        other.image_ = nullptr;
    }
    return *this;
}

Bitmap::~Bitmap() {
    if (image_)
        g_object_unref(image_);
}

Bitmap Bitmap::fromSamples(int width, int height, int bands, int bits, std::span<const std::uint8_t> samples) {
    ensureVips();
    const bool shape = width > 0 && height > 0 && bands >= 1 && bands <= 4 && (bits == 8 || (bits == 16 && bands == 1));
    // The product is 64-bit and can't wrap, since bands times bytes per sample is at most 4. For
    // example, 2 by 3 RGBA pixels need 24 bytes.
    const std::uint64_t expected = shape ? std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(bands) *
                                               std::uint64_t(bits / 8)
                                         : 0;
    if (!shape || samples.size() != expected)
        throw Failure("The decoded image has invalid pixels.");
    VipsImage* image = vips_image_new_from_memory_copy(samples.data(), samples.size(), width, height, bands,
                                                       bits == 8 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT);
    if (!image)
        failWith("The decoded image has invalid pixels.");
    const VipsInterpretation space = bands >= 3 ? VIPS_INTERPRETATION_sRGB
                                     : bits == 16 ? VIPS_INTERPRETATION_GREY16
                                                  : VIPS_INTERPRETATION_B_W;
    // The tag tells libvips how to read the bands, which later colour conversions and the alpha
    // test rely on.
    image->Type = space;
    return Bitmap(image);
}

int Bitmap::width() const {
    return image_ ? vips_image_get_width(image_) : 0;
}

int Bitmap::height() const {
    return image_ ? vips_image_get_height(image_) : 0;
}

int Bitmap::bands() const {
    return image_ ? vips_image_get_bands(image_) : 0;
}

int Bitmap::bits() const {
    return image_ && vips_image_get_format(image_) == VIPS_FORMAT_USHORT ? 16 : 8;
}

bool Bitmap::hasAlpha() const {
    return image_ && vips_image_hasalpha(image_);
}

std::vector<std::uint8_t> Bitmap::samples() const {
    if (!image_)
        return {};
    return written(image_);
}

std::vector<std::uint8_t> Bitmap::rgba() const {
    if (!image_)
        return {};
    VipsImage* in = image_;
    // The local handle adopts a reference and will drop it, so one is added here for it.
    g_object_ref(in);
    Bitmap current(in);
    auto step = [&current](auto operation) {
        VipsImage* out = nullptr;
        if (operation(current.image(), &out) != 0)
            failWith("The picture's pixels couldn't be read.");
        // Assigning releases the previous stage; libvips keeps the inputs its new image still
        // needs.
        current = Bitmap(out);
    };
    if (vips_image_get_format(current.image()) != VIPS_FORMAT_UCHAR) {
        step([](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, vips_image_get_bands(i) >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, nullptr); });
        step([](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); });
    }
    // Grey becomes three bands, then four with the opaque 255; grey with alpha keeps its alpha and
    // becomes four at once.
    const int bands = current.bands();
    if (bands < 3)
        step([](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr); });
    if (!current.hasAlpha())
        step([](VipsImage* i, VipsImage** o) { return vips_bandjoin_const1(i, o, 255.0, nullptr); });
    return written(current.image());
}

} // namespace Platform
