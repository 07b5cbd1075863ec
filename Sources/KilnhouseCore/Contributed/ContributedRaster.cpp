#include "KilnhouseCore/Contributed/ContributedRaster.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/GObjectRef.h"
#include "Platform/Failure.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::ContributedRaster {
namespace {

namespace fs = std::filesystem;

const char* const invalidPixelsSentence = "The decoded image has invalid pixels.";

testing::Encoder& encoder() {
    static testing::Encoder installed;
    return installed;
}

template <class T> using Ref = Platform::GObjectRef<T>;

[[noreturn]] void fail(const std::string& sentence) {
    vips_error_clear();
    throw BakeError::image(sentence);
}

[[noreturn]] void failReading(const fs::path& path) {
    throw fs::filesystem_error("The file couldn't be read", path,
                               std::error_code(errno, std::system_category()));
}

// Divided rather than multiplied, so that no declared size can overflow.
bool accepted(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && height <= maxPixels && width <= maxPixels / height;
}

void throwIfCancelled(const ConversionContext& context) {
    if (context.job && context.job->isCancelled())
        throw BakeError::cancelled();
}

void startVips() {
    try {
        Platform::ensureVips();
    } catch (const Platform::Failure& failure) {
        throw BakeError::image(failure.what());
    }
}

// Replaces the image by the result of one operation on it; false when the operation fails.
template <class Operation> bool apply(Ref<VipsImage>& image, Operation operation) {
    VipsImage* out = nullptr;
    if (operation(image.get(), &out) != 0)
        return false;
    image.reset(out);
    return true;
}

// The image drawn at the new size with a high-quality kernel. Alpha is premultiplied while resampling,
// so that the colour of transparent pixels never bleeds into their neighbours; the result has the
// bands, sample format and straight alpha of the original.
Platform::Bitmap redrawn(const Platform::Bitmap& image, int width, int height) {
    VipsImage* original = image.image();
    const VipsBandFormat format = vips_image_get_format(original);
    const VipsInterpretation space = vips_image_get_interpretation(original);
    const bool alpha = vips_image_hasalpha(original);
    const double hscale = static_cast<double>(width) / image.width();
    const double vscale = static_cast<double>(height) / image.height();

    g_object_ref(original);
    Ref<VipsImage> drawing(original);
    const bool drawn =
        (!alpha ||
         apply(drawing, [](VipsImage* in, VipsImage** out) { return vips_premultiply(in, out, nullptr); })) &&
        apply(drawing,
              [&](VipsImage* in, VipsImage** out) {
                  return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                                     nullptr);
              }) &&
        (!alpha || apply(drawing, [](VipsImage* in,
                                     VipsImage** out) { return vips_unpremultiply(in, out, nullptr); })) &&
        (vips_image_get_format(drawing.get()) == format ||
         (apply(drawing, [](VipsImage* in, VipsImage** out) { return vips_rint(in, out, nullptr); }) &&
          apply(drawing,
                [&](VipsImage* in, VipsImage** out) { return vips_cast(in, out, format, nullptr); }))) &&
        vips_image_get_width(drawing.get()) == width && vips_image_get_height(drawing.get()) == height;
    if (!drawn)
        fail("The image couldn't be resized.");

    // The new bitmap's pixels are held in memory, so that a failure shows here rather than in a writer.
    Ref<VipsImage> canvas(vips_image_new_memory());
    if (!canvas)
        fail("The resized image couldn't be allocated.");
    vips_image_init_fields(canvas.get(), width, height, vips_image_get_bands(drawing.get()), format,
                           VIPS_CODING_NONE, space, 1.0, 1.0);
    if (vips_image_write_prepare(canvas.get()) != 0)
        fail("The resized image couldn't be allocated.");
    if (vips_image_write(drawing.get(), canvas.get()) != 0)
        fail("The image couldn't be resized.");
    return Platform::Bitmap(canvas.release());
}

bool encodesDirectly(OutputFormat format) {
    return format == OutputFormat::pdf || format == OutputFormat::webp ||
           (format.typeIdentifier() && format.category() == OutputFormat::Category::image);
}

void encode(const Platform::Bitmap& image, OutputFormat format, const fs::path& path,
            const ConversionContext& context) {
    if (const testing::Encoder& installed = encoder())
        installed(image, format, path, context);
    else
        ImageConverter::encode(image, format, path, context);
}

