#include "KilnhouseCore/Images/CreativeConverters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <vips/vips.h>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ICOFormat.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Office/ZipMembers.h"
#include "Platform/Base64.h"
#include "Platform/NewFile.h"
#include "Platform/Vips.h"
#include "Platform/XMLEvents.h"

namespace fs = std::filesystem;
using Platform::Bitmap;

namespace KilnhouseCore::CreativeConverters {

namespace {

constexpr std::size_t layerListCap = 16u << 20;
constexpr std::size_t memberCap = 256u << 20;
constexpr std::string_view pngSignature = "\x89PNG\r\n\x1a\n";

std::string nameOf(const fs::path& url) {
    return url.filename().string();
}

[[noreturn]] void fail(std::string sentence) {
    throw BakeError::image(std::move(sentence));
}

Bitmap vipsStep(const Bitmap& in, const std::function<int(VipsImage*, VipsImage**)>& operation,
                const std::string& sentence) {
    VipsImage* out = nullptr;
    if (!in || operation(in.image(), &out) != 0) {
        vips_error_clear();
        fail(sentence);
    }
    return Bitmap(out);
}

Bitmap asRGBA(const Bitmap& image) {
    if (image.bands() == 4 && image.bits() == 8)
        return image;
    return Bitmap::fromRGBA(image.width(), image.height(), image.rgba());
}

void writePNG(const Bitmap& image, const fs::path& file) {
    ImageConverter::write(image, "public.png", file, 1.0);
}

struct IconFile {
    int points;
    int scale;
};

// Five point sizes at scales 1 and 2; 64 is not among them.
constexpr std::array<IconFile, 10> desktopIcons{{{16, 1}, {16, 2}, {32, 1}, {32, 2}, {128, 1},
                                                 {128, 2}, {256, 1}, {256, 2}, {512, 1}, {512, 2}}};

DataValue::Member member(std::string_view key, std::string_view value) {
    return {DataValue::Key(key), DataValue::string(value)};
}

bool startsWithPNG(std::string_view bytes) {
    return bytes.substr(0, pngSignature.size()) == pngSignature;
}

// The layer's name made safe for one file name: "/" and control bytes (a NUL would cut the name short)
// become "-".
std::string safeName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20)
            c = '-';
    return out;
}

std::string numbered(std::size_t number, std::string_view name) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02zu ", number);
    return prefix + safeName(name);
}

} // namespace

Bitmap square(const Bitmap& image, int side) {
    Platform::ensureVips();
    const std::string sentence = "Could not draw the icon.";
    if (!image || side < 1)
        fail(sentence);
    const Bitmap fitted = ImageConverter::scaled(asRGBA(image), side);
    const int left = (side - fitted.width()) / 2;
    const int top = (side - fitted.height()) / 2;
    return vipsStep(
        fitted,
        [left, top, side](VipsImage* in, VipsImage** out) {
            std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> clear(
                vips_array_double_newv(4, 0.0, 0.0, 0.0, 0.0),
                [](VipsArrayDouble* array) { vips_area_unref(VIPS_AREA(array)); });
            return vips_embed(in, out, left, top, side, side, "extend", VIPS_EXTEND_BACKGROUND, "background",
                              clear.get(), nullptr);
        },
        sentence);
}

void appIconSet(const SourceInfo& source, const fs::path& output, const ConversionContext& context) {
    const Bitmap picture = asRGBA(ImageConverter::decode(source, 2048, 0, context.job));
    const fs::path root = context.scratch("icons");
    const fs::path folder = root / "AppIcon.appiconset";
    fs::create_directories(folder);

    DataValue::Array images;
    for (const IconFile& icon : desktopIcons) {
        const std::string points = std::to_string(icon.points);
        const std::string file =
            "icon_" + points + "x" + points + (icon.scale == 2 ? "@2x" : "") + ".png";
        writePNG(square(picture, icon.points * icon.scale), folder / file);
        // Members in alphabetical order: the catalogue is written with sorted keys.
        images.push_back(DataValue::object({member("filename", file), member("idiom", "mac"),
                                            member("scale", std::to_string(icon.scale) + "x"),
                                            member("size", points + "x" + points)}));
    }
    writePNG(square(picture, 1024), folder / "icon_ios_1024.png");
    images.push_back(DataValue::object({member("filename", "icon_ios_1024.png"), member("idiom", "universal"),
                                        member("platform", "ios"), member("size", "1024x1024")}));

    const DataValue info = DataValue::object(
        {member("author", "xcode"), DataValue::Member(DataValue::Key("version"), DataValue::number("1"))});
    const DataValue catalogue = DataValue::object({DataValue::Member(DataValue::Key("images"),
                                                                     DataValue::array(std::move(images))),
                                                   DataValue::Member(DataValue::Key("info"), info)});
    Platform::writeNewFile(folder / "Contents.json", JSONText::write(catalogue) + "\n");
    BakeEngine::makeArchive(root, output, context.job.get());
}

