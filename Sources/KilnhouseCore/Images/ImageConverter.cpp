#include "KilnhouseCore/Images/ImageConverter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <unistd.h>
#include <vips/vips.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Engine/StandIn.h"
#include "KilnhouseCore/Images/BMPFormat.h"
#include "KilnhouseCore/Images/EXRFormat.h"
#include "KilnhouseCore/Images/ICNSFormat.h"
#include "KilnhouseCore/Images/ICOFormat.h"
#include "KilnhouseCore/Images/PNGFormat.h"
#include "KilnhouseCore/Images/PSDFormat.h"
#include "KilnhouseCore/Images/TGAFormat.h"
#include "Platform/GObjectRef.h"
#include "Platform/Failure.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::ImageConverter {
namespace {

namespace fs = std::filesystem;
using Platform::Bitmap;

template <class T> using Ref = Platform::GObjectRef<T>;

// Cairo constructors hand back an error object rather than null, and the destroy functions accept
// it. That is why the code below tests a status after each creation instead of the pointer.
struct CairoSurface {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoContext {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoSurface>;
using Drawing = std::unique_ptr<cairo_t, CairoContext>;

// libvips collects its messages in one buffer for the whole process. Clearing it here keeps the
// text of this failure from turning up in a later one.
[[noreturn]] void fail(const std::string& sentence) {
    vips_error_clear();
    throw BakeError::image(sentence);
}

std::string nameOf(const fs::path& path) {
    return path.filename().string();
}

// A failed start arrives as a Platform::Failure and leaves as a BakeError, so callers have one
// error type to handle. Entry points call this before their first libvips operation.
void startImageLibrary() {
    try {
        Platform::ensureVipsForConverting();
    } catch (const Platform::Failure& failure) {
        throw BakeError::image(failure.what());
    }
}

// Half away from zero, never below one pixel.
std::int64_t roundedSide(double value) {
    return std::max<std::int64_t>(1, std::llround(value));
}

std::int64_t longerSide(const Bitmap& image) {
    return std::max(image.width(), image.height());
}

// One library operation on a bitmap: its result, or the sentence.
template <class Operation>
Bitmap apply(const Bitmap& image, Operation operation, const std::string& sentence) {
    // The operation stores a new image reference in out, and the returned Bitmap takes it over.
    // Success usually means no more than that the pipeline was built; pixel errors can still
    // appear when something reads the result.
    VipsImage* out = nullptr;
    if (operation(image.image(), &out) != 0)
        fail(sentence);
    return Bitmap(out);
}

// Pixels computed now, so that a failing pipeline fails here with its own sentence.
Bitmap inMemory(const Bitmap& image, const std::string& sentence) {
    // Copying to memory runs the whole pipeline behind the image. Afterwards the pixels can be
    // read in any order and more than once, which a sequentially opened file doesn't allow.
    VipsImage* out = vips_image_copy_memory(image.image());
    if (!out)
        fail(sentence);
    return Bitmap(out);
}

Bitmap resampled(const Bitmap& image, std::int64_t width, std::int64_t height, const std::string& sentence);

// Sources

enum class Reader { library, bmp, ico, icns, tga, psd, exr };

// Rows in the table below with two fields keep Reader::library and name a libvips loader; rows for
// our own readers leave the nickname empty.
struct Loader {
    std::string_view type;
    std::string_view nickname; // the image library's loader, for Reader::library
    Reader reader = Reader::library;
};

// Every decodable type with the one loader that reads it: the type the inspection recorded picks the
// loader, so no file ever reaches a loader chosen by sniffing.
constexpr Loader loaders[] = {
    {"public.jpeg", "jpegload"},
    {"public.png", "pngload"},
    {"com.compuserve.gif", "gifload"},
    {"public.tiff", "tiffload"},
    {"org.webmproject.webp", "webpload"},
    {"public.heic", "heifload"},
    {"public.avif", "heifload"},
    {"public.heics", "heifload"},
    {"public.jpeg-2000", "jp2kload"},
    {"public.jxl", "jxlload"},
    {"public.pbm", "ppmload"},
    {"com.microsoft.bmp", "", Reader::bmp},
    {"com.microsoft.ico", "", Reader::ico},
    {"com.apple.icns", "", Reader::icns},
    {"com.truevision.tga-image", "", Reader::tga},
    {"com.adobe.photoshop-image", "", Reader::psd},
    {"com.ilm.openexr-image", "", Reader::exr},
};

// Null means that the inspection recorded no type or one the table doesn't list. frameSize() then
// reports nothing, while rasterDecode() refuses the source.
const Loader* loaderFor(const SourceInfo& source) {
    if (!source.imageType)
        return nullptr;
    for (const Loader& loader : loaders)
        if (loader.type == *source.imageType)
            return &loader;
    return nullptr;
}

// The JPEG 2000 loader is one the library marks untrusted and keeps blocked. Only the file loader is
// opened again, and only this path calls it, for files the inspection found to be JPEG 2000; the
// sniffing twins stay blocked.
void allowJPEG2000() {
    // The comma expression makes the call for its effect and yields true. As the initialiser of a
    // static it runs once, on the first pass, and concurrent first callers wait for it.
    static const bool allowed = (vips_operation_block_set("VipsForeignLoadJp2kFile", FALSE), true);
    (void)allowed;
}

// Loaders differ in the options they take, and setting one that a loader lacks is an error in
// GObject. openPage() therefore asks the class first.
bool hasProperty(VipsOperation* operation, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(operation), name) != nullptr;
}

// The header of one page of the file, read by the loader; pixels are read when used. Built directly
// rather than through the operation cache, which would keep the file open.
Ref<VipsImage> openPage(const Loader& loader, const fs::path& path, std::int64_t index, int jpegShrink = 1) {
    if (loader.nickname == "jp2kload")
        allowJPEG2000();
    // The nickname is a string_view, so it is copied into a string to get the terminator the C
    // call needs. The result is null when the installed libvips has no loader of that name.
    Ref<VipsOperation> load(vips_operation_new(std::string(loader.nickname).c_str()));
    if (!load)
        return nullptr;
    VipsObject* object = VIPS_OBJECT(load.get());
    // Sequential access promises to read rows once, from top to bottom, which lets the loader
    // stream the file. Steps that need pixels in another order, such as a rotation, must come
    // after inMemory().
    vips_object_set(object, "filename", path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    // Index 0 leaves the option unset and takes the loader's default. A later index on a loader
    // without pages gives null instead of silently returning the first picture, and the range test
    // protects the cast to int.
    if (index > 0) {
        if (!hasProperty(load.get(), "page") || index > INT32_MAX)
            return nullptr;
        vips_object_set(object, "page", static_cast<int>(index), nullptr);
    }
    // The full picture, never a small preview stored beside it.
    if (hasProperty(load.get(), "thumbnail"))
        vips_object_set(object, "thumbnail", FALSE, nullptr);
    // Only rasterDecode() passes a value above 1, and only for jpegload, so the option is set
    // without asking hasProperty().
    if (jpegShrink > 1)
        vips_object_set(object, "shrink", jpegShrink, nullptr);
    // g_object_get() adds a reference of its own to the output, so the image outlives the
    // operation. If the build fails, out stays null and the caller chooses the sentence.
    VipsImage* out = nullptr;
    if (vips_object_build(object) == 0)
        g_object_get(load.get(), "out", &out, nullptr);
    // A built operation holds references to its outputs. Dropping them by hand is part of using an
    // operation outside the cache; otherwise the operation and the image would never be freed.
    vips_object_unref_outputs(object);
    // Failure is told by the null result alone, so the library's text is dropped here. frameSize()
    // goes on after a null and would otherwise leave that text behind.
    vips_error_clear();
    return Ref<VipsImage>(out);
}

// JPEG decodes at 1/2, 1/4 or 1/8 of its size directly, at a fraction of the full decode's time; the
// rest of the reduction, at least a third, is left to the resampler for a clean result.
int jpegShrinkFor(std::int64_t longer, std::int64_t target) {
    // Each threshold is 1.5 times its shrink: 12 for 8, 6 for 4, 3 for 2. Going from 6000 to 1000
    // has factor 6, so the decoder delivers 1500 and the resampler takes it down to 1000.
    const double factor = static_cast<double>(longer) / static_cast<double>(target);
    return factor >= 12 ? 8 : factor >= 6 ? 4 : factor >= 3 ? 2 : 1;
}

// What the file reports for a later page or frame, which may differ from the first.
std::optional<std::pair<std::int64_t, std::int64_t>> frameSize(const SourceInfo& source, std::int64_t index) {
    // Opens the page for its header without decoding the picture. Our own readers, and pages that
    // don't open, give nullopt, and decode() then keeps the size the inspection recorded.
    const Loader* loader = loaderFor(source);
    if (!loader || loader->reader != Reader::library)
        return std::nullopt;
    const Ref<VipsImage> page = openPage(*loader, source.url, index);
    if (!page)
        return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>(vips_image_get_width(page.get()),
                                                 vips_image_get_height(page.get()));
}

// sRGB with 8 bits per sample, through the embedded profile where there is one; 16-bit grey stays.
Bitmap standardised(Bitmap image, const std::string& sentence) {
    // The order matters: the profile is applied while all the bands it describes are present, then
    // surplus bands are cut, then the colour space and sample format are settled. Doing the colour
    // space first would convert the samples without regard to the profile.
    VipsImage* in = image.image();
    const bool grey16 = vips_image_get_bands(in) == 1 && vips_image_get_format(in) == VIPS_FORMAT_USHORT;
    if (!grey16 && (vips_image_get_typeof(in, VIPS_META_ICC_NAME) ||
                    vips_image_get_interpretation(in) == VIPS_INTERPRETATION_CMYK)) {
        // A picture with a profile is converted through it. CMYK without one uses libvips's
        // built-in CMYK profile, since its inks can't be read as RGB.
        const bool embedded = vips_image_get_typeof(in, VIPS_META_ICC_NAME) != 0;
        VipsImage* out = nullptr;
        const int status =
            embedded ? vips_icc_transform(in, &out, "srgb", "embedded", TRUE, "depth", 8, nullptr)
                     : vips_icc_transform(in, &out, "srgb", "input_profile", "cmyk", "depth", 8, nullptr);
        // A damaged profile leaves the samples as they are rather than failing the picture.
        if (status == 0)
            image = Bitmap(out);
        // Also clears the message of a failed transform, since the picture goes on without it.
        vips_error_clear();
    }
    // Keeps the first four bands, which is as many as RGB with alpha needs.
    if (image.bands() > 4)
        image = apply(
            image, [](VipsImage* i, VipsImage** o) { return vips_extract_band(i, o, 0, "n", 4, nullptr); },
            sentence);
    if (image.bands() == 1 && image.bits() == 16 &&
        vips_image_get_format(image.image()) == VIPS_FORMAT_USHORT) {
        // Labels the samples as 16-bit grey whatever the loader called them. Later
        // vips_colourspace calls go by this label, and it tells them that white is 65535 rather
        // than 255.
        image.image()->Type = VIPS_INTERPRETATION_GREY16;
        return image;
    }
    // Three or four bands are treated as RGB with optional alpha, one or two as grey with optional
    // alpha.
    const VipsInterpretation space = image.bands() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
    if (vips_image_get_interpretation(image.image()) != space ||
        vips_image_get_format(image.image()) != VIPS_FORMAT_UCHAR)
        image = apply(
            image, [space](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, space, nullptr); },
            sentence);
    // The conversion above may still leave a wider sample format, and later steps expect anything
    // but 16-bit grey to be unsigned bytes.
    if (vips_image_get_format(image.image()) != VIPS_FORMAT_UCHAR)
        image = apply(
            image, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); }, sentence);
    return image;
}

