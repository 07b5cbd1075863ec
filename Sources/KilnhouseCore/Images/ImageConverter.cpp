#include "KilnhouseCore/Images/ImageConverter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Failure.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::ImageConverter {
namespace {

namespace fs = std::filesystem;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using Ref = std::unique_ptr<T, Unref>;

[[noreturn]] void fail(const std::string& sentence) {
    vips_error_clear();
    throw BakeError::image(sentence);
}

std::string nameOf(const fs::path& url) {
    return url.filename().string();
}

// Frames of animations and multi-page files may differ in size, so a later frame is measured on
// its own; the first one, and any frame whose header can't be read, uses the inspected size.
std::pair<std::int64_t, std::int64_t> frameSize(const SourceInfo& source, std::int64_t page) {
    if (page > 1) {
        Ref<VipsSource> input(vips_source_new_from_file(source.url.c_str()));
        const std::string options = "page=" + std::to_string(page - 1);
        Ref<VipsImage> header(input ? vips_image_new_from_source(input.get(), options.c_str(), "access",
                                                                 VIPS_ACCESS_SEQUENTIAL, nullptr)
                                    : nullptr);
        vips_error_clear();
        if (header)
            return {vips_image_get_width(header.get()), vips_image_get_height(header.get())};
    }
    return {source.pixelWidth, source.pixelHeight};
}

// The longest side to decode to. Raster pictures only ever shrink; vector pictures are drawn at the
// requested size.
std::int64_t checkedSide(const SourceInfo& source, std::int64_t page, const BakeOptions& options) {
    const auto [width, height] = frameSize(source, page);
    // Divided rather than multiplied so that no size can overflow.
    if (width <= 0 || height <= 0 || width > maxPixels / height)
        fail(nameOf(source.url) + " exceeds the 100 megapixel image limit.");
    const std::int64_t longer = std::max(width, height);
    if (!options.maxPixelSize && longer > maxSide)
        fail("Choose a resize limit to convert images larger than " + std::to_string(maxSide) +
             " pixels on a side.");
    const std::int64_t requested = options.maxPixelSize.value_or(longer);
    return std::min({requested, source.isVector ? requested : longer, maxSide});
}

Ref<VipsImage> decode(const SourceInfo& source, std::int64_t page, std::int64_t side) {
    const std::string name = nameOf(source.url);
    Ref<VipsSource> input(vips_source_new_from_file(source.url.c_str()));
    if (!input || !vips_foreign_find_load_source(input.get()))
        fail("Could not open " + name + ".");
    const std::string options = page > 1 ? "page=" + std::to_string(page - 1) : "";
    const int box = static_cast<int>(side);
    VipsImage* out = nullptr;
    // The thumbnail decodes the full picture at the size asked and applies the recorded orientation.
    if (vips_thumbnail_source(input.get(), &out, box, "height", box, "size",
                              source.isVector ? VIPS_SIZE_BOTH : VIPS_SIZE_DOWN, "option_string",
                              options.c_str(), nullptr) != 0)
        fail("Could not decode " + name + ".");
    return Ref<VipsImage>(out);
}

// Replaces the image by the result of one operation on it.
template <class Operation>
void replace(Ref<VipsImage>& image, Operation operation, const std::string& sentence) {
    VipsImage* out = nullptr;
    if (operation(image.get(), &out) != 0)
        fail(sentence);
    image.reset(out);
}

void castToEightBit(Ref<VipsImage>& image, const std::string& sentence) {
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR)
        replace(
            image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); },
            sentence);
}

// Pictures are written with 8 bits per component, whatever the source held.
void toEightBit(Ref<VipsImage>& image, const std::string& name) {
    if (vips_image_get_format(image.get()) == VIPS_FORMAT_UCHAR)
        return;
    const std::string sentence = "Could not decode " + name + ".";
    const VipsInterpretation space =
        vips_image_get_bands(image.get()) >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    replace(
        image, [space](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, space, nullptr); },
        sentence);
    castToEightBit(image, sentence);
}

void flattenOntoWhite(Ref<VipsImage>& image) {
    if (!vips_image_hasalpha(image.get()))
        return;
    const std::string sentence = "Could not flatten the image.";
    std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> white(
        vips_array_double_newv(1, 255.0), [](VipsArrayDouble* array) { vips_area_unref(VIPS_AREA(array)); });
    replace(
        image,
        [&white](VipsImage* in, VipsImage** out) {
            return vips_flatten(in, out, "background", white.get(), nullptr);
        },
        sentence);
    castToEightBit(image, sentence);
}

void write(VipsImage* image, const fs::path& target, OutputFormat format, double quality) {
    const std::string name = nameOf(target);
    // Exclusive creation: an output never replaces a file that is already there.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        fail("Could not create " + name + ".");
    const Platform::FileDescriptor file(fd);
    Ref<VipsTarget> output(vips_target_new_to_descriptor(file.get()));
    if (!output)
        fail("Could not create " + name + ".");
    const int q = static_cast<int>(std::clamp(std::lround(quality * 100), 1L, 100L));
    const int status = format == OutputFormat::jpeg
                           ? vips_jpegsave_target(image, output.get(), "Q", q, "strip", TRUE, nullptr)
                           : vips_pngsave_target(image, output.get(), "strip", TRUE, nullptr);
    if (status != 0 || vips_target_end(output.get()) != 0)
        fail("Could not finish " + name + ".");
}

} // namespace

void convert(const SourceInfo& source, std::int64_t page, const fs::path& target, OutputFormat format,
             const ConversionContext& context) {
    if (source.problem)
        throw BakeError::image(*source.problem);
    if (format != OutputFormat::jpeg && format != OutputFormat::png)
        throw BakeError::image(nameOf(source.url) + " can't be converted to " + std::string(format.title()) +
                               " yet.");
    try {
        Platform::ensureVips();
    } catch (const Platform::Failure& failure) {
        throw BakeError::image(failure.what());
    }
    const std::int64_t side = checkedSide(source, page, context.options);
    Ref<VipsImage> image = decode(source, page, side);
    toEightBit(image, nameOf(source.url));
    if (format == OutputFormat::jpeg)
        flattenOntoWhite(image);
    write(image.get(), target, format, context.options.jpegQuality);
}

Platform::Bitmap decode(const SourceInfo& source, std::optional<std::int64_t>, std::int64_t,
                        const std::shared_ptr<BakeJob>&) {
    throw BakeError::image("Could not decode " + nameOf(source.url) + ".");
}

void encode(const Platform::Bitmap&, OutputFormat, const fs::path&, const ConversionContext&) {
    throw BakeError::image("Choose an image output format.");
}

Platform::Bitmap scaled(const Platform::Bitmap&, std::int64_t) {
    throw BakeError::image("The picture couldn't be resized.");
}

Platform::Bitmap flatten(const Platform::Bitmap&) {
    throw BakeError::image("Could not flatten the image.");
}

const std::unordered_set<std::string>& writableTypeIdentifiers() {
    static const std::unordered_set<std::string> identifiers = {"public.jpeg", "public.png"};
    return identifiers;
}

} // namespace KilnhouseCore::ImageConverter
