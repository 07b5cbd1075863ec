#include "KilnhouseCore/Office/PDFTools.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include <malloc.h>
#include <unistd.h>
#include <vips/vips.h>

#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFStructure.h"
#include "Platform/GObjectRef.h"
#include "Platform/NaturalOrder.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::PDFTools {
namespace {

namespace fs = std::filesystem;

std::string fileName(const Path& path) {
    return path.filename().string();
}

// The most a smaller PDF's photos keep of JPEG quality: about what screen-sized documents use, where
// a photo's detail beyond it costs far more bytes than a reader at 150 pixels per inch can see.
constexpr double screenQuality = 0.7;

// A stored JPEG read in place from the file it was staged in, `size` bytes from `offset`.
struct StoredJPEG {
    int descriptor = -1;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t at = 0;
};

gint64 readStoredJPEG(VipsSourceCustom*, void* buffer, gint64 length, StoredJPEG* stored) {
    const std::uint64_t left = stored->size - std::min(stored->at, stored->size);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max<gint64>(length, 0)));
    if (wanted == 0)
        return 0;
    ssize_t got = 0;
    do
        got = ::pread(stored->descriptor, buffer, wanted, static_cast<off_t>(stored->offset + stored->at));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
    stored->at += static_cast<std::uint64_t>(got);
    return got;
}

gint64 seekStoredJPEG(VipsSourceCustom*, gint64 offset, int whence, StoredJPEG* stored) {
    const auto size = static_cast<gint64>(stored->size);
    const gint64 base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<gint64>(stored->at)
                        : whence == SEEK_END ? size
                                             : -1;
    if (base < 0 || offset < -base || offset > size - base)
        return -1;
    stored->at = static_cast<std::uint64_t>(base + offset);
    return base + offset;
}

// The picture's stored JPEG as a libvips source: read in place when it was staged in a file, so a
// large photo is never held whole, else from memory.
Platform::GObjectRef<VipsSource> jpegSource(const PDFStructure::Picture& picture) {
    if (picture.descriptor < 0)
        return Platform::GObjectRef<VipsSource>(vips_source_new_from_memory(picture.samples, picture.size));
    VipsSourceCustom* custom = vips_source_custom_new();
    auto stored = std::make_unique<StoredJPEG>(StoredJPEG{picture.descriptor, picture.offset, picture.size});
    g_signal_connect(custom, "seek", G_CALLBACK(seekStoredJPEG), stored.get());
    // The source owns the position it reads from and lets it go with itself.
    g_signal_connect_data(
        custom, "read", G_CALLBACK(readStoredJPEG), stored.release(),
        [](gpointer data, GClosure*) { delete static_cast<StoredJPEG*>(data); }, GConnectFlags(0));
    return Platform::GObjectRef<VipsSource>(VIPS_SOURCE(custom));
}

// The picture's pixels as libvips reads them: a stored JPEG decoded straight at the largest
// power-of-two fraction of its size that isn't below the size wanted, else its samples; none when
// they don't match what the file says of them.
Platform::GObjectRef<VipsImage> pixels(const PDFStructure::Picture& picture) {
    if (!picture.isJPEG)
        return Platform::GObjectRef<VipsImage>(vips_image_new_from_memory(
            picture.samples, picture.size, picture.width, picture.height, picture.bands, VIPS_FORMAT_UCHAR));
    const Platform::GObjectRef<VipsSource> source = jpegSource(picture);
    VipsImage* header = nullptr;
    if (!source || vips_jpegload_source(source.get(), &header, nullptr) != 0)
        return Platform::GObjectRef<VipsImage>(nullptr);
    const Platform::GObjectRef<VipsImage> full(header);
    if (vips_image_get_width(header) != picture.width || vips_image_get_height(header) != picture.height ||
        vips_image_get_bands(header) != picture.bands || vips_image_get_format(header) != VIPS_FORMAT_UCHAR)
        return Platform::GObjectRef<VipsImage>(nullptr);
    int shrink = 1;
    while (shrink < 8 && picture.scale * 2 * shrink <= 1)
        shrink *= 2;
    const Platform::GObjectRef<VipsSource> again = jpegSource(picture);
    VipsImage* loaded = nullptr;
    if (!again || vips_jpegload_source(again.get(), &loaded, "shrink", shrink, "access",
                                       VIPS_ACCESS_SEQUENTIAL, nullptr) != 0)
        return Platform::GObjectRef<VipsImage>(nullptr);
    return Platform::GObjectRef<VipsImage>(loaded);
}

