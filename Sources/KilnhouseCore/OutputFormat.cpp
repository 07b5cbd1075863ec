/*
 * Answers questions about output formats from one compile-time table, generated from the
 * CALYXA_OUTPUT_FORMATS list and indexed by the format's own number. Names, titles, extensions and
 * categories are plain lookups in it, while conversion from a raw name searches it. Availability
 * is worked out at each call from the installed tools and the image service, and the list of
 * available formats is the full list filtered by that test.
 */
#include "KilnhouseCore/OutputFormat.h"

#include <utility>

#include "KilnhouseCore/ConverterServices.h"
#include "KilnhouseCore/IWorkBridge.h"
#include "KilnhouseCore/MediaTools.h"
#include "KilnhouseCore/OfficeEngine.h"
#include "KilnhouseCore/SourceInfo.h"

namespace KilnhouseCore {
namespace {

using Category = OutputFormat::Category;

struct Entry {
    std::string_view rawValue;
    std::string_view title;
    std::string_view fileExtension;
    Category category;
    std::string_view explanation;
};

// A row's position must equal the numeric value of its Case: entry() indexes by it and
// fromRawValue casts the position back. The raw value is the enumerator's name turned into text by
// #name, so renaming an enumerator also changes the string that fromRawValue accepts.
constexpr Entry catalog[] = {
#define CALYXA_FORMAT_ENTRY(name, title, ext, category, explanation) \
    {#name, title, ext, Category::category, explanation},
    CALYXA_OUTPUT_FORMATS(CALYXA_FORMAT_ENTRY)
#undef CALYXA_FORMAT_ENTRY
};
// Catches a count that no longer matches the list; it can't notice rows in the wrong order.
static_assert(std::size(catalog) == OutputFormat::count);

const Entry& entry(OutputFormat format) { return catalog[format.index()]; }

} // namespace

std::string_view OutputFormat::CategoryInfo::title(Category category) {
    switch (category) {
    case Category::image:
        return "Images";
    case Category::document:
        return "Documents & Text";
    case Category::audio:
        return "Audio";
    case Category::video:
        return "Video";
    case Category::data:
        return "Data";
    case Category::subtitle:
        return "Subtitles";
    case Category::model:
        return "3D Models";
    case Category::archive:
        return "Archives";
    case Category::font:
        return "Fonts";
    case Category::code:
        return "Code & Encodings";
    }
    // Reached only by a value outside the listed categories. With no default in the switch,
    // compilers can warn when a new category has no title.
    return "";
}

// Indexed by the enumerator's value, so the names must stand in the order in which Category
// declares them.
std::string_view OutputFormat::CategoryInfo::rawValue(Category category) {
    static constexpr std::string_view names[] = {"image", "document", "audio",   "video", "data",
                                                 "subtitle", "model",  "archive", "font",  "code"};
    return names[static_cast<std::size_t>(category)];
}

const std::array<OutputFormat::Category, 10>& OutputFormat::CategoryInfo::allCases() {
    static constexpr std::array<Category, 10> cases = {Category::image, Category::document, Category::audio,
                                                       Category::video, Category::data,     Category::subtitle,
                                                       Category::model, Category::archive,  Category::font,
                                                       Category::code};
    return cases;
}

std::string_view OutputFormat::rawValue() const { return entry(*this).rawValue; }

// A linear search with an exact, case-sensitive comparison; an unknown name gives none instead of
// a fallback format, unlike at().
std::optional<OutputFormat> OutputFormat::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < count; ++i)
        if (catalog[i].rawValue == raw)
            return OutputFormat(static_cast<Case>(i));
    return std::nullopt;
}

std::string_view OutputFormat::title() const { return entry(*this).title; }
std::string_view OutputFormat::fileExtension() const { return entry(*this).fileExtension; }
OutputFormat::Category OutputFormat::category() const { return entry(*this).category; }
std::string_view OutputFormat::detail() const { return entry(*this).explanation; }

// The uniform type identifier, given only for the formats listed here. isAvailable takes it as the
// key for asking the image service, so adding a case here also makes that format depend on the
// service's answer, unless an earlier case decides.
std::optional<std::string_view> OutputFormat::typeIdentifier() const {
    switch (value_) {
    case jpeg:
        return "public.jpeg";
    case png:
        return "public.png";
    case heic:
        return "public.heic";
    case tiff:
        return "public.tiff";
    case bmp:
        return "com.microsoft.bmp";
    case gif:
        return "com.compuserve.gif";
    case pdf:
        return "com.adobe.pdf";
    case avif:
        return "public.avif";
    case jpeg2000:
        return "public.jpeg-2000";
    case ico:
        return "com.microsoft.ico";
    case icns:
        return "com.apple.icns";
    case tga:
        return "com.truevision.tga-image";
    case exr:
        return "com.ilm.openexr-image";
    case psd:
        return "com.adobe.photoshop-image";
    default:
        return std::nullopt;
    }
}

bool OutputFormat::flattensTransparency() const { return value_ == jpeg || value_ == heic || value_ == bmp; }

// The order matters: formats with a requirement of their own are settled in the switch, then audio
// and video by category, then those with a type identifier by the image service. What is left
// counts as available.
bool OutputFormat::isAvailable() const {
    switch (value_) {
    case apng:
    case frames:
    case webp:
        return MediaTools::ffmpeg().has_value();
    case pagesDoc:
        return IWorkBridge::installed(IWorkBridge::App::pages);
    case numbersDoc:
        return IWorkBridge::installed(IWorkBridge::App::numbers);
    case keynoteDoc:
        return IWorkBridge::installed(IWorkBridge::App::keynote);
    case xls:
    case ods:
    case ppt:
    case odp:
    case odg:
        return OfficeEngine::isAvailable();
    // Settled here because PDF has a type identifier and would otherwise depend on the image
    // service listing it as writable.
    case pdf:
        return true;
    // Either program is enough, and the office engine is asked first.
    case pptx:
        return OfficeEngine::isAvailable() || IWorkBridge::installed(IWorkBridge::App::keynote);
    default:
        break;
    }
    if (category() == Category::audio || category() == Category::video)
        return MediaTools::ffmpeg().has_value();
    if (auto identifier = typeIdentifier())
        return Services::image().writableTypeIdentifiers().contains(std::string(*identifier));
    return true;
}

// Turns a number into a format without trusting its range: -1 and count both give original, while
// 0 gives the first case.
OutputFormat OutputFormat::at(std::int64_t position) {
    if (position < 0 || position >= static_cast<std::int64_t>(count))
        return original;
    return static_cast<Case>(position);
}

namespace {
// Expands the indices 0 to count - 1 into one format each, so the full list is built at compile
// time and follows the enumeration by itself.
template <std::size_t... I>
constexpr std::array<OutputFormat, sizeof...(I)> everyCase(std::index_sequence<I...>) {
    return {OutputFormat(static_cast<OutputFormat::Case>(I))...};
}
} // namespace

const std::array<OutputFormat, OutputFormat::count>& OutputFormat::allCases() {
    static constexpr std::array<OutputFormat, count> cases = everyCase(std::make_index_sequence<count>{});
    return cases;
}

// Tested afresh on each call and not cached here, in the order of allCases().
std::vector<OutputFormat> OutputFormat::available() {
    std::vector<OutputFormat> result;
    for (OutputFormat format : allCases())
        if (format.isAvailable())
            result.push_back(format);
    return result;
}

// The family is accepted but makes no difference: each one gets the catalog's explanation.
std::string OutputFormat::detail(std::optional<FileFamily>) const { return std::string(detail()); }

} // namespace KilnhouseCore