// A file the image library doesn't read, through our own readers. Generous enough for the largest
// uncompressed picture the pixel limit allows.
constexpr std::uintmax_t ownReaderByteLimit = 1ull << 30;

// Size check and read on one descriptor, so a file that grows after the check is still refused.
std::string fileBytes(const fs::path& path, const std::string& name) {
    Platform::OpenedFile file;
    std::string bytes;
    try {
        file = Platform::openRegularFile(path);
        if (file.size > ownReaderByteLimit)
            fail("Could not decode " + name + ".");
        bytes = Platform::readToEnd(file, path, ownReaderByteLimit);
    } catch (const fs::filesystem_error&) {
        fail("Could not open " + name + ".");
    }
    if (bytes.size() > ownReaderByteLimit)
        fail("Could not decode " + name + ".");
    return bytes;
}

// Of our own readers only ICO and ICNS number several pictures. For the others an index above 0 is
// refused, so a request for a later picture never yields the first.
Bitmap ownDecode(const Loader& loader, const SourceInfo& source, std::int64_t index,
                 const std::string& name) {
    const bool indexed = loader.reader == Reader::ico || loader.reader == Reader::icns;
    if (index > 0 && !indexed)
        fail("Could not decode " + name + ".");
    // The EXR reader takes the path itself, so it branches off before the file is loaded into
    // memory.
    if (loader.reader == Reader::exr)
        return EXRFormat::read(source.url, name);
    const std::string file = fileBytes(source.url, name);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    switch (loader.reader) {
    case Reader::bmp:
        return BMPFormat::read(bytes, name);
    case Reader::ico:
        return ICOFormat::read(bytes, name, index);
    case Reader::icns:
        return ICNSFormat::read(bytes, name, index);
    case Reader::tga:
        return TGAFormat::read(bytes, name);
    case Reader::psd:
        return PSDFormat::read(bytes, name);
    // The library and EXR readers have been dealt with before the switch, so this branch is a
    // backstop. fail() doesn't return, which is why no value follows it.
    default:
        fail("Could not decode " + name + ".");
    }
}