// The photo drawn at its scale as a JPEG at the quality; none when libvips can't make one.
std::optional<PDFStructure::JPEG> jpegPicture(const PDFStructure::Picture& picture, double quality) {
    Platform::ensureVipsForConverting();
    const Platform::GObjectRef<VipsImage> in = pixels(picture);
    if (!in)
        return std::nullopt;
    const int width = std::max(1, static_cast<int>(std::lround(picture.width * std::min(picture.scale, 1.0))));
    const int height = std::max(1, static_cast<int>(std::lround(picture.height * std::min(picture.scale, 1.0))));
    VipsImage* resized = nullptr;
    if (vips_image_get_width(in.get()) != width || vips_image_get_height(in.get()) != height) {
        const double across = static_cast<double>(width) / vips_image_get_width(in.get());
        const double down = static_cast<double>(height) / vips_image_get_height(in.get());
        if (vips_resize(in.get(), &resized, across, "vscale", down, nullptr) != 0)
            return std::nullopt;
    } else {
        resized = in.get();
        g_object_ref(resized);
    }
    const Platform::GObjectRef<VipsImage> out(resized);
    void* jpeg = nullptr;
    size_t length = 0;
    const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 10, 100);
    if (vips_jpegsave_buffer(out.get(), &jpeg, &length, "Q", q, "strip", TRUE, "optimize_coding", TRUE,
                             "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr) != 0)
        return std::nullopt;
    PDFStructure::JPEG result{std::string(static_cast<const char*>(jpeg), length), vips_image_get_width(out.get()),
                              vips_image_get_height(out.get())};
    g_free(jpeg);
    return result;
}

} // namespace

const std::set<std::string, std::less<>>& pictureExtensions() {
    static const std::set<std::string, std::less<>> extensions = {"jpg", "jpeg", "png", "gif", "webp", "heic",
                                                                  "avif", "bmp", "tif", "tiff", "jp2"};
    return extensions;
}

void toComic(const SourceInfo& source, const Path& output, const ConversionContext& context) {
    const Path folder = context.scratch("cbz");
    fs::create_directories(folder);
    const std::vector<std::int64_t> pages = BakeEngine::pageNumbers(context.options.pageRange, source.pageCount);
    const std::size_t width = std::max<std::size_t>(3, std::to_string(source.pageCount).size());
    std::vector<Path> pictures;
    for (const std::int64_t n : pages) {
        std::string name = std::to_string(n);
        name.insert(0, width - std::min(width, name.size()), '0');
        pictures.push_back(folder / (name + ".jpg"));
    }
    PDFConverter::renderPages(source, pages, pictures, OutputFormat::jpeg, context);
    BakeEngine::makeArchive(folder, output, context.job.get());
}

void compress(const SourceInfo& source, const Path& output, const ConversionContext& context) {
    const double quality = std::min(context.options.jpegQuality, screenQuality);
    PDFStructure::rewriteSmaller(
        source.url, output, context.scratch("pictures"),
        [quality](const PDFStructure::Picture& picture) {
            std::optional<PDFStructure::JPEG> jpeg = jpegPicture(picture, quality);
            // Each thread of the image library keeps what it freed in a heap of its own, and a busy
            // machine hands the next photo to other threads; giving it back after every photo keeps
            // the peak at about one photo's worth.
            ::malloc_trim(0);
            return jpeg;
        },
        [&] { checkCancelled(context); });
    std::error_code error;
    const auto before = fs::file_size(source.url, error);
    if (error)
        return;
    const auto after = fs::file_size(output, error);
    if (error || after < before)
        return;
    fs::remove(output);
    throw BakeError::document(fileName(source.url) + " is already as small as Calyxa can make it.");
}

void split(const SourceInfo& source, std::span<const std::int64_t> pages, std::span<const Path> outputs,
           const ConversionContext& context) {
    PDFStructure::split(
        source.url, std::vector<std::int64_t>(pages.begin(), pages.end()), std::vector<Path>(outputs.begin(), outputs.end()),
        [&] { checkCancelled(context); },
        [&](double fraction) { PDFConverter::reportProgress(context, fraction); });
}

std::vector<Path> comicPages(const Path& folder) {
    std::vector<std::pair<std::string, Path>> kept;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
    if (error)
        return {};
    for (const fs::directory_entry& entry : it) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored))
            continue;
        const Path& path = entry.path();
        std::string ext = path.extension().string();
        if (!ext.empty())
            ext.erase(0, 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::string name = path.filename().string();
        if (!pictureExtensions().contains(ext) || name.starts_with(".") ||
            path.string().find("__MACOSX") != std::string::npos)
            continue;
        kept.emplace_back(path.string(), path);
    }
    const Platform::NaturalOrder less;
    // The collator is a strict weak ordering, so the library's stable sort is sound here.
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
    std::vector<Path> result;
    result.reserve(kept.size());
    for (auto& [key, path] : kept)
        result.push_back(std::move(path));
    return result;
}

void comicToPDF(const SourceInfo& source, const Path& output, const ConversionContext& context) {
    const Path folder = context.scratch("comic");
    ArchiveConverter::extract(source.url, folder, context, true);
    const std::vector<Path> pictures = comicPages(folder);
    if (pictures.empty())
        throw BakeError::archive(fileName(source.url) + " has no pictures.");
    std::vector<SourceInfo> pages;
    for (const Path& picture : pictures) {
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        SourceInfo info = SourceInspector::inspect(picture);
        if (info.family == FileFamily::image && !info.problem)
            pages.push_back(std::move(info));
    }
    if (pages.empty())
        throw BakeError::archive(fileName(source.url) + "'s pictures couldn't be read.");
    // Every picture of the book, whatever page range the batch names for PDFs.
    ConversionContext whole = context;
    whole.options.pageRange.clear();
    PDFConverter::combine(pages, output, whole);
}

} // namespace KilnhouseCore::PDFTools
