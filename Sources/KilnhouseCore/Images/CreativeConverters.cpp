/*
 * Makes finished outputs from pictures, code and layered art files: zipped icon sets, an SVG
 * around a PNG, a drawn picture of source text, and the layers or preview stored inside a
 * zip-based document. The picture functions decode their source once; the icon sets then pass that
 * bitmap through square for each size, and writePNG does the encoding. Functions that deliver an
 * archive first fill a scratch folder and call makeArchive last, so whatever belongs in the
 * archive has to be written before that call. Refusals are thrown as BakeError::image with a
 * sentence naming the step or the document.
 */
#include "KilnhouseCore/Images/CreativeConverters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <cairo.h>
#include <vips/vips.h>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/SyntaxHighlighter.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ICOFormat.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Images/PSDLayers.h"
#include "Platform/Base64.h"
#include "Platform/NewFile.h"
#include "Platform/Paths.h"
#include "Platform/StyledText.h"
#include "Platform/Vips.h"
#include "Platform/XMLEvents.h"

namespace fs = std::filesystem;
using Platform::Bitmap;

namespace KilnhouseCore::CreativeConverters {

namespace {

// Serves twice for stack.xml: as the limit for reading it from the archive and as the parser's
// limit.
constexpr std::size_t layerListCap = 16u << 20;
// Applies to each member read, not to the sum of an archive's layers.
constexpr std::size_t memberCap = 256u << 20;
// The literal holds no zero byte, so the view covers all eight bytes of the signature.
constexpr std::string_view pngSignature = "\x89PNG\r\n\x1a\n";

std::string nameOf(const fs::path& path) {
    return path.filename().string();
}

// Runs one libvips operation and gives the image it returns to a Bitmap. The libvips error buffer
// collects text across calls, so it is cleared on failure before the caller's sentence is thrown.
Bitmap vipsStep(const Bitmap& in, const std::function<int(VipsImage*, VipsImage**)>& operation,
                const std::string& sentence) {
    VipsImage* out = nullptr;
    if (!in || operation(in.image(), &out) != 0) {
        vips_error_clear();
        throw BakeError::image(sentence);
    }
    return Bitmap(out);
}

// Gives the later steps four 8-bit bands to rely on, without a copy of the pixels when the image
// already has them.
Bitmap asRGBA(const Bitmap& image) {
    if (image.bands() == 4 && image.bits() == 8)
        return image;
    return Bitmap::fromRGBA(image.width(), image.height(), image.rgba());
}

void writePNG(const Bitmap& image, const fs::path& file) {
    ImageConverter::write(image, "public.png", file, 1.0);
}

// The side in pixels is points times scale, so 16 at scale 2 and 32 at scale 1 are separate files
// of the same 32 pixels.
struct IconFile {
    int points;
    int scale;
};

// Five point sizes at scales 1 and 2; 64 is not among them.
constexpr std::array<IconFile, 10> desktopIcons{
    {{16, 1}, {16, 2}, {32, 1}, {32, 2}, {128, 1}, {128, 2}, {256, 1}, {256, 2}, {512, 1}, {512, 2}}};

// Makes string values only; a number has to be built as a DataValue::Member by hand, as appIconSet
// does for the version.
DataValue::Member member(std::string_view key, std::string_view value) {
    return {DataValue::Key(key), DataValue::string(value)};
}

// substr shortens itself to the input, so fewer than eight bytes compare unequal instead of being
// read past their end.
bool startsWithPNG(std::string_view bytes) {
    return bytes.substr(0, pngSignature.size()) == pngSignature;
}

// The code picture's layout in points; the PNG has twice as many pixels.
constexpr std::size_t codeLines = 300;
constexpr double codeFontSize = 13;
// With the 64 points of side margins the picture is at most 1264 points, or 2528 pixels, wide.
constexpr double codeBoxWidth = 1200;
// Cairo surfaces end at 32767 pixels a side: at twice the scale, 16000 points of text plus the frame fit.
constexpr double codeBoxHeight = 16000;
// Text far beyond what the box can show is never shaped: the box holds about 160,000 monospaced
// characters. Pango places a paragraph's glyphs in 32-bit units before wrapping it, which overflows
// past about two million points, so one line keeps at most 60,000 characters (a few thousand points
// of wrapped text; at two ems a character, still far from the overflow).
constexpr std::size_t codeBytes = 256u << 10;
constexpr std::size_t lineCharacters = 60000;

// Each line cut to lineCharacters code points.
std::string shortLines(const std::string& text) {
    // Works byte by byte on UTF-8. A continuation byte leaves the count alone, so it shares the
    // fate of its lead byte and a character is kept or dropped whole. The newline resets the count
    // before the test and is therefore kept even after a line that was cut.
    std::string out;
    out.reserve(std::min(text.size(), codeBytes));
    std::size_t characters = 0;
    for (const char c : text) {
        if (c == '\n')
            characters = 0;
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
        if (characters <= lineCharacters)
            out += c;
    }
    return out;
}

// Cuts in three steps: lines, then characters in each line, then bytes. Long lines are shortened
// before the byte limit applies, so one huge line can't use up the room of the lines after it.
std::string codeText(std::string text) {
    std::size_t lines = 0;
    // Here at is the start of the line with index lines. Allowing at to equal the size makes the
    // empty line after a final newline count as well.
    for (std::size_t at = 0; at <= text.size(); ++lines) {
        const std::size_t feed = text.find('\n', at);
        if (lines == codeLines) {
            // Three hundred newlines have been passed, so at is at least 300 and at - 1 is the
            // newline that ended the last line kept. The ellipsis then stands on a line of its
            // own.
            text.resize(at - 1);
            text += "\n\u2026";
            break;
        }
        if (feed == std::string::npos)
            break;
        at = feed + 1;
    }
    text = shortLines(text);
    if (text.size() > codeBytes) {
        std::size_t cut = codeBytes;
        // Moves back to the first byte of a character so that the cut can't split one: if
        // text[cut] is the third byte of a character, cut drops by two.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

// Deleters for unique_ptr, so that the cairo objects are released when drawing throws as well.
struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoFree {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};

} // namespace

// Places the scaled picture in the middle of a transparent square of the given side. The input
// goes through asRGBA first because the background below has four values, one for each band.
Bitmap square(const Bitmap& image, int side) {
    Platform::ensureVips();
    const std::string sentence = "Could not draw the icon.";
    if (!image || side < 1)
        throw BakeError::image(sentence);
    const Bitmap fitted = ImageConverter::scaled(asRGBA(image), side);
    // Integer division puts an odd leftover pixel at the right or bottom: a fitted 16 by 9 picture
    // in a side of 16 gets 3 rows above and 4 below.
    const int left = (side - fitted.width()) / 2;
    const int top = (side - fitted.height()) / 2;
    return vipsStep(
        fitted,
        [left, top, side](VipsImage* in, VipsImage** out) {
            // The function takes variable arguments and reads doubles, so the zeros must be
            // written as 0.0. The array is released when the lambda returns, on failure too.
            std::unique_ptr<VipsArrayDouble, void (*)(VipsArrayDouble*)> clear(
                vips_array_double_newv(4, 0.0, 0.0, 0.0, 0.0),
                [](VipsArrayDouble* array) { vips_area_unref(VIPS_AREA(array)); });
            return vips_embed(in, out, left, top, side, side, "extend", VIPS_EXTEND_BACKGROUND, "background",
                              clear.get(), nullptr);
        },
        sentence);
}

// Draws each icon from one decoded picture and records it in images at the same time, so
// Contents.json names just the files that were written. The decode size of 2048 is twice the
// largest icon, 1024 pixels.
void appIconSet(const SourceInfo& source, const fs::path& output, const ConversionContext& context) {
    const Bitmap picture = asRGBA(ImageConverter::decode(source, 2048, 0, context.job));
    const fs::path root = context.scratch("icons");
    const fs::path folder = root / "AppIcon.appiconset";
    fs::create_directories(folder);

    DataValue::Array images;
    for (const IconFile& icon : desktopIcons) {
        const std::string points = std::to_string(icon.points);
        const std::string file = "icon_" + points + "x" + points + (icon.scale == 2 ? "@2x" : "") + ".png";
        writePNG(square(picture, icon.points * icon.scale), folder / file);
        // Members in alphabetical order: the catalogue is written with sorted keys.
        images.push_back(DataValue::object({member("filename", file), member("idiom", "mac"),
                                            member("scale", std::to_string(icon.scale) + "x"),
                                            member("size", points + "x" + points)}));
    }
    // Kept out of desktopIcons because its entry has a platform and no scale.
    writePNG(square(picture, 1024), folder / "icon_ios_1024.png");
    images.push_back(DataValue::object({member("filename", "icon_ios_1024.png"), member("idiom", "universal"),
                                        member("platform", "ios"), member("size", "1024x1024")}));

    const DataValue info = DataValue::object(
        {member("author", "xcode"), DataValue::Member(DataValue::Key("version"), DataValue::number("1"))});
    const DataValue catalogue =
        DataValue::object({DataValue::Member(DataValue::Key("images"), DataValue::array(std::move(images))),
                           DataValue::Member(DataValue::Key("info"), info)});
    Platform::writeNewFile(folder / "Contents.json", JSONText::write(catalogue) + "\n");
    // Archives root, the parent, so that the AppIcon.appiconset folder lies inside what is packed.
    BakeEngine::makeArchive(root, output, context.job.get());
}

// Decodes once at 1024, twice the largest icon here, and draws each size from that picture. The
// file names are repeated in the manifest and the HTML below, so a renamed file has to change in
// those places too.
void faviconPack(const SourceInfo& source, const fs::path& output, const ConversionContext& context) {
    const Bitmap picture = asRGBA(ImageConverter::decode(source, 1024, 0, context.job));
    const fs::path root = context.scratch("favicons");
    const fs::path folder = root / "favicon";
    fs::create_directories(folder);

    // Drawn outside the try block, so a failure in square keeps its own sentence and doesn't
    // become the one about favicon.ico.
    const std::array<Bitmap, 3> icons{square(picture, 16), square(picture, 32), square(picture, 48)};
    try {
        const std::vector<std::uint8_t> ico = ICOFormat::write(icons);
        Platform::writeNewFile(folder / "favicon.ico",
                               std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()));
    } catch (const std::exception&) {
        throw BakeError::image("Could not create favicon.ico.");
    }
    static constexpr std::array<std::pair<std::string_view, int>, 5> pngs{
        {{"favicon-16x16.png", 16},
         {"favicon-32x32.png", 32},
         {"apple-touch-icon.png", 180},
         {"android-chrome-192x192.png", 192},
         {"android-chrome-512x512.png", 512}}};
    for (const auto& [file, side] : pngs)
        writePNG(square(picture, side), folder / file);

    // The name comes from the source file and may hold quotes or backslashes, so JSONText::quote
    // escapes it and supplies the surrounding quotes.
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
    // The links start with a slash, so they work when the files lie at the root of the site.
    Platform::writeNewFile(
        folder / "add-to-head.html",
        "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"any\">\n"
        "<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"/favicon-32x32.png\">\n"
        "<link rel=\"icon\" type=\"image/png\" sizes=\"16x16\" href=\"/favicon-16x16.png\">\n"
        "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">\n"
        "<link rel=\"manifest\" href=\"/site.webmanifest\">\n");
    BakeEngine::makeArchive(root, output, context.job.get());
}

// Embeds the picture as base64 text. The PNG takes a detour through a scratch file because
// writePNG writes to a path, and is then read back whole.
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
        // fread returns 0 both at the end and on an error; ferror tells them apart and has to be
        // asked before the file is closed.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, got);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        return failed ? std::nullopt : std::optional(std::move(bytes));
    }();
    if (!png)
        throw BakeError::image("Could not finish " + nameOf(scratch) + ".");