// The target is the longest side wanted, and it limits but never enlarges: a picture already
// within it keeps its size.
Bitmap rasterDecode(const SourceInfo& source, std::int64_t index, std::int64_t target) {
    const std::string name = nameOf(source.url);
    const Loader* loader = loaderFor(source);
    // openPage() gives null for an unreadable file and for a damaged one alike. Testing access
    // first lets the two cases have different sentences.
    if (!loader || ::access(source.url.c_str(), R_OK) != 0)
        fail("Could not open " + name + ".");
    const std::string sentence = "Could not decode " + name + ".";
    if (loader->reader != Reader::library) {
        // Our own readers return the picture at full size, so any reduction comes after decoding
        // rather than during it.
        Bitmap image = standardised(ownDecode(*loader, source, index, name), sentence);
        return longerSide(image) > target ? scaled(image, target) : image;
    }
    Ref<VipsImage> page = openPage(*loader, source.url, index);
    if (!page)
        fail(sentence);
    // Sizes come from the stored, unturned picture; the orientation is applied last.
    const int width = vips_image_get_width(page.get());
    const int height = vips_image_get_height(page.get());
    const std::int64_t stored = std::max(width, height);
    Bitmap image;
    // Already small enough, so the page passes on as an unread stream and its pixels are computed
    // by inMemory() below.
    if (stored <= target) {
        image = Bitmap(page.release());
    } else {
        // The scale comes from the full stored size, so the result has the same sides whatever
        // shrink is used. A 6000 x 4000 picture with target 1000 opens at 1/4 as 1500 x 1000 and
        // is resampled to 1000 x 667.
        const double s = static_cast<double>(target) / static_cast<double>(stored);
        int shrink = loader->nickname == "jpegload" ? jpegShrinkFor(stored, target) : 1;
        // libvips aborts on a JPEG shrunk to no rows or columns (1031 x 5 at 1/8).
        while (shrink > 1 && std::min(width, height) < shrink)
            shrink /= 2;
        // The first opening was needed to learn the size that decides the shrink. The file is now
        // opened a second time with the option set, and the first page is released by the
        // assignment.
        if (shrink > 1 && !(page = openPage(*loader, source.url, index, shrink)))
            fail(sentence);
        // Resampled as the file streams in, so the full-size picture is never held.
        image = resampled(Bitmap(page.release()), roundedSide(width * s), roundedSide(height * s), sentence);
    }
    // The pixels must be in memory before the turn below: rotating reads columns as rows, which a
    // sequential source can't serve. It also ends all use of the file here, so a damaged one fails
    // with the decode sentence.
    image = inMemory(standardised(std::move(image), sentence), sentence);
    return apply(
        image, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); }, sentence);
}

// The SVG stand-in of a diagram source, written to a temporary file the caller removes.
std::optional<fs::path> diagramStandIn(const SourceInfo& source) {
    return StandIn::diagramSVG(source);
}