void faviconPack(const SourceInfo& source, const fs::path& output, const ConversionContext& context) {
    const Bitmap picture = asRGBA(ImageConverter::decode(source, 1024, 0, context.job));
    const fs::path root = context.scratch("favicons");
    const fs::path folder = root / "favicon";
    fs::create_directories(folder);

    const std::array<Bitmap, 3> icons{square(picture, 16), square(picture, 32), square(picture, 48)};
    try {
        const std::vector<std::uint8_t> ico = ICOFormat::write(icons);
        Platform::writeNewFile(folder / "favicon.ico",
                               std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()));
    } catch (const std::exception&) {
        fail("Could not create favicon.ico.");
    }
    static constexpr std::array<std::pair<std::string_view, int>, 5> pngs{{{"favicon-16x16.png", 16},
                                                                           {"favicon-32x32.png", 32},
                                                                           {"apple-touch-icon.png", 180},
                                                                           {"android-chrome-192x192.png", 192},
                                                                           {"android-chrome-512x512.png", 512}}};
    for (const auto& [file, side] : pngs)
        writePNG(square(picture, side), folder / file);

    const std::string manifest =
        "{\n"
        "  \"name\": " +
        JSONText::quote(BakeEngine::baseStem(source.url)) +
        ",\n"
        "  \"icons\": [\n"
        "    { \"src\": \"/android-chrome-192x192.png\", \"sizes\": \"192x192\", \"type\": \"image/png\" },\n"
        "    { \"src\": \"/android-chrome-512x512.png\", \"sizes\": \"512x512\", \"type\": \"image/png\" }\n"
        "  ],\n"
        "  \"display\": \"standalone\"\n"
        "}\n";
    Platform::writeNewFile(folder / "site.webmanifest", manifest);
    Platform::writeNewFile(folder / "add-to-head.html",
                           "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"any\">\n"
                           "<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"/favicon-32x32.png\">\n"
                           "<link rel=\"icon\" type=\"image/png\" sizes=\"16x16\" href=\"/favicon-16x16.png\">\n"
                           "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">\n"
                           "<link rel=\"manifest\" href=\"/site.webmanifest\">\n");
    BakeEngine::makeArchive(root, output, context.job.get());
}

void svgWrapping(const SourceInfo& source, const fs::path& output, const ConversionContext& context) {
    const Bitmap picture = ImageConverter::decode(source, context.options.maxPixelSize, 0, context.job);
    const fs::path scratch = context.scratch("embed.png");
    writePNG(picture, scratch);
    const std::optional<std::string> png = [&scratch]() -> std::optional<std::string> {
        std::FILE* file = std::fopen(scratch.c_str(), "rb");
        if (!file)
            return std::nullopt;
        std::string bytes;
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, got);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        return failed ? std::nullopt : std::optional(std::move(bytes));
    }();
    if (!png)
        fail("Could not finish " + nameOf(scratch) + ".");

    const std::string w = std::to_string(picture.width());
    const std::string h = std::to_string(picture.height());
    const std::string data = Platform::base64(*png);
    std::string text;
    text.reserve(data.size() + 256);
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
            " " + h + "\">\n";
    text += "  <image width=\"" + w + "\" height=\"" + h + "\" href=\"data:image/png;base64,";
    text += data;
    text += "\"/>\n</svg>\n";
    Platform::writeNewFile(output, text);
}

void openRasterLayers(const fs::path& url, const fs::path& output, const ConversionContext& context) {
    const std::string name = nameOf(url);
    const std::optional<std::string> stack = ZipMembers::read(url, "stack.xml", layerListCap);
    if (!stack || stack->empty())
        fail(name + " has no layer list.");

    struct Layer {
        std::string name;
        std::string source;
    };
    std::vector<Layer> layers;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&layers](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        if (element != "layer")
            return;
        const auto src = Platform::XMLEvents::attribute(attributes, "src");
        if (!src)
            return;
        const auto title = Platform::XMLEvents::attribute(attributes, "name");
        layers.push_back({std::string(title.value_or(*src)), std::string(*src)});
    };
    // A broken list still gives the layers read before the fault.
    Platform::XMLEvents::parse(*stack, handlers, layerListCap);

    const fs::path folder = context.scratch("layers");
    fs::create_directories(folder);
    std::unordered_set<std::string> used;
    bool wrote = false;
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const Layer& layer = layers[index];
        if (layer.source.find("..") != std::string::npos)
            continue;
        // The member named exactly by `src`: never a pattern, so a hostile list can't pick other members.
        const std::optional<std::string> bytes = ZipMembers::read(url, layer.source, memberCap);
        if (!bytes || !startsWithPNG(*bytes))
            continue;
        const std::string file = BakeEngine::uniqueName(numbered(index + 1, layer.name), "png", used);
        Platform::writeNewFile(folder / file, *bytes);
        wrote = true;
    }
    if (!wrote)
        fail(name + " has no readable layers.");
    BakeEngine::makeArchive(folder, output, context.job.get());
}

fs::path embeddedPicture(const fs::path& url, const fs::path& folder) {
    static constexpr std::array<std::string_view, 5> previews{
        "mergedimage.png", "previews/preview.png", "QuickLook/Thumbnail.png", "Thumbnail.png", "preview.png"};
    const std::string refusal = nameOf(url) + " has no picture Calyxa can read.";
    const auto names = ZipMembers::walk(url, [](std::string_view) { return std::size_t{0}; },
                                        [](std::string_view, std::optional<std::string>) {});
    if (!names)
        fail(refusal);
    const auto chosen = std::find_if(previews.begin(), previews.end(), [&names](std::string_view preview) {
        return std::find(names->begin(), names->end(), preview) != names->end();
    });
    if (chosen == previews.end())
        fail(refusal);
    // Only the first preview present is tried: a later one may be stale.
    const std::optional<std::string> bytes = ZipMembers::read(url, *chosen, memberCap);
    if (!bytes || bytes->empty())
        fail(refusal);
    fs::create_directories(folder);
    const fs::path file = folder / (BakeEngine::baseStem(url) + ".png");
    Platform::writeNewFile(file, *bytes);
    return file;
}

} // namespace KilnhouseCore::CreativeConverters