    const std::string w = std::to_string(picture.width());
    const std::string h = std::to_string(picture.height());
    const std::string data = Platform::base64(*png);
    std::string text;
    // The spare 256 bytes hold the markup around the data, which avoids moving the long base64
    // text as the string grows.
    text.reserve(data.size() + 256);
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The viewBox repeats the pixel size, so one SVG unit is one pixel. Only numbers and base64 go
    // into the markup, so nothing needs escaping.
    text += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
            "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
    text += "  <image width=\"" + w + "\" height=\"" + h + "\" href=\"data:image/png;base64,";
    text += data;
    text += "\"/>\n</svg>\n";
    Platform::writeNewFile(output, text);
}

// Lays out the highlighted text first, since the size of the window-like frame follows from it,
// then draws frame, buttons and text with cairo and converts the pixels for writePNG. Measures are
// in points until the surface is made.
void codePicture(const SourceInfo& source, const fs::path& output, const ConversionContext&) {
    const std::string text = codeText(DocumentConverter::plainText(source.url));
    Platform::StyledText runs = SyntaxHighlighter::highlight(text, Platform::lowercasedExtension(source.url));
    // Colours and other styling stay as the highlighter set them; size and slant are made the same
    // for the entire text.
    for (Platform::TextRun& run : runs) {
        run.pointSize = codeFontSize;
        run.italic = false;
    }
    const Platform::TextLayout layout(runs, codeBoxWidth, codeBoxHeight);
    // Text 150 points wide still gets 400, which with 32 points at each side makes 464 points or
    // 928 pixels.
    const double textWidth = std::clamp(std::ceil(layout.width()), 400.0, codeBoxWidth);
    const double width = textWidth + 64;
    // The 98 points are 66 above the text and 32 below. The tallest picture is 16098 points, or
    // 32196 pixels, within cairo's limit.
    const double height = std::ceil(std::min(layout.height(), codeBoxHeight)) + 98;

    const std::string drawFailure = "Could not draw the code.";
    const std::unique_ptr<cairo_surface_t, SurfaceFree> surface(cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(width * 2), static_cast<int>(height * 2)));
    // On failure cairo returns a surface in an error state, not a null pointer, so the status has
    // to be asked.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw BakeError::image(drawFailure);
    // Declared after the surface, so it is destroyed before it.
    const std::unique_ptr<cairo_t, CairoFree> cairo(cairo_create(surface.get()));
    cairo_t* c = cairo.get();
    cairo_scale(c, 2, 2);
    const double radius = 14;
    // Starts without a current point, so no stray line leads to the first arc. Cairo joins each
    // arc to the previous one with a straight line, which gives the edges. Outside the round
    // corners the new surface stays transparent.
    cairo_new_sub_path(c);
    cairo_arc(c, width - radius, radius, radius, -M_PI / 2, 0);
    cairo_arc(c, width - radius, height - radius, radius, 0, M_PI / 2);
    cairo_arc(c, radius, height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(c, radius, radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(c);
    cairo_set_source_rgb(c, 0.985, 0.985, 0.985);
    cairo_fill(c);
    // Each row is the left edge followed by red, green and blue; the circles are 12 points wide
    // and 20 apart.
    const std::array<std::array<double, 4>, 3> buttons{
        {{18, 1, 0.37, 0.34}, {38, 1, 0.74, 0.18}, {58, 0.16, 0.79, 0.25}}};
    for (const auto& [left, red, green, blue] : buttons) {
        cairo_arc(c, left + 6, 12 + 6, 6, 0, 2 * M_PI);
        cairo_set_source_rgb(c, red, green, blue);
        cairo_fill(c);
    }
    // The text ends 32 points above the bottom edge; anything below the box is cut.
    cairo_rectangle(c, 32, 66, width - 64, height - 98);
    cairo_clip(c);
    layout.draw(c, 32, 66);
    // Cairo may hold back drawing, so the surface is flushed before its bytes are read directly.
    cairo_surface_flush(surface.get());
    // A cairo context keeps its first error, so this one test covers the drawing calls above.
    if (cairo_status(c) != CAIRO_STATUS_SUCCESS)
        throw BakeError::image(drawFailure);

    // ARGB32 is premultiplied, native-endian; the bitmap wants straight RGBA.
    const int w = cairo_image_surface_get_width(surface.get());
    const int h = cairo_image_surface_get_height(surface.get());
    // Rows may be longer than w * 4 bytes, so the source is stepped by stride while rgba is packed
    // tightly.
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t pixel;
            // Copying into an integer respects the native byte order, so the shifts below find
            // alpha at the top on any machine.
            std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
            const unsigned a = pixel >> 24;
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            // Divides by alpha with rounding: a value of 64 at alpha 128 gives (16320 + 64) / 128
            // = 128. Alpha 0 gives 0 and avoids the division.
            const auto straight = [a](unsigned v) {
                return static_cast<std::uint8_t>(a ? (v * 255 + a / 2) / a : 0);
            };
            out[0] = straight((pixel >> 16) & 0xFF);
            out[1] = straight((pixel >> 8) & 0xFF);
            out[2] = straight(pixel & 0xFF);
            out[3] = static_cast<std::uint8_t>(a);
        }
    writePNG(Bitmap::fromRGBA(w, h, rgba), output);
}