// The picture of the contributed reader that claims the source. Its job is cancelled with the
// batch's, or is a fresh one outside a batch.
std::optional<Bitmap> contributedImage(const SourceInfo& source, const std::shared_ptr<BakeJob>& batch) {
    // A nested job ties the reader's work to the batch. Without a batch the reader still needs a
    // job to run under, so it gets a new one.
    if (const ContributedReader* reader = Services::contributed().reader(source))
        return reader->image(source.url, batch ? batch->nested() : std::make_shared<BakeJob>());
    return std::nullopt;
}

// Pixels between the image library and cairo: cairo keeps premultiplied BGRA in native words.

Surface surfaceFrom(const Bitmap& image, const std::string& sentence) {
    // rgba() has straight alpha in R, G, B, A byte order whatever the bitmap's own layout, so the
    // loop below handles a single case.
    std::vector<std::uint8_t> rgba;
    try {
        rgba = image.rgba();
    } catch (const Platform::Failure&) {
        fail(sentence);
    }
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width(), image.height()));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        fail(sentence);
    // Cairo must finish pending drawing before its memory is touched directly, and must be told
    // afterwards by mark_dirty that the pixels changed. Otherwise it may go on using what it has
    // cached.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    // The stride is in bytes and is cairo's choice, so each row is found through it. The source
    // rows are packed, with width * 4 bytes each.
    const int stride = cairo_image_surface_get_stride(surface.get());
    const std::size_t width = static_cast<std::size_t>(image.width());
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        const std::uint8_t* source = rgba.data() + static_cast<std::size_t>(y) * width * 4;
        for (std::size_t x = 0; x < width; ++x, source += 4) {
            const std::uint32_t a = source[3];
            // Adding 127 before the division rounds to the nearest value: 200 at alpha 128 gives
            // (25600 + 127) / 255 = 100. No channel can exceed the alpha, which cairo requires.
            auto premultiplied = [a](std::uint32_t v) { return (v * a + 127) / 255; };
            row[x] = a << 24 | premultiplied(source[0]) << 16 | premultiplied(source[1]) << 8 |
                     premultiplied(source[2]);
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

// The reverse of surfaceFrom(): reads cairo's words and gives back straight alpha. The caller
// keeps ownership of the surface.
Bitmap bitmapFrom(cairo_surface_t* surface, const std::string& sentence) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* out = rgba.data();
    for (int y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x, out += 4) {
            const std::uint32_t pixel = row[x];
            const std::uint32_t a = pixel >> 24;
            // A fully transparent pixel has lost its colour and becomes black, which also avoids a
            // division by zero. Rounding in both directions can cost a step: the 100 that came
            // from 200 at alpha 128 returns as (25500 + 64) / 128 = 199. The cap keeps the result
            // within a byte.
            auto straight = [a](std::uint32_t v) {
                return a == 0 ? 0u : std::min(255u, (v * 255 + a / 2) / a);
            };
            out[0] = static_cast<std::uint8_t>(straight(pixel >> 16 & 0xFF));
            out[1] = static_cast<std::uint8_t>(straight(pixel >> 8 & 0xFF));
            out[2] = static_cast<std::uint8_t>(straight(pixel & 0xFF));
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    try {
        return Bitmap::fromRGBA(width, height, rgba);
    } catch (const Platform::Failure&) {
        fail(sentence);
    }
}

// Loaded with librsvg's default limits and its default rule for referenced files.
Ref<RsvgHandle> loadVector(const SourceInfo& source) {
    // Loading through a GFile also gives librsvg the document's location, from which it resolves
    // relative references.
    Ref<GFile> file(g_file_new_for_path(source.url.c_str()));
    GError* error = nullptr;
    // The GError belongs to this function and must be freed. Its text is not passed on; the
    // sentence below replaces it.
    RsvgHandle* handle = rsvg_handle_new_from_gfile_sync(file.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    if (error)
        g_error_free(error);
    if (!handle)
        fail("Could not read " + nameOf(source.url) + ".");
    return Ref<RsvgHandle>(handle);
}

// librsvg scales the document to fit the viewport and keeps its proportions, so width and height
// set the drawn size directly.
bool drawVector(RsvgHandle* handle, cairo_t* context, double width, double height) {
    const RsvgRectangle viewport{0, 0, width, height};
    GError* error = nullptr;
    const bool drawn = rsvg_handle_render_document(handle, context, &viewport, &error);
    if (error)
        g_error_free(error);
    // Cairo errors stick to the context instead of being returned by each call, so both results
    // count.
    return drawn && cairo_status(context) == CAIRO_STATUS_SUCCESS;
}

// A new file for the output alone; cairo writes through this.
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    // Cairo is C code and no exception may pass through it. Each one becomes a write error, which
    // cairo keeps in the surface's status, where writePDF() finds it.
    try {
        static_cast<Platform::NewFile*>(closure)->write(
            std::string_view(reinterpret_cast<const char*>(data), length));
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

std::unique_ptr<Platform::NewFile> newFile(const fs::path& target, const std::string& sentence) {
    try {
        return std::make_unique<Platform::NewFile>(target);
    } catch (const std::exception&) {
        fail(sentence);
    }
}

// One PDF page of the size, in points, drawn by `draw`; "Could not create the PDF." on any failure.
template <class Draw> void writePDF(const fs::path& target, double width, double height, Draw draw) {
    const std::string sentence = "Could not create the PDF.";
    // Declared before the surface so that it is destroyed after it: cairo may still write through
    // the pointer when an unfinished surface is destroyed on a failure path.
    const auto file = newFile(target, sentence);
    Surface surface(cairo_pdf_surface_create_for_stream(writeToFile, file.get(), width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        fail(sentence);
    Drawing context(cairo_create(surface.get()));
    if (!draw(context.get()) || cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
        fail(sentence);
    // The order is fixed. The context lets go of the surface, finishing it then writes the rest of
    // the PDF through writeToFile(), and only the status after that shows whether every write
    // succeeded. The file is finished last.
    context.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        fail(sentence);
    file->finish();
}

// Creating the file and filling it fail with different sentences, so the reader of the message can
// tell which step went wrong.
void writeBytes(const std::vector<std::uint8_t>& bytes, const fs::path& target) {
    const std::string name = nameOf(target);
    const auto file = newFile(target, "Could not create " + name + ".");
    try {
        file->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        fail("Could not finish " + name + ".");
    }
    file->finish();
}

// Resamples to exactly the size, with alpha premultiplied so that transparent pixels lend no colour.
Bitmap resampled(const Bitmap& image, std::int64_t width, std::int64_t height, const std::string& sentence) {
    // Each axis has its own scale because each side was rounded by itself. Taking 4000 x 3 to 1000
    // x 1 needs 0.25 across but a third down.
    const double hscale = static_cast<double>(width) / image.width();
    const double vscale = static_cast<double>(height) / image.height();
    // Noted now because premultiplying turns the samples into floating point; the cast further
    // down restores this format and clips values the filter pushed out of range.
    const VipsBandFormat format = vips_image_get_format(image.image());
    const bool alpha = image.hasAlpha();
    Bitmap work = image;
    if (alpha)
        work = apply(
            work, [](VipsImage* i, VipsImage** o) { return vips_premultiply(i, o, nullptr); }, sentence);
    // Works on premultiplied samples when there is alpha, so it has to stay between the
    // premultiply and the unpremultiply step.
    work = apply(
        work,
        [hscale, vscale](VipsImage* i, VipsImage** o) {
            return vips_resize(i, o, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
        },
        sentence);
    if (alpha)
        work = apply(
            work, [](VipsImage* i, VipsImage** o) { return vips_unpremultiply(i, o, nullptr); }, sentence);
    if (vips_image_get_format(work.image()) != format)
        work = apply(
            work, [format](VipsImage* i, VipsImage** o) { return vips_cast(i, o, format, nullptr); },
            sentence);
    // The resampler may round a side the other way; the last row or column is repeated or dropped.
    if (work.width() != width || work.height() != height)
        work = apply(
            work,
            [width, height](VipsImage* i, VipsImage** o) {
                // Places the picture at the top left of a canvas of the exact size. A canvas one
                // pixel larger repeats the edge, one pixel smaller cuts it off.
                return vips_embed(i, o, 0, 0, static_cast<int>(width), static_cast<int>(height), "extend",
                                  VIPS_EXTEND_COPY, nullptr);
            },
            sentence);
    return work;
}

Bitmap resized(const Bitmap& image, std::int64_t width, std::int64_t height, const std::string& sentence) {
    // resampled() only builds a pipeline. Running it here makes a failure appear with this
    // sentence instead of inside a later saver.
    return inMemory(resampled(image, width, height, sentence), sentence);
}

// 8-bit RGBA in sRGB, whatever the bitmap's layout.
Bitmap asRGBA(const Bitmap& image, const std::string& sentence) {
    // The steps build on each other: 16-bit grey becomes 8-bit grey, samples become bytes, grey
    // becomes RGB, and alpha is added last. A grey picture with alpha keeps it through the step to
    // RGB, so it reaches four bands without a second alpha.
    Bitmap work = image;
    if (work.bits() == 16)
        work = apply(
            work,
            [](VipsImage* i, VipsImage** o) {
                return vips_colourspace(i, o, VIPS_INTERPRETATION_B_W, nullptr);
            },
            sentence);
    if (vips_image_get_format(work.image()) != VIPS_FORMAT_UCHAR)
        work = apply(
            work, [](VipsImage* i, VipsImage** o) { return vips_cast_uchar(i, o, nullptr); }, sentence);
    if (work.bands() < 3)
        work = apply(
            work,
            [](VipsImage* i, VipsImage** o) {
                return vips_colourspace(i, o, VIPS_INTERPRETATION_sRGB, nullptr);
            },
            sentence);
    // The added alpha is fully opaque.
    if (!work.hasAlpha())
        work = apply(
            work, [](VipsImage* i, VipsImage** o) { return vips_addalpha(i, o, nullptr); }, sentence);
    return work;
}

// 8 bits per sample, except 16-bit grey where the type keeps it.
Bitmap saveable(const Bitmap& image, bool keeps16Bit, const std::string& sentence) {
    // Types that can't hold 16 bits get a conversion that scales the range, so 65535 becomes 255
    // rather than being cut off.
    if (image.bits() != 16 || keeps16Bit)
        return image;
    return apply(
        image,
        [](VipsImage* i, VipsImage** o) { return vips_colourspace(i, o, VIPS_INTERPRETATION_B_W, nullptr); },
        sentence);
}

int qualityPercent(double quality) {
    // 0.85 gives 85, 0 gives 1 and anything above 1 gives 100. The bounds are long because
    // lround() returns long and clamp() needs one type.
    return static_cast<int>(std::clamp(std::lround(quality * 100), 1L, 100L));
}

// The encoder's effort (0 to 6). Against its default of 4, 2 halves the encoding time of a photo
// for files about half a percent larger.
constexpr int webpEffort = 2;

// Lossy WebP by the image library's own encoder, at the quality the other lossy formats take;
// transparency is kept.
void writeWebP(const Bitmap& image, const fs::path& target, double quality) {
    const std::string name = nameOf(target);
    const std::string finished = "Could not finish " + name + ".";
    // Prepared before the file is created, so a conversion that can't be set up leaves no output
    // behind.
    const Bitmap picture = saveable(image, false, finished);
    const auto file = newFile(target, "Could not create " + name + ".");
    Ref<VipsTarget> output(vips_target_new_to_descriptor(file->descriptor()));
    if (!output)
        fail("Could not create " + name + ".");
    // Ending the target writes out what it still buffers, so its result counts as much as the
    // saver's. The file is finished only when both have succeeded.
    if (vips_webpsave_target(picture.image(), output.get(), "Q", qualityPercent(quality), "effort",
                             webpEffort, "strip", TRUE, nullptr) != 0 ||
        vips_target_end(output.get()) != 0)
        fail(finished);
    file->finish();
}

} // namespace

void convert(const SourceInfo& source, std::int64_t page, const fs::path& target, OutputFormat format,
             const ConversionContext& context) {
    // A problem found by the inspection is reported as it stands, before any decoding starts.
    if (source.problem)
        throw BakeError::image(*source.problem);
    // The drawing stays vector in the PDF, and the resize limit plays no part because no pixels
    // are made.
    if (format == OutputFormat::pdf && source.isVector)
        return vectorPDF(source, target);
    // Pages count from 1 for the caller and from 0 inside, so page 1 is index 0.
    const Bitmap image = decode(source, context.options.maxPixelSize, page - 1, context.job);
    encode(image, format, target, context);
}

Bitmap decode(const SourceInfo& source, std::optional<std::int64_t> maxPixelSize, std::int64_t index,
              const std::shared_ptr<BakeJob>& batch) {
    startImageLibrary();
    if (const auto standIn = diagramStandIn(source)) {
        // Removes the temporary file when the nested call has returned or thrown. The error_code
        // form reports a failed removal there instead of throwing from a destructor.
        struct Removal {
            fs::path file;
            ~Removal() {
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        } removal{*standIn};
        return decode(SourceInspector::inspect(*standIn), maxPixelSize, index, batch);
    }

    std::int64_t width = source.pixelWidth;
    std::int64_t height = source.pixelHeight;
    if (index == 0) {
        // Contributed readers are asked for the first picture only. Their result is reduced to the
        // limit when it is larger and is never enlarged.
        if (auto image = contributedImage(source, batch)) {
            const std::int64_t limit = std::min(maxPixelSize.value_or(maxSide), maxSide);
            return longerSide(*image) > limit ? scaled(*image, limit) : std::move(*image);
        }
    } else if (index > 0) {
        // The size checks below should judge the picture that will be decoded, so a later frame's
        // own size replaces the recorded one when it can be read.
        if (const auto size = frameSize(source, index))
            std::tie(width, height) = *size;
    }

    const std::string name = nameOf(source.url);
    // Divided rather than multiplied so that no size can overflow.
    if (width <= 0 || height <= 0 || width > maxPixels / height)
        fail(name + " exceeds the 100 megapixel image limit.");
    // Without a chosen limit, a picture longer than maxSide is refused instead of being shrunk
    // unasked. With one, it is reduced to the limit or to maxSide, whichever is smaller.
    const std::int64_t longer = std::max(width, height);
    if (!maxPixelSize && longer > maxSide)
        fail("Choose a resize limit to convert images larger than " + std::to_string(maxSide) +
             " pixels on a side.");
    const std::int64_t requested = std::max<std::int64_t>(1, maxPixelSize.value_or(longer));
    // A vector can be drawn larger than its stated size, so only maxSide caps it. A raster picture
    // is also capped by its own longer side: with a limit of 5000, a 3000-pixel photo stays at
    // 3000.
    if (source.isVector)
        return rasterizeVector(source, std::min(requested, maxSide));
    return rasterDecode(source, index, std::min({requested, longer, maxSide}));
}

void encode(const Bitmap& image, OutputFormat format, const fs::path& target,
            const ConversionContext& context) {
    startImageLibrary();
    // Formats without transparency get a white background before any other step, so the icon, PDF
    // and saver branches all see the final picture.
    Bitmap picture = format.flattensTransparency() ? flatten(image) : image;
    if (format == OutputFormat::ico || format == OutputFormat::icns) {
        const bool ico = format == OutputFormat::ico;
        // The writers take a span of pictures, and a one-element array provides it. iconCanvas()
        // yields a square of a listed side, which is the shape the ICNS writer demands.
        const std::array<Bitmap, 1> canvas{iconCanvas(picture, ico ? 256 : 1024)};
        return writeBytes(ico ? ICOFormat::write(canvas) : ICNSFormat::write(canvas), target);
    }
    if (format == OutputFormat::webp)
        return writeWebP(picture, target, context.options.jpegQuality);
    if (format == OutputFormat::pdf) {
        // The lambda refers to this surface, which lives until writePDF() has returned. One pixel
        // becomes one point, so the page has the same numbers as the picture.
        const Surface surface = surfaceFrom(picture, "Could not create the PDF.");
        return writePDF(target, picture.width(), picture.height(), [&surface](cairo_t* drawing) {
            cairo_set_source_surface(drawing, surface.get(), 0, 0);
            cairo_paint(drawing);
            return true;
        });
    }
    // What is left must be an image format with a type identifier; the rest is refused before a
    // file is created.
    const auto type = format.typeIdentifier();
    if (!type || format.category() != OutputFormat::Category::image)
        fail("Choose an image output format.");
    write(picture, std::string(*type), target, context.options.jpegQuality);
}

// Types with our own writer return early, and the quality has no effect on them. The remaining
// types choose a libvips saver and share the code at the end.
void write(const Bitmap& image, const std::string& type, const fs::path& target, double quality) {
    startImageLibrary();
    const std::string name = nameOf(target);
    if (type == "com.ilm.openexr-image")
        return EXRFormat::write(image, target);
    if (type == "com.microsoft.bmp")
        return writeBytes(BMPFormat::write(image), target);
    if (type == "com.truevision.tga-image")
        return writeBytes(TGAFormat::write(image), target);
    if (type == "com.adobe.photoshop-image")
        return writeBytes(PSDFormat::write(image), target);
    // Unlike encode(), this path doesn't build an icon canvas. The bitmap must already meet the
    // writer's rules: sides up to 256 for ICO, a square of a listed side for ICNS.
    if (type == "com.microsoft.ico")
        return writeBytes(ICOFormat::write(std::span(&image, 1)), target);
    if (type == "com.apple.icns")
        return writeBytes(ICNSFormat::write(std::span(&image, 1)), target);

    const std::string created = "Could not create " + name + ".";
    const std::string finished = "Could not finish " + name + ".";
    const int q = qualityPercent(quality);
    // Every saver strips metadata: a converted copy never carries the source's location, camera
    // details or a stale orientation.
    using Save = int (*)(VipsImage*, VipsTarget*, int);
    // A plain function pointer, so the lambdas assigned to it can't capture anything; the quality
    // reaches them as an argument. Savers for lossless types ignore it.
    Save save = nullptr;
    bool keeps16Bit = false;
    if (type == "public.jpeg") {
        save = [](VipsImage* i, VipsTarget* t, int q) {
            return vips_jpegsave_target(i, t, "Q", q, "strip", TRUE, nullptr);
        };
    } else if (type == "public.png") {
        // A photo's rows code as small by runs, at a fraction of the time string matching takes.
        if (const auto photo = PNGFormat::writePhoto(image))
            return writeBytes(*photo, target);
        // Reached when writePhoto() returned nothing for this picture. PNG can hold 16-bit grey,
        // so saveable() will leave such a picture as it is.
        keeps16Bit = true;
        // A row filter chosen row by row halves a picture against unfiltered rows. Level 4 comes within a
        // few percent of ImageMagick's size; the usual level 6 saves another percent or two for three
        // times the encoding time.
        save = [](VipsImage* i, VipsTarget* t, int) {
            return vips_pngsave_target(i, t, "compression", 4, "filter", VIPS_FOREIGN_PNG_FILTER_ALL, "strip",
                                       TRUE, nullptr);
        };
    } else if (type == "public.heic") {
        // HEIC and AVIF share one saver, and the compression option alone decides between them. It
        // is set explicitly in both cases so that neither depends on the library's default.
        save = [](VipsImage* i, VipsTarget* t, int q) {
            return vips_heifsave_target(i, t, "Q", q, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                                        "strip", TRUE, nullptr);
        };
    } else if (type == "public.avif") {
        save = [](VipsImage* i, VipsTarget* t, int q) {
            return vips_heifsave_target(i, t, "Q", q, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                        "strip", TRUE, nullptr);
        };
    } else if (type == "public.tiff") {
        keeps16Bit = true;
        // Deflate is lossless. The horizontal predictor stores differences between neighbouring
        // samples, which are mostly small in smooth areas and pack better.
        save = [](VipsImage* i, VipsTarget* t, int) {
            return vips_tiffsave_target(i, t, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE,
                                        "predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, "strip", TRUE,
                                        nullptr);
        };
    } else if (type == "com.compuserve.gif") {
        save = [](VipsImage* i, VipsTarget* t, int) {
            return vips_gifsave_target(i, t, "strip", TRUE, nullptr);
        };
    } else if (type == "public.jpeg-2000") {
        // The saver writes the JP2 file format: boxes around the codestream.
        save = [](VipsImage* i, VipsTarget* t, int q) {
            return vips_jp2ksave_target(i, t, "Q", q, "strip", TRUE, nullptr);
        };
    } else {
        // An unknown type ends here before any file is created. PDF and WebP have no branch above
        // either, because encode() sends them to their own writers.
        fail(created);
    }
    // Converted before the file is created, and given the "finish" sentence. If the setup fails,
    // no output file has been started.
    const Bitmap picture = saveable(image, keeps16Bit, finished);
    const auto file = newFile(target, created);
    Ref<VipsTarget> output(vips_target_new_to_descriptor(file->descriptor()));
    if (!output)
        fail(created);
    // The saver pulls the pixels through the pipeline, so late decoding errors show up here as
    // well as write errors. Ending the target flushes its buffer, and the file is finished only if
    // both calls succeed.
    if (save(picture.image(), output.get(), q) != 0 || vips_target_end(output.get()) != 0)
        fail(finished);
    file->finish();
}

Bitmap scaled(const Bitmap& image, std::int64_t longest) {
    const std::string sentence = "The picture couldn't be resized.";
    // Rejects an empty bitmap and a target below one pixel before the division that follows.
    if (!image || longest < 1)
        fail(sentence);
    // Works in both directions, so callers that must not enlarge compare the sides first. Reducing
    // 3000 x 10 to 100 gives 100 x 1, as the short side is held at one pixel.
    const double s = static_cast<double>(longest) / static_cast<double>(longerSide(image));
    return resized(image, roundedSide(image.width() * s), roundedSide(image.height() * s), sentence);
}

Bitmap flatten(const Bitmap& image) {
    startImageLibrary();
    if (!image)
        fail("Could not allocate the output image.");
    // Nothing to flatten, so the same picture goes back without a new pipeline.
    if (!image.hasAlpha())
        return image;
    const std::string sentence = "Could not flatten the image.";
    const VipsBandFormat format = vips_image_get_format(image.image());
    Bitmap flat = apply(
        image,
        [format](VipsImage* in, VipsImage** out) {
            // White is the top of the sample range: 65535 for 16-bit samples, 255 for bytes. A
            // single value is enough, as libvips applies it to every colour band.
            const double white = format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
            // The array is a reference-counted libvips area, not a GObject, so it needs its own
            // deleter. The operation takes its own reference, and this one is released on every
            // way out.
            std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> background(
                vips_array_double_newv(1, white),
                [](VipsArrayDouble* array) { vips_area_unref(VIPS_AREA(array)); });
            return vips_flatten(in, out, "background", background.get(), nullptr);
        },
        sentence);
    return apply(
        flat, [format](VipsImage* i, VipsImage** o) { return vips_cast(i, o, format, nullptr); }, sentence);
}

// Built on the first call and handed out by reference, so repeated lookups cost no copying.
const std::unordered_set<std::string>& writableTypeIdentifiers() {
    static const std::unordered_set<std::string> identifiers = {
        "public.jpeg",           "public.png",
        "public.heic",           "public.tiff",
        "com.microsoft.bmp",     "com.compuserve.gif",
        "com.adobe.pdf",         "public.avif",
        "public.jpeg-2000",      "com.microsoft.ico",
        "com.apple.icns",        "com.truevision.tga-image",
        "com.ilm.openexr-image", "com.adobe.photoshop-image"};
    return identifiers;
}

// Fits the picture into a transparent square without distorting it. For 300 x 200 and a limit of
// 256 the side is 256, the picture is drawn at 256 x 171, and 42 clear rows lie above it and 43
// below.
Bitmap iconCanvas(const Bitmap& image, std::int64_t limit) {
    startImageLibrary();
    static constexpr std::array<std::int64_t, 8> sides = {16, 32, 48, 64, 128, 256, 512, 1024};
    const std::int64_t longer = longerSide(image);
    std::int64_t side = sides.front();
    // The list ascends, so the last match is the largest side that neither passes the limit nor
    // enlarges the picture. A picture smaller than 16 matches nothing and keeps the first side: 10
    // x 5 is enlarged to 16 x 8.
    for (const std::int64_t candidate : sides)
        if (candidate <= limit && candidate <= longer)
            side = candidate;
    const std::string allocate = "Could not allocate the icon.";
    if (!image)
        fail(allocate);
    const double s = static_cast<double>(side) / static_cast<double>(longer);
    // The cap keeps a rounded side from passing the square, so the margins below can't become
    // negative.
    const std::int64_t width = std::min(side, roundedSide(image.width() * s));
    const std::int64_t height = std::min(side, roundedSide(image.height() * s));
    const Bitmap drawn = resized(asRGBA(image, allocate), width, height, "Could not draw the icon.");
    // Halving drops the remainder, so an odd spare pixel goes to the right or the bottom.
    const int left = static_cast<int>((side - width) / 2);
    const int top = static_cast<int>((side - height) / 2);
    const Bitmap canvas = apply(
        drawn,
        [left, top, side](VipsImage* in, VipsImage** out) {
            // Four zeros, one for each band that asRGBA() guarantees: transparent black.
            std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> clear(
                vips_array_double_newv(4, 0.0, 0.0, 0.0, 0.0),
                [](VipsArrayDouble* array) { vips_area_unref(VIPS_AREA(array)); });
            return vips_embed(in, out, left, top, static_cast<int>(side), static_cast<int>(side), "extend",
                              VIPS_EXTEND_BACKGROUND, "background", clear.get(), nullptr);
        },
        allocate);
    // Runs the pipeline now, so a drawing failure is reported before an output file exists.
    return inMemory(canvas, "Could not draw the icon.");
}

// Draws at the final size instead of scaling pixels afterwards, so edges stay sharp. A source of
// 200 x 100 with longest 1000 is drawn at 1000 x 500.
Bitmap rasterizeVector(const SourceInfo& source, std::int64_t longest) {
    const std::string name = nameOf(source.url);
    const Ref<RsvgHandle> handle = loadVector(source);
    const double s =
        static_cast<double>(longest) / static_cast<double>(std::max(source.pixelWidth, source.pixelHeight));
    const std::int64_t width = roundedSide(source.pixelWidth * s);
    const std::int64_t height = roundedSide(source.pixelHeight * s);
    // A new cairo image surface starts fully transparent, so areas the drawing leaves untouched
    // keep alpha 0.
    Surface surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        fail("Could not allocate the image.");
    Drawing context(cairo_create(surface.get()));
    if (!drawVector(handle.get(), context.get(), static_cast<double>(width), static_cast<double>(height)))
        fail("Could not draw " + name + ".");
    // Drawing is over, and the context gives up its hold on the surface before the pixels are
    // read.
    context.reset();
    return bitmapFrom(surface.get(), "Could not draw " + name + ".");
}

void vectorPDF(const SourceInfo& source, const fs::path& target) {
    // Loaded before writePDF() creates the target, so an unreadable source leaves no output file.
    const Ref<RsvgHandle> handle = loadVector(source);
    // The stated pixel size is used as points, so the page keeps the source's proportions and the
    // drawing fills the same rectangle.
    const double width = static_cast<double>(source.pixelWidth);
    const double height = static_cast<double>(source.pixelHeight);
    writePDF(target, width, height,
             [&](cairo_t* context) { return drawVector(handle.get(), context, width, height); });
}

} // namespace KilnhouseCore::ImageConverter
