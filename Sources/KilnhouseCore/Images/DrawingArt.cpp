/*
 * Turns lines, circles, arcs and text into SVG element strings and frames them as one picture.
 * Each drawing method passes its extent through point(), which enforces the limits and widens the
 * shared bounds, and then appends its element to parts_. Y is negated only while an element is
 * written, so the bounds stay in y-up drawing units. svg() derives the view box, pixel size and
 * stroke width from those bounds, so it needs at least one item drawn first. write() saves that
 * text directly or hands it to the image converter through a scratch file.
 */
#include "KilnhouseCore/Images/DrawingArt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/Graphemes.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore {

namespace {

constexpr std::string_view colour = "#26384b";
constexpr std::size_t maxTextBytes = 8192;

[[noreturn]] void damaged() {
    throw BakeError::document("The DXF geometry is damaged or unsupported.");
}

// The value goes in unescaped, so callers must pass text without quotes or markup; here that is
// numbers and fixed words.
void attribute(std::string& element, std::string_view name, std::string_view value) {
    element += ' ';
    element += name;
    element += "=\"";
    element += value;
    element += '"';
}

// Works byte by byte: the bytes of a multi-byte UTF-8 character are all above 0x7F, so they never
// match a case and pass through whole.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string svgNumber(double value) {
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Very large values would spell out every digit positionally; exponent form reads back the same.
    const bool exponent =
        (magnitude != 0 && magnitude < 0.0001) || magnitude >= 1e16 || !std::isfinite(value);
    // With no precision given, to_chars writes the fewest digits that read back exactly. The range
    // chosen above keeps fixed form to a few dozen characters at most, so the buffer can't run
    // out.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (!exponent && text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

void DrawingArt::point(double x, double y) {
    // The isfinite tests catch NaN, which would pass the comparisons. The count is tested before
    // the caller appends, so an item is refused once maxParts are already stored.
    if (!std::isfinite(x) || std::fabs(y) > maxCoordinate || std::fabs(x) > maxCoordinate ||
        !std::isfinite(y) || parts_.size() > maxParts - 1)
        throw BakeError::document("The drawing exceeds the geometry limits.");
    minX_ = std::min(minX_, x);
    minY_ = std::min(minY_, y);
    maxX_ = std::max(maxX_, x);
    maxY_ = std::max(maxY_, y);
}

void DrawingArt::line(double x1, double y1, double x2, double y2, bool extrusion) {
    // Both ends are checked before anything is appended, so a refused line leaves parts_ as it
    // was.
    point(x1, y1);
    point(x2, y2);
    std::string element = "<path";
    attribute(element, "d",
              "M " + svgNumber(x1) + " " + svgNumber(-y1) + " L " + svgNumber(x2) + " " + svgNumber(-y2));
    attribute(element, "stroke", colour);
    attribute(element, "stroke-opacity", extrusion ? "1" : "0.2");
    element += "/>";
    parts_.push_back(std::move(element));
}

void DrawingArt::circle(double cx, double cy, double r) {
    if (!(r > 0))
        damaged();
    point(cx - r, cy - r);
    point(cx + r, cy + r);
    std::string element = "<circle";
    attribute(element, "cx", svgNumber(cx));
    attribute(element, "cy", svgNumber(-cy));
    attribute(element, "r", svgNumber(r));
    element += "/>";
    parts_.push_back(std::move(element));
}

void DrawingArt::arc(double cx, double cy, double r, double startAngle, double endAngle) {
    if (!(r > 0))
        damaged();
    // The bounds hold the whole circle, not only the arc.
    point(cx - r, cy - r);
    point(cx + r, cy + r);
    // fmod keeps the sign of the difference: 350 to 10 gives -340, which becomes a sweep of 20.
    // Equal angles give 0, which becomes 360, a full circle.
    double sweep = std::fmod(endAngle - startAngle, 360.0);
    if (sweep <= 0)
        sweep += 360;
    // SVG draws nothing for an arc whose two ends coincide, so a sweep this close to a full turn
    // is drawn as a circle.
    if (sweep >= 359.999999)
        return circle(cx, cy, r);
    const double a0 = startAngle * std::numbers::pi / 180;
    const double a1 = endAngle * std::numbers::pi / 180;
    const double sx = cx + r * std::cos(a0), sy = cy + r * std::sin(a0);
    const double ex = cx + r * std::cos(a1), ey = cy + r * std::sin(a1);
    // With y flipped the counter-clockwise drawing arc stays counter-clockwise on screen: sweep flag 0.
    std::string element = "<path";
    // The flag before the sweep flag picks the longer way round: 0 for a sweep of 20, 1 for 270.
    attribute(element, "d",
              "M " + svgNumber(sx) + " " + svgNumber(-sy) + " A " + svgNumber(r) + " " + svgNumber(r) +
                  " 0 " + (sweep > 180 ? "1" : "0") + " 0 " + svgNumber(ex) + " " + svgNumber(-ey));
    element += "/>";
    parts_.push_back(std::move(element));
}

void DrawingArt::text(double x, double y, double height, std::string_view text, double angle) {
    // The negated comparisons also refuse NaN. An infinite height passes here, but its corners
    // fail in point().
    if (!(height > 0) || text.size() > maxTextBytes || !(std::fabs(angle) <= maxCoordinate))
        damaged();
    // Text is valid UTF-8 here, so a byte below 0x20 is a control scalar.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }))
        throw BakeError::document("DXF text contains unsupported control characters.");
    // A box estimate: one height per character along the baseline, descender to ascender across it.
    const double n = static_cast<double>(Platform::graphemeCount(text));
    const double radians = angle * std::numbers::pi / 180;
    const double cosine = std::cos(radians), sine = std::sin(radians);
    // Three characters at height 10 give a box from 0 to 30 along the baseline and -3 to 12 across
    // it.
    const double corners[4][2] = {
        {0, -0.3 * height}, {n * height, -0.3 * height}, {0, 1.2 * height}, {n * height, 1.2 * height}};
    // Turns each corner about the baseline start: at 90 degrees the corner (30, -3) lands at (3,
    // 30) from it.
    for (const auto& [u, v] : corners)
        point(x + u * cosine - v * sine, y + u * sine + v * cosine);
    std::string element = "<text";
    attribute(element, "x", svgNumber(x));
    attribute(element, "y", svgNumber(-y));
    attribute(element, "font-size", svgNumber(height));
    attribute(element, "font-family", "sans-serif");
    // The enclosing group sets no fill and a stroke, which would leave only outlined letters; both
    // are overridden here.
    attribute(element, "fill", colour);
    attribute(element, "stroke", "none");
    // SVG turns clockwise for positive angles because its y points down, hence the negated angle.
    // The pivot is the flipped baseline start.
    attribute(element, "transform",
              "rotate(" + svgNumber(-angle) + " " + svgNumber(x) + " " + svgNumber(-y) + ")");
    element += '>';
    element += escaped(text);
    element += "</text>";
    parts_.push_back(std::move(element));
}

std::string DrawingArt::svg() const {
    if (parts_.empty())
        throw BakeError::document("The drawing has no supported geometry.");
    const double w = maxX_ - minX_;
    const double h = maxY_ - minY_;
    // A purely vertical or horizontal drawing has no extent one way; a side of at least 1 keeps
    // the view from collapsing.
    const double width = w >= 1 ? w : 1;
    const double height = h >= 1 ? h : 1;
    const double span = std::max(width, height);
    // For bounds of 100 by 50 the pad is 3.5 and the view 107 by 57, which scales to about 1200 by
    // 640 pixels.
    const double pad = span * 0.03 + 0.5;
    const double viewWidth = width + 2 * pad;
    const double viewHeight = height + 2 * pad;
    const double scale = 1200 / std::max(viewWidth, viewHeight);
    const auto pixelWidth =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(viewWidth * scale)));
    const auto pixelHeight =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(scale * viewHeight)));

    std::size_t size = 512;
    for (const std::string& part : parts_)
        size += part.size() + 1;
    std::string document;
    document.reserve(size);
    document += "<svg";
    attribute(document, "xmlns", "http://www.w3.org/2000/svg");
    attribute(document, "width", std::to_string(pixelWidth));
    attribute(document, "height", std::to_string(pixelHeight));
    // Negating y makes the highest point the top edge: with y from 0 to 50 and a pad of 3.5, the
    // view starts at -53.5.
    attribute(document, "viewBox",
              svgNumber(minX_ - pad) + " " + svgNumber(-maxY_ - pad) + " " + svgNumber(viewWidth) + " " +
                  svgNumber(viewHeight));
    document += "><g";
    attribute(document, "fill", "none");
    attribute(document, "stroke", colour);
    // In drawing units, so lines look equally heavy at any drawing size: a span of 100 gives 0.167
    // units, just under 2 pixels.
    attribute(document, "stroke-width", svgNumber(span / 600));
    attribute(document, "stroke-linecap", "round");
    attribute(document, "stroke-linejoin", "round");
    document += ">\n";
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0)
            document += '\n';
        document += parts_[i];
    }
    document += "\n</g></svg>\n";
    return document;
}

void DrawingArt::write(const std::filesystem::path& path, const ConversionContext& context) const {
    checkCancelled(context);
    // Built before any file is created, so an empty drawing throws without leaving one behind.
    const std::string document = svg();
    if (context.options.format == OutputFormat::svg) {
        Platform::writeNewFile(path, document);
        return;
    }
    // PDF and PNG come from the SVG through the image path, which draws it with the SVG library.
    const std::filesystem::path scratch = context.scratch("drawing.svg");
    Platform::writeNewFile(scratch, document);
    ImageConverter::convert(SourceInspector::inspect(scratch), 1, path, context.options.format, context);
    checkCancelled(context);
}

} // namespace KilnhouseCore
