#include "KilnhouseCore/Office/PDFTools.h"

// qpdf's own smart pointers give way to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

// qpdf 11.3's JSON.hh holds a vector of its own incomplete class, which clang refuses in C++20
// (libstdc++'s constexpr vector destructor); the clang (fuzz) build leaves qpdf's parts out.
#if !defined(__clang__)
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#endif
#include <vips/vips.h>

#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFDocuments.h"
#include "Platform/GObjectRef.h"
#include "Platform/NaturalOrder.h"
#include "Platform/Vips.h"

namespace KilnhouseCore::PDFTools {
namespace {

namespace fs = std::filesystem;

std::string fileName(const Path& url) {
    return url.filename().string();
}

void checkCancelled(const ConversionContext& context) {
    if (context.job && context.job->isCancelled())
        throw BakeError::cancelled();
}

#if !defined(__clang__)
std::unique_ptr<QPDF> openOrRefuse(const SourceInfo& source) {
    std::unique_ptr<QPDF> pdf = PDFDocuments::openStructure(source.url);
    if (!pdf)
        throw BakeError::document("Could not open " + fileName(source.url) + ".");
    return pdf;
}

// Photos larger than this many samples are left as they are rather than decoded.
constexpr std::int64_t maxImageSamples = 300000000;

// An 8-bit grey or RGB photo, drawn at most at `scale` of its pixels, as a JPEG at the quality;
// none when the image isn't one we can re-encode faithfully or the JPEG wouldn't be smaller.
std::optional<std::string> smallerImage(QPDFObjectHandle image, double scale, double quality) {
    QPDFObjectHandle dict = image.getDict();
    if (!dict.getKey("/BitsPerComponent").isInteger() || dict.getKey("/BitsPerComponent").getIntValue() != 8)
        return std::nullopt;
    if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue())
        return std::nullopt;
    if (dict.hasKey("/Decode") || dict.hasKey("/SMaskInData") || dict.hasKey("/Mask"))
        return std::nullopt;
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    const int bands = space.isNameAndEquals("/DeviceRGB") ? 3 : space.isNameAndEquals("/DeviceGray") ? 1 : 0;
    if (bands == 0 || !dict.getKey("/Width").isInteger() || !dict.getKey("/Height").isInteger())
        return std::nullopt;
    const long long width = dict.getKey("/Width").getIntValue();
    const long long height = dict.getKey("/Height").getIntValue();
    if (width < 1 || height < 1 || width * height * bands > maxImageSamples)
        return std::nullopt;
    const bool isJPEG = dict.getKey("/Filter").isNameAndEquals("/DCTDecode");
    if (isJPEG && scale >= 1)
        return std::nullopt; // already a JPEG at a fitting size
    std::shared_ptr<Buffer> pixels;
    try {
        pixels = image.getStreamData(qpdf_dl_all);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!pixels || pixels->getSize() != static_cast<std::size_t>(width * height * bands))
        return std::nullopt;

    Platform::ensureVips();
    Platform::GObjectRef<VipsImage> in(vips_image_new_from_memory(pixels->getBuffer(), pixels->getSize(),
                                                                  static_cast<int>(width), static_cast<int>(height),
                                                                  bands, VIPS_FORMAT_UCHAR));
    if (!in)
        return std::nullopt;
    VipsImage* resized = nullptr;
    if (scale < 1) {
        if (vips_resize(in.get(), &resized, scale, nullptr) != 0)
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
    std::string bytes(static_cast<const char*>(jpeg), length);
    g_free(jpeg);
    const std::size_t before = image.getRawStreamData()->getSize();
    if (bytes.size() >= before)
        return std::nullopt;
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(vips_image_get_width(out.get())));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(vips_image_get_height(out.get())));
    return bytes;
}
#endif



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

#if !defined(__clang__)
void compress(const SourceInfo& source, const Path& output, const ConversionContext& context) {
    const std::unique_ptr<QPDF> pdf = openOrRefuse(source);
    try {
        std::unordered_set<std::string> done;
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*pdf).getAllPages()) {
            checkCancelled(context);
            const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
            const double pageWidth = std::abs(box.urx - box.llx);
            const double pageHeight = std::abs(box.ury - box.lly);
            for (auto& [key, image] : page.getImages()) {
                if (!done.insert(image.getObjGen().unparse()).second)
                    continue;
                const double width = image.getDict().getKey("/Width").isInteger()
                                         ? static_cast<double>(image.getDict().getKey("/Width").getIntValue()) : 0;
                const double height = image.getDict().getKey("/Height").isInteger()
                                          ? static_cast<double>(image.getDict().getKey("/Height").getIntValue()) : 0;
                // More than twice the page's size in points is more detail than a screen shows.
                double scale = 1;
                if (pageWidth >= 1 && pageHeight >= 1 && width > 0 && height > 0 &&
                    (width > 2 * pageWidth || height > 2 * pageHeight))
                    scale = std::min(2 * pageWidth / width, 2 * pageHeight / height);
                if (std::optional<std::string> jpeg = smallerImage(image, scale, context.options.jpegQuality)) {
                    image.getDict().removeKey("/DecodeParms");
                    image.replaceStreamData(*jpeg, QPDFObjectHandle::newName("/DCTDecode"),
                                            QPDFObjectHandle::newNull());
                }
            }
        }
        QPDFWriter writer(*pdf, output.c_str());
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.setCompressStreams(true);
        writer.setRecompressFlate(true);
        writer.setDecodeLevel(qpdf_dl_generalized);
        writer.write();
    } catch (const BakeError&) {
        throw;
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove(output, ignored);
        throw BakeError::document("Couldn't save the smaller PDF.");
    }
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
    const std::unique_ptr<QPDF> pdf = openOrRefuse(source);
    const std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(*pdf).getAllPages();
    const std::size_t pairs = std::min(pages.size(), outputs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        checkCancelled(context);
        const std::int64_t n = pages[i];
        if (n < 1 || n > static_cast<std::int64_t>(all.size()))
            continue;
        try {
            QPDF single;
            single.emptyPDF();
            QPDFPageDocumentHelper(single).addPage(all[static_cast<std::size_t>(n - 1)], false);
            QPDFWriter writer(single, outputs[i].c_str());
            writer.setObjectStreamMode(qpdf_o_preserve);
            writer.write();
        } catch (const std::exception&) {
            throw BakeError::document("Page " + std::to_string(n) + " couldn't be saved.");
        }
        PDFConverter::reportProgress(context, static_cast<double>(i + 1) / static_cast<double>(pairs));
    }
}
#else
void compress(const SourceInfo&, const Path&, const ConversionContext&) {
    throw BakeError::document("Couldn't save the smaller PDF.");
}
void split(const SourceInfo& source, std::span<const std::int64_t>, std::span<const Path>, const ConversionContext&) {
    throw BakeError::document("Could not open " + fileName(source.url) + ".");
}
#endif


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