// Reads the layer list from stack.xml, then copies the PNG member of each listed layer into a
// folder and archives it. Layers that can't be used are passed over; the call fails only for want
// of a single usable one, or when a step itself throws.
void openRasterLayers(const fs::path& path, const fs::path& output, const ConversionContext& context) {
    const std::string name = nameOf(path);
    const std::optional<std::string> stack = ZipMembers::read(path, "stack.xml", layerListCap);
    if (!stack || stack->empty())
        throw BakeError::image(name + " has no layer list.");

    struct Layer {
        std::string name;
        std::string source;
    };
    std::vector<Layer> layers;
    Platform::XMLEvents::Handlers handlers;
    // Takes layer elements at whatever depth they are reported, so nested layers join one flat
    // list. A layer without src is left out, and one without a name is titled by its src.
    handlers.onStart = [&layers](std::string_view element,
                                 const Platform::XMLEvents::Attributes& attributes) {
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
    // Lives across the loop so that uniqueName can keep layers with the same title apart.
    std::unordered_set<std::string> used;
    bool wrote = false;
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const Layer& layer = layers[index];
        if (layer.source.find("..") != std::string::npos)
            continue;
        // The member named exactly by `src`: never a pattern, so a hostile list can't pick other members.
        const std::optional<std::string> bytes = ZipMembers::read(path, layer.source, memberCap);
        // The bytes are stored as they are, without decoding, so the member has to be a PNG
        // already to suit the png extension.
        if (!bytes || !startsWithPNG(*bytes))
            continue;
        // The number is the layer's place in the list, from 1, so a skipped layer leaves a gap: if
        // the second of three is skipped, the files are numbered 1 and 3.
        const std::string file =
            BakeEngine::uniqueName(PSDLayers::layerStem(index + 1, layer.name, false), "png", used);
        Platform::writeNewFile(folder / file, *bytes);
        wrote = true;
    }
    if (!wrote)
        throw BakeError::image(name + " has no readable layers.");
    BakeEngine::makeArchive(folder, output, context.job.get());
}

