#include "KilnhouseCore/Office/PDFTools.h"

#include <algorithm>
#include <cmath>
#include <optional>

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

std::string fileName(const Path& url) {
    return url.filename().string();
}

// The most a smaller PDF's photos keep of JPEG quality: about what screen-sized documents use, where
// a photo's detail beyond it costs far more bytes than a reader at 150 pixels per inch can see.
constexpr double screenQuality = 0.7;

// The picture's pixels as libvips reads them: a stored JPEG decoded straight at the largest
// power-of-two fraction of its size that isn't below the size wanted, else its samples; none when
// they don't match what the file says of them.
Platform::GObjectRef<VipsImage> pixels(const PDFStructure::Picture& picture) {
    if (!picture.isJPEG)
        return Platform::GObjectRef<VipsImage>(vips_image_new_from_memory(
            picture.samples, picture.size, picture.width, picture.height, picture.bands, VIPS_FORMAT_UCHAR));
    void* bytes = const_cast<unsigned char*>(picture.samples);
    VipsImage* header = nullptr;
    if (vips_jpegload_buffer(bytes, picture.size, &header, nullptr) != 0)
        return Platform::GObjectRef<VipsImage>(nullptr);
    const Platform::GObjectRef<VipsImage> full(header);
    if (vips_image_get_width(header) != picture.width || vips_image_get_height(header) != picture.height ||
        vips_image_get_bands(header) != picture.bands || vips_image_get_format(header) != VIPS_FORMAT_UCHAR)
        return Platform::GObjectRef<VipsImage>(nullptr);
    int shrink = 1;
    while (shrink < 8 && picture.scale * 2 * shrink <= 1)
        shrink *= 2;
    VipsImage* loaded = nullptr;
    if (vips_jpegload_buffer(bytes, picture.size, &loaded, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL,
                             nullptr) != 0)
        return Platform::GObjectRef<VipsImage>(nullptr);
    return Platform::GObjectRef<VipsImage>(loaded);
}

// The photo drawn at its scale as a JPEG at the quality; none when libvips can't make one.
std::optional<PDFStructure::JPEG> jpegPicture(const PDFStructure::Picture& picture, double quality) {
    Platform::ensureVips();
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
        [quality](const PDFStructure::Picture& picture) { return jpegPicture(picture, quality); },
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