// A PNG of the image, created afresh (never over another file) and without metadata.
void writePNG(const Platform::Bitmap& image, const fs::path& file) {
    const std::string name = file.filename().string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        fail("Could not create " + name + ".");
    const Platform::FileDescriptor descriptor(fd);
    Ref<VipsTarget> output(vips_target_new_to_descriptor(descriptor.get()));
    if (!output)
        fail("Could not create " + name + ".");
    if (vips_pngsave_target(image.image(), output.get(), "strip", TRUE, nullptr) != 0 ||
        vips_target_end(output.get()) != 0)
        fail("Could not finish " + name + ".");
}

// Formats the image path has no writer for are made by the batch engine from a PNG of the image. The
// nested batch shares the job, so a cancel stops it and its child processes too.
void handOff(const Platform::Bitmap& image, const fs::path& path, const ConversionContext& context) {
    const fs::path decoded = context.scratch("decoded.png");
    writePNG(image, decoded);

    BakeOptions options = context.options;
    options.renamePrefix.clear();
    options.makeZIP = false;
    options.combine = false;
    const fs::path root = context.scratch("derived");
    const std::vector<fs::path> inputs = {decoded};
    const BakeResult result = BakeEngine::process(inputs, options, root, context.job);
    const std::vector<fs::path> files = result.files();
    if (files.size() != 1)
        throw BakeError::image("This derived image route didn't produce one file.");
    Platform::copyNewFile(files.front(), path);
}

} // namespace

std::vector<std::uint8_t> load(const fs::path& path, std::int64_t limit) {
    const Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        failReading(path);
    // One byte past the limit tells a longer file; the buffer grows with what is really there.
    const std::uint64_t wanted = limit < 0 ? 0 : static_cast<std::uint64_t>(limit) + 1;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    while (bytes.size() < wanted) {
        const std::size_t asked =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, wanted - bytes.size()));
        const ssize_t got = ::read(file.get(), chunk, asked);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failReading(path);
        if (got == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (static_cast<std::int64_t>(bytes.size()) > limit)
        throw BakeError::image("This file exceeds the contributed reader's size limit.");
    return bytes;
}

Platform::Bitmap rgba(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> bytes) {
    if (!accepted(width, height))
        throw BakeError::image(megapixelSentence);
    if (bytes.size() != static_cast<std::uint64_t>(width) * 4 * static_cast<std::uint64_t>(height))
        throw BakeError::image(invalidPixelsSentence);
    // A row or column of 16,000,000 pixels passes the pixel limit but is longer than the image library's
    // sides.
    if (std::max(width, height) > VIPS_MAX_COORD)
        throw BakeError::image(invalidPixelsSentence);
    try {
        return Platform::Bitmap::fromRGBA(static_cast<int>(width), static_cast<int>(height), bytes);
    } catch (const Platform::Failure&) {
        throw BakeError::image(invalidPixelsSentence);
    }
}

void exportImage(const Platform::Bitmap& image, const fs::path& path, const ConversionContext& context) {
    throwIfCancelled(context);
    const std::int64_t width = image.width();
    const std::int64_t height = image.height();
    if (!accepted(width, height))
        throw BakeError::image(megapixelSentence);
    const std::int64_t longest = std::max(width, height);
    if (!context.options.maxPixelSize && longest > maxSide)
        throw BakeError::image("Choose a resize limit for this large image.");
    const std::int64_t requested = context.options.maxPixelSize.value_or(longest);
    const std::int64_t side = std::min({longest, requested, maxSide});

    Platform::Bitmap fitted = image;
    if (side < longest) {
        startVips();
        const double scale = static_cast<double>(side) / static_cast<double>(longest);
        // std::lround rounds halves away from zero; no side may vanish however thin the image.
        const auto scaledSide = [scale](std::int64_t length) {
            return static_cast<int>(std::max(1L, std::lround(static_cast<double>(length) * scale)));
        };
        fitted = redrawn(image, scaledSide(width), scaledSide(height));
    }

    const OutputFormat format = context.options.format;
    if (encodesDirectly(format)) {
        encode(fitted, format, path, context);
    } else {
        startVips();
        handOff(fitted, path, context);
    }
    throwIfCancelled(context);
}

namespace testing {
void setEncoder(Encoder replacement) {
    encoder() = std::move(replacement);
}
} // namespace testing

} // namespace KilnhouseCore::ContributedRaster
