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

// The photo drawn at its scale as a JPEG at the quality; none when libvips can't make one.
std::optional<PDFStructure::JPEG> jpegPicture(const PDFStructure::Picture& picture, double quality) {
    Platform::ensureVips();
    Platform::GObjectRef<VipsImage> in(vips_image_new_from_memory(picture.samples, picture.size, picture.width,
                                                                  picture.height, picture.bands, VIPS_FORMAT_UCHAR));
    if (!in)
        return std::nullopt;
    VipsImage* resized = nullptr;
    if (picture.scale < 1) {
        if (vips_resize(in.get(), &resized, picture.scale, nullptr) != 0)
            return std::nullopt;
    } else {
        resized = in.get();
        g_object_ref(resized);
    }
    const Platform::GObjectRef<VipsImage> out(resized);
    void* jpeg = nullptr;
    size_t length = 0;
    const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 10, 100);
    if (vips_jpegsave_buffer(out.get(), &jpeg, &length, "Q", q, "strip", TRUE, nullptr) != 0)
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
    const double quality = context.options.jpegQuality;
    PDFStructure::rewriteSmaller(
        source.url, output, [quality](const PDFStructure::Picture& picture) { return jpegPicture(picture, quality); },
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
