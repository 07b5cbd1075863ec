#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The image library's own type, kept out of this header so that users of bitmaps don't pull it in.
typedef struct _VipsImage VipsImage;

namespace Platform {

// One decoded picture, shared by every reader and writer of pixels: 8-bit grey, grey and alpha,
// RGB or RGBA with straight (not premultiplied) alpha, or 16-bit grey for scientific slices.
// An owning handle over an image-library image; copies share the same pixels, which are never
// changed in place.
class Bitmap {
  public:
    Bitmap() = default;
    // Takes over the caller's reference; a null image gives an empty bitmap.
    explicit Bitmap(VipsImage* adopted) : image_(adopted) {}
    Bitmap(const Bitmap& other);
    Bitmap& operator=(const Bitmap& other);
    Bitmap(Bitmap&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
    Bitmap& operator=(Bitmap&& other) noexcept;
    ~Bitmap();

    // A bitmap holding a copy of the samples: rows from the top, no padding, channels interleaved,
    // 16-bit samples in the machine's byte order. Bands 1 (grey), 2 (grey, alpha), 3 (RGB) or 4
    // (RGBA); bits 8, or 16 with one band. Throws Failure when the sizes don't match the bytes.
    static Bitmap fromSamples(int width, int height, int bands, int bits, std::span<const std::uint8_t> samples);
    // The usual case of readers: 8-bit RGBA rows from the top.
    static Bitmap fromRGBA(int width, int height, std::span<const std::uint8_t> rgba) {
        return fromSamples(width, height, 4, 8, rgba);
    }

    explicit operator bool() const { return image_ != nullptr; }
    int width() const;
    int height() const;
    int bands() const;
    // 8 or 16.
    int bits() const;
    bool hasAlpha() const;

    // The samples as described for fromSamples, computed once from the image's pipeline. Throws
    // Failure when the pipeline fails (a truncated file read lazily, for example).
    std::vector<std::uint8_t> samples() const;
    // The same picture as 8-bit RGBA rows from the top.
    std::vector<std::uint8_t> rgba() const;

    // The library image, still owned by the bitmap.
    VipsImage* image() const { return image_; }
    // Hands the reference over to the caller and leaves the bitmap empty.
    VipsImage* release() {
        VipsImage* image = image_;
        image_ = nullptr;
        return image;
    }

  private:
    VipsImage* image_ = nullptr;
};

} // namespace Platform