// Finds a ready-made preview in a zip-based document, writes it into folder and returns the new
// file's path for the caller to use.
fs::path embeddedPicture(const fs::path& path, const fs::path& folder) {
    static constexpr std::array<std::string_view, 5> previews{
        "mergedimage.png", "previews/preview.png", "QuickLook/Thumbnail.png", "Thumbnail.png", "preview.png"};
    const std::string refusal = nameOf(path) + " has no picture Calyxa can read.";
    // Only the returned names matter here: the first callback answers zero for each member and the
    // second ignores what it is given.
    const auto names = ZipMembers::walk(
        path, [](std::string_view) { return std::size_t{0}; },
        [](std::string_view, std::optional<std::string>) {});
    if (!names)
        throw BakeError::image(refusal);
    // The order of previews decides, not the order in the archive: QuickLook/Thumbnail.png wins
    // over Thumbnail.png when both exist. Names must match exactly, including case.
    const auto chosen = std::find_if(previews.begin(), previews.end(), [&names](std::string_view preview) {
        return std::find(names->begin(), names->end(), preview) != names->end();
    });
    if (chosen == previews.end())
        throw BakeError::image(refusal);
    // Only the first preview present is tried: a later one may be stale.
    const std::optional<std::string> bytes = ZipMembers::read(path, *chosen, memberCap);
    if (!bytes || bytes->empty())
        throw BakeError::image(refusal);
    fs::create_directories(folder);
    // Named after the document, not the member, so the result doesn't end up being called
    // something like mergedimage.png.
    const fs::path file = folder / (BakeEngine::baseStem(path) + ".png");
    Platform::writeNewFile(file, *bytes);
    return file;
}

} // namespace KilnhouseCore::CreativeConverters
