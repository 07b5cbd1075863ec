/*
 * Turns Excalidraw scenes and draw.io graphs into standalone SVG drawings. svg reads the file and
 * picks the format by extension. excalidraw parses JSON and draws the elements in list order
 * straight into a Scene; drawio first collects Cell records with GraphParser, unpacking a
 * compressed page if needed, and GraphRenderer then draws vertices before edges. Both paths build
 * their markup with Element, gather a Bounds of what they draw, and end in frame, which adds size,
 * margin and background. Strings from the file reach the markup only through escaped or colour,
 * and a number that overflows ends in the format's refusal.
 */
#include "KilnhouseCore/Images/Diagrams.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/DrawingArt.h"
#include "KilnhouseCore/Images/DrawingInput.h"
#include "Platform/Base64.h"
#include "Platform/Graphemes.h"
#include "Platform/Paths.h"
#include "Platform/Regex.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::Diagrams {

namespace {

namespace fs = std::filesystem;

// Elements or cells past this count are left out of the picture, not refused.
constexpr std::size_t maxElements = 100000;
// A compressed page inflates to at most what a whole file may hold.
constexpr std::size_t maxInflatedBytes = maxFileBytes;
constexpr double margin = 20;

struct Point {
    double x = 0;
    double y = 0;
};

// A number that overflowed on the way into the picture (a huge size times a factor); the renderers
// turn it into their damaged-file sentence rather than write "inf" into the SVG.
struct Overflow {};

// Doubles set through Element or pointList pass here, so one overflow unwinds the whole drawing to
// GraphRenderer::render or excalidraw.
std::string number(double value) {
    if (!std::isfinite(value))
        throw Overflow();
    return svgNumber(value);
}

// The box around the points taken so far. It starts inside out, with infinities, so that the first
// point sets all four sides: after (3, 4) it spans 3 to 3 and 4 to 4, and after (1, 9) it spans 1
// to 3 and 4 to 9.
struct Bounds {
    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();

    void take(Point p) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    bool empty() const { return !std::isfinite(minX); }
};

// One SVG element, attributes in the order they are added.
class Element {
  public:
    explicit Element(std::string_view name) {
        text_ += '<';
        text_ += name;
    }
    // The value goes in unescaped. Callers must pass their own words, formatted numbers or the
    // result of colour, never raw text from the file.
    Element& set(std::string_view name, std::string_view value) {
        text_ += ' ';
        text_ += name;
        text_ += "=\"";
        text_ += value;
        text_ += '"';
        return *this;
    }
    Element& set(std::string_view name, double value) { return set(name, number(value)); }
    void close(std::string& body) {
        body += text_;
        body += "/>\n";
    }
    // Ends a text element only, since the closing tag is fixed. The content must have been through
    // escaped already.
    void close(std::string& body, std::string_view content) {
        body += text_;
        body += '>';
        body += content;
        body += "</text>\n";
    }

  private:
    std::string text_;
};

std::string pointList(const std::vector<Point>& points) {
    std::string text;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += number(points[i].x) + "," + number(points[i].y);
    }
    return text;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A hash with 3 to 8 hex digits, a word of letters, or rgb(...)/rgba(...) of digits, points, commas
// and blanks: nothing that could leave an attribute value.
bool isSafeColour(std::string_view text) {
    if (text.size() >= 4 && text.size() <= 9 && text.front() == '#')
        return std::all_of(text.begin() + 1, text.end(), isHexDigit);
    if (std::all_of(text.begin(), text.end(), isASCIILetter))
        return true;
    for (const std::string_view prefix : {"rgb(", "rgba("}) {
        // At least one character must stand between the brackets, so "rgb()" is refused while
        // "rgb(1,2,3)" passes.
        if (text.starts_with(prefix) && text.size() > prefix.size() + 1 && text.back() == ')') {
            const std::string_view inside = text.substr(prefix.size(), text.size() - prefix.size() - 1);
            return std::all_of(inside.begin(), inside.end(), [](char c) {
                return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == ' ';
            });
        }
    }
    return false;
}

// Picks what goes into a fill or stroke attribute. Missing, empty or unsafe values give the
// fallback, "transparent" and "none" both become SVG's "none", and the rest passes unchanged.
// Callers rely on this to put file text into attributes without escaping it.
std::string colour(std::optional<std::string_view> value, std::string_view fallback) {
    if (!value || value->empty())
        return std::string(fallback);
    if (*value == "transparent" || *value == "none")
        return "none";
    return isSafeColour(*value) ? std::string(*value) : std::string(fallback);
}

// Text content: the four XML escapes, and the characters XML 1.0 forbids left out, so that the
// document stays readable whatever a scene holds.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto [scalar, length] = Platform::scalarAt(text, i);
        const char c = text[i];
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if ((scalar < 0x20 && scalar != '\t' && scalar != '\n' && scalar != '\r') || scalar == 0xFFFE ||
                 scalar == 0xFFFF)
            ;
        else
            out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// A filled triangle with its point at tip, directed away from the point from. It grows with the
// line: at width 2 the size is 12, so a line from (0, 0) to (100, 0) gives the corners (100, 0),
// (88, 6) and (88, -6).
void arrowhead(std::string& body, Point tip, Point from, double width, std::string_view fill) {
    const double size = 2 * width + 8;
    const double dx = tip.x - from.x, dy = tip.y - from.y;
    // Two equal points would divide by zero; with this floor the triangle collapses onto the tip
    // instead.
    const double length = std::max(std::hypot(dx, dy), 0.001);
    const double ux = dx * size / length, uy = dy * size / length;
    const Point base{tip.x - ux, tip.y - uy};
    const std::vector<Point> corners = {
        tip, {base.x - uy / 2, base.y + ux / 2}, {base.x + uy / 2, base.y - ux / 2}};
    Element("polygon").set("points", pointList(corners)).set("fill", fill).set("stroke", "none").close(body);
}

// A margin of 20 on every side and a background rectangle. Sizes that don't fit a 64-bit integer
// end in the format's damaged-file sentence.
Drawing frame(const Bounds& bounds, const std::string& body, std::string_view background,
              const std::string& damagedSentence) {
    // For bounds from (0, 0) to (100, 50) this gives 140 by 90, and the viewBox starts at -20 -20.
    const double w = std::ceil(bounds.maxX - bounds.minX + 2 * margin);
    const double h = std::ceil(bounds.maxY - bounds.minY + 2 * margin);
    // 2^63 is the first double beyond the signed 64-bit range.
    constexpr double limit = 9223372036854775808.0;
    // Checked before the casts below, because converting a double outside the integer's range is
    // undefined. The differences can overflow even when each bound is finite.
    if (!std::isfinite(w) || !std::isfinite(h) || w >= limit || h >= limit ||
        !std::isfinite(bounds.minX - margin) || !std::isfinite(bounds.minY - margin))
        throw BakeError::image(damagedSentence);
    Drawing drawing;
    drawing.width = std::max<std::int64_t>(1, static_cast<std::int64_t>(w));
    drawing.height = std::max<std::int64_t>(1, static_cast<std::int64_t>(h));
    const std::string width = std::to_string(drawing.width), height = std::to_string(drawing.height);
    std::string& svg = drawing.svg;
    svg.reserve(body.size() + 512);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
           "\" viewBox=\"" + svgNumber(bounds.minX - margin) + " " + svgNumber(bounds.minY - margin) + " " +
           width + " " + height + "\">\n";
    Element("rect")
        .set("x", bounds.minX - margin)
        .set("y", bounds.minY - margin)
        .set("width", width)
        .set("height", height)
        .set("fill", background)
        .close(svg);
    svg += body;
    svg += "</svg>";
    return drawing;
}

// ---- Excalidraw ----

// Of repeated keys the last wins, as a dictionary built from the document would keep it.
const DataValue* member(const DataValue& object, std::string_view key) {
    if (!object.isObject())
        return nullptr;
    const auto& members = object.members();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first.view() == key)
            return &it->second;
    return nullptr;
}

std::optional<std::string_view> textOf(const DataValue* value) {
    if (value && value->isString())
        return value->text();
    return std::nullopt;
}

// A JSON number (true counting as 1) or text that parses whole; non-finite values count as missing.
double coerced(const DataValue* value) {
    // Missing and zero look alike in the result. Callers that need a default test for zero, as
    // with stroke width and font size, or look at the member themselves, as with opacity.
    if (!value)
        return 0;
    if (value->isBool())
        return value->boolValue() ? 1 : 0;
    if (value->isNumber() || value->isString())
        return NumberText::finiteStrtodValue(value->text()).value_or(0);
    return 0;
}

struct Scene {
    std::string body;
    Bounds bounds;
};

// Points are stored relative to the element's position and returned in scene coordinates: (5, 0)
// in an element at (100, 20) becomes (105, 20). One entry that isn't an array voids the whole
// list, while an entry with fewer than two values is skipped alone.
std::vector<Point> scenePoints(const DataValue& element, double x, double y) {
    const DataValue* points = member(element, "points");
    std::vector<Point> found;
    if (!points || !points->isArray())
        return found;
    const auto& items = points->items();
    if (!std::all_of(items.begin(), items.end(), [](const DataValue& item) { return item.isArray(); }))
        return found;
    for (const DataValue& item : items) {
        if (item.items().size() < 2)
            continue;
        found.push_back({x + coerced(&item.items()[0]), y + coerced(&item.items()[1])});
    }
    return found;
}

// Draws one element into the scene and widens its bounds. The shared look (colours, stroke,
// opacity, dash, rotation) is read first, then the type decides the markup. Lines and text take
// their own bounds and return early; rectangles, ellipses and diamonds fall through to the two
// corners at the end. An unknown type returns without touching the bounds, so a scene of nothing
// else counts as empty.
void sceneElement(const DataValue& element, Scene& scene) {
    if (const DataValue* deleted = member(element, "isDeleted");
        deleted && deleted->isBool() && deleted->boolValue())
        return;
    const std::string_view type = textOf(member(element, "type")).value_or("");
    const double x = coerced(member(element, "x")), y = coerced(member(element, "y"));
    const double width = coerced(member(element, "width")), height = coerced(member(element, "height"));
    const std::string stroke = colour(textOf(member(element, "strokeColor")), "#1e1e1e");
    const std::string fill = colour(textOf(member(element, "backgroundColor")), "none");
    double strokeWidth = coerced(member(element, "strokeWidth"));
    // Missing or zero means the default of 2; other values, negative ones included, are raised to
    // at least 0.5.
    if (strokeWidth == 0)
        strokeWidth = 2;
    strokeWidth = std::max(strokeWidth, 0.5);
    // The file states opacity in percent, so 40 becomes 0.4. It stays 1 unless a usable number is
    // there, because coerced alone would turn a missing value into full transparency.
    double opacity = 1;
    if (const DataValue* value = member(element, "opacity");
        value && (value->isNumber() || value->isBool())) {
        // Booleans are numbers to a JSON dictionary; an overflowing number counts as missing.
        if (value->isBool() || NumberText::finiteStrtodValue(value->text()))
            opacity = coerced(value) / 100;
    }
    const std::string_view style = textOf(member(element, "strokeStyle")).value_or("");
    const std::string_view dash = style == "dashed" ? "8 6" : style == "dotted" ? "2 5" : "";
    // Radians in the file, degrees in SVG: pi / 2 becomes 90. The turn is around the middle of the
    // element's box.
    const double angle = coerced(member(element, "angle")) * 180 / std::numbers::pi;
    std::string transform;
    if (angle != 0)
        transform =
            "rotate(" + number(angle) + " " + number(x + width * 0.5) + " " + number(y + height * 0.5) + ")";

    const auto common = [&](Element& e, std::string_view fillValue) {
        e.set("stroke", stroke)
            .set("stroke-width", strokeWidth)
            .set("fill", fillValue)
            .set("opacity", opacity);
        e.set("stroke-linecap", "round").set("stroke-linejoin", "round");
        if (!dash.empty())
            e.set("stroke-dasharray", dash);
        if (!transform.empty())
            e.set("transform", transform);
    };
    const Point corner1{x, y}, corner2{x + width, y + height};

    if (type == "rectangle") {
        const DataValue* roundness = member(element, "roundness");
        Element e("rect");
        e.set("x", x).set("y", y).set("width", width).set("height", height);
        e.set("rx", roundness && roundness->isObject() ? std::min(width, height) * 0.1 : 0.0);
        common(e, fill);
        e.close(scene.body);
    } else if (type == "ellipse") {
        Element e("ellipse");
        e.set("cx", x + width / 2).set("cy", y + height / 2).set("rx", width / 2).set("ry", height / 2);
        common(e, fill);
        e.close(scene.body);
    } else if (type == "diamond") {
        Element e("polygon");
        e.set("points", pointList({{x + width / 2, y},
                                   {x + width, y + height / 2},
                                   {x + width / 2, y + height},
                                   {x, y + height / 2}}));
        common(e, fill);
        e.close(scene.body);
    } else if (type == "line" || type == "arrow" || type == "freedraw") {
        const std::vector<Point> points = scenePoints(element, x, y);
        // The arrowheads below read the second and the last but one point, so two are the least;
        // with fewer nothing is drawn.
        if (points.size() < 2)
            return;
        // A line is filled only when it has a fill and ends exactly where it began, as in (0, 0),
        // (10, 0), (10, 10), (0, 0). Arrows and freehand strokes stay unfilled even when closed.
        const bool closed = type == "line" && fill != "none" && points.front().x == points.back().x &&
                            points.front().y == points.back().y;
        Element e(closed ? "polygon" : "polyline");
        e.set("points", pointList(points));
        common(e, closed ? std::string_view(fill) : std::string_view("none"));
        e.close(scene.body);
        if (type == "arrow") {
            // The ends have opposite defaults: a missing endArrowhead still draws a head and only
            // an explicit null removes it, while the start gets one only if a name is stored. The
            // name itself isn't looked at; each head is the same triangle.
            const DataValue* end = member(element, "endArrowhead");
            if (!(end && end->isNull()))
                arrowhead(scene.body, points.back(), points[points.size() - 2], strokeWidth, stroke);
            if (textOf(member(element, "startArrowhead")))
                arrowhead(scene.body, points.front(), points[1], strokeWidth, stroke);
        }
        for (const Point& p : points)
            scene.bounds.take(p);
        return;
    } else if (type == "text") {
        double fontSize = coerced(member(element, "fontSize"));
        if (fontSize == 0)
            fontSize = 20;
        const std::string_view content = textOf(member(element, "text")).value_or("");
        std::vector<std::string_view> lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = content.find('\n', start);
            lines.push_back(
                content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        const std::string_view align = textOf(member(element, "textAlign")).value_or("");
        // SVG places text by its anchor, so the x moves with it: at x 100 and width 60, centred
        // text is placed at 130 and right-aligned text at 160.
        const std::string_view anchor = align == "center" ? "middle" : align == "right" ? "end" : "start";
        const double anchorX = anchor == "middle" ? x + width * 0.5 : anchor == "end" ? x + width : x;
        const double family = coerced(member(element, "fontFamily"));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Element e("text");
            // Baselines start 0.8 of the font size below the top and lie 1.25 sizes apart: at size
            // 20 and y 0 they fall at 16, 41 and 66.
            e.set("x", anchorX).set("y", y + fontSize * 0.8 + static_cast<double>(i) * fontSize * 1.25);
            e.set("font-size", fontSize);
            e.set("font-family", family == 3 ? "Menlo, monospace" : "Helvetica, Arial, sans-serif");
            e.set("fill", stroke).set("text-anchor", anchor).set("opacity", opacity);
            if (!transform.empty())
                e.set("transform", transform);
            e.close(scene.body, escaped(lines[i]));
        }
        scene.bounds.take(corner1);
        // The stored size may be too small or missing, so the box is at least one font size wide
        // and as high as its lines: two lines at size 20 need 50.
        scene.bounds.take({x + std::max(width, fontSize),
                           y + std::max(height, static_cast<double>(lines.size()) * fontSize * 1.25)});
        return;
    } else {
        return; // images, frames and the like draw nothing
    }
    scene.bounds.take(corner1);
    scene.bounds.take(corner2);
}

// ---- draw.io ----

using Style = std::map<std::string, std::string, std::less<>>;

// One cell as read, before layout. The position is relative to the parent when that is a vertex;
// GraphRenderer::origin adds up the chain. An edge looks up its source and target ids first and
// uses the two stored points only when an id finds no cell.
struct Cell {
    std::string id;
    std::string value;
    Style style;
    bool vertex = false;
    bool edge = false;
    std::optional<std::string> source;
    std::optional<std::string> target;
    double x = 0, y = 0, w = 0, h = 0;
    std::vector<Point> points;
    std::optional<Point> sourcePoint;
    std::optional<Point> targetPoint;
    std::optional<std::string> parent;
};

std::optional<std::string_view> styleValue(const Style& style, std::string_view key) {
    const auto it = style.find(key);
    if (it == style.end())
        return std::nullopt;
    return std::string_view(it->second);
}

// Splits "ellipse;fillColor=#ff0000;dashed=1" into shape=ellipse, fillColor=#ff0000 and dashed=1.
// Empty parts are skipped without using up the first place. A later part with the same key
// replaces the earlier one, so an explicit shape wins over the bare first word.
Style parseStyle(std::string_view text) {
    Style style;
    bool first = true;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        const std::size_t equals = part.find('=');
        const std::string_view key = equals == std::string_view::npos ? part : part.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
        if (equals != std::string_view::npos && !key.empty() && !value.empty())
            style[std::string(key)] = std::string(value);
        else if (first)
            style["shape"] = std::string(part); // a bare first word names the shape
        first = false;
    }
    return style;
}

// Reads graph XML into a flat list of cells. Geometry and point elements belong to the cell added
// last, so the order of events matters. The text of diagram elements is kept too, since a
// compressed page arrives as text with no cells; drawio decides which of the two to use.
class GraphParser {
  public:
    std::vector<Cell> cells;
    std::vector<std::string> diagrams;

    bool run(std::string_view data) {
        Platform::XMLEvents::Handlers handlers;
        handlers.onStart = [this](std::string_view name, const Platform::XMLEvents::Attributes& a) {
            start(name, a);
        };
        handlers.onEnd = [this](std::string_view name) {
            if (name == "diagram" && inDiagram_) {
                inDiagram_ = false;
                // When a plain page has only blanks between its elements, trimming leaves an empty
                // entry, which drawio takes to mean that there is nothing to unpack.
                diagrams.emplace_back(Platform::trimmedWithBreaks(diagramText_));
            }
        };
        handlers.onText = [this](std::string_view text) {
            if (inDiagram_)
                diagramText_ += text;
        };
        return Platform::XMLEvents::parse(data, handlers, std::max(maxFileBytes, maxInflatedBytes));
    }

  private:
    static std::optional<std::string> optionalAttribute(const Platform::XMLEvents::Attributes& a,
                                                        std::string_view n) {
        if (const auto value = Platform::XMLEvents::attribute(a, n))
            return std::string(*value);
        return std::nullopt;
    }
    // Unlike the free function of the same name, this one reads: missing, unreadable or non-finite
    // values give 0 rather than an Overflow.
    static double number(const Platform::XMLEvents::Attributes& a, std::string_view n) {
        const auto value = Platform::XMLEvents::attribute(a, n);
        return value ? NumberText::finiteStrtodValue(*value).value_or(0) : 0;
    }

    void start(std::string_view name, const Platform::XMLEvents::Attributes& a) {
        using Platform::XMLEvents::attribute;
        if (name == "diagram") {
            ++pages_;
            inDiagram_ = true;
            diagramText_.clear();
            return;
        }
        // Only the first page is drawn, stored plainly or compressed alike.
        if (pages_ > 1)
            return;
        if (name == "mxCell") {
            Style style = parseStyle(attribute(a, "style").value_or(""));
            // A UserObject or object wrapper has already added a cell with id and label, and the
            // mxCell inside it, having no id, completes that cell instead of adding a second one:
            // a wrapper with id 7 and label Kiln around a vertex gives one vertex 7 labelled Kiln.
            // The wrapper's cell is recognised by having neither style nor role yet.
            const bool wrapped = !cells.empty() && cells.back().style.empty() && !cells.back().vertex &&
                                 !cells.back().edge && !attribute(a, "id");
            if (!wrapped) {
                cells.emplace_back();
                cells.back().id = attribute(a, "id").value_or("");
                cells.back().value = attribute(a, "value").value_or("");
            }
            Cell& cell = cells.back();
            cell.style = std::move(style);
            cell.vertex = attribute(a, "vertex") == "1";
            cell.edge = attribute(a, "edge") == "1";
            cell.source = optionalAttribute(a, "source");
            cell.target = optionalAttribute(a, "target");
            cell.parent = optionalAttribute(a, "parent");
        } else if (name == "UserObject" || name == "object") {
            cells.emplace_back();
            cells.back().id = attribute(a, "id").value_or("");
            cells.back().value = attribute(a, "label").value_or("");
        } else if (name == "mxGeometry" && !cells.empty()) {
            Cell& cell = cells.back();
            cell.x = number(a, "x");
            cell.y = number(a, "y");
            cell.w = number(a, "width");
            cell.h = number(a, "height");
        } else if (name == "mxPoint" && !cells.empty()) {
            const auto px = attribute(a, "x"), py = attribute(a, "y");
            const auto x = px ? NumberText::finiteStrtodValue(*px) : std::nullopt,
                       y = py ? NumberText::finiteStrtodValue(*py) : std::nullopt;
            if (!x || !y)
                return;
            // Points without a role are the edge's waypoints, kept in document order; the two
            // named ones are its loose ends, and other roles are ignored.
            const auto as = attribute(a, "as");
            if (!as)
                cells.back().points.push_back({*x, *y});
            else if (*as == "sourcePoint")
                cells.back().sourcePoint = Point{*x, *y};
            else if (*as == "targetPoint")
                cells.back().targetPoint = Point{*x, *y};
        }
    }

    int pages_ = 0;
    bool inDiagram_ = false;
    std::string diagramText_;
};

// Decodes Base64 while passing over characters outside its alphabet, line breaks for example. Four
// digits give three bytes; a rest of two or three digits gives one or two, and the leftover bits
// are dropped. A rest of one digit holds only 6 bits, too few for a byte, so the text is refused.
std::optional<std::string> base64Skipping(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text)
        if (Platform::base64DigitValue(c) >= 0)
            digits += c;
    if (digits.size() % 4 == 1)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : digits) {
        // Old bits run off the top of the 32-bit buffer, but they have been written by then: fewer
        // than 8 bits are still waiting after each digit.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(Platform::base64DigitValue(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return bytes;
}

// Raw DEFLATE, stopping at the ceiling so that a small page can't inflate without bound.
std::optional<std::string> inflateRaw(std::string_view input) {
    z_stream stream{};
    // The negative window size tells zlib to expect bare DEFLATE data without a zlib or gzip
    // header.
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    std::string output;
    char chunk[65536];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - stream.avail_out;
        if (output.size() + produced > maxInflatedBytes)
            return std::nullopt;
        output.append(chunk, produced);
        // Only the stream's own end marker counts as success; data that stops short is refused,
        // even when part of it inflated.
        if (status == Z_STREAM_END)
            return output;
        if (status != Z_OK || (produced == 0 && stream.avail_in == 0))
            return std::nullopt;
    }
}

// Turns an HTML label into plain lines. Line-breaking tags become newlines before the other tags
// are removed, or the breaks would be lost. Entities come after the tags, so that an escaped angle
// bracket stays visible as text, and the ampersand comes last, so that a doubly escaped bracket is
// unescaped only once.
std::vector<std::string> labelLines(std::string_view value) {
    static const Platform::Regex breaks(R"(<br\s*/?>|</div>|</p>)", Platform::Regex::caseInsensitive);
    static const Platform::Regex tags("<[^>]+>");
    std::string text = tags.replaceAll(breaks.replaceAll(value, "\n"), "");
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"&nbsp;", " "},
                                   {"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&amp;", "&"}}) {
        std::string replaced;
        std::size_t start = 0;
        for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
            replaced.append(text, start, at - start);
            replaced += to;
        }
        replaced.append(text, start);
        text = std::move(replaced);
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Blank lines disappear here, unlike in sceneElement, so a label of nothing but tags or
        // blanks draws nothing.
        const std::string_view line = Platform::trimmed(std::string_view(text).substr(start, end - start));
        if (!line.empty())
            lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// Holds the cells by reference and finds them by position, so the vector must outlive the renderer
// and stay unchanged. body_ collects markup in drawing order while bounds_ grows with it; a second
// render would add to both, as neither is reset.
class GraphRenderer {
  public:
    explicit GraphRenderer(const std::vector<Cell>& cells) : cells_(cells) {
        for (std::size_t i = 0; i < cells.size(); ++i)
            index_.emplace(cells[i].id, i); // the first of equal ids wins
    }

    Drawing render(const std::string& name) {
        const std::size_t considered = std::min(cells_.size(), maxElements);
        try {
            // Vertices first, so that edges and their labels lie on top. The index covers all
            // cells, so an edge may still end at a cell beyond the drawing limit.
            for (std::size_t i = 0; i < considered; ++i)
                if (cells_[i].vertex)
                    vertex(cells_[i]);
            for (std::size_t i = 0; i < considered; ++i)
                if (cells_[i].edge)
                    edge(cells_[i]);
        } catch (const Overflow&) {
            throw BakeError::image(name + " isn't a readable draw.io diagram.");
        }
        if (bounds_.empty())
            throw BakeError::image(name + " has nothing drawn on its first page.");
        return frame(bounds_, body_, "#ffffff", name + " isn't a readable draw.io diagram.");
    }

  private:
    const Cell* find(const std::optional<std::string>& id) const {
        if (!id)
            return nullptr;
        const auto it = index_.find(*id);
        return it == index_.end() ? nullptr : &cells_[it->second];
    }

    // Groups and containers hold their children relative to themselves; layers and the root don't.
    Point origin(const Cell& cell) const {
        Point sum;
        std::optional<std::string> parent = cell.parent;
        // The cap ends the walk when parents form a loop. For a cell in a group at (100, 50) that
        // itself sits in a group at (10, 10), the sum is (110, 60).
        for (int added = 0; added < 20; ++added) {
            const Cell* ancestor = find(parent);
            if (!ancestor || !ancestor->vertex)
                break;
            sum.x += ancestor->x;
            sum.y += ancestor->y;
            parent = ancestor->parent;
        }
        return sum;
    }

    Point centre(const Cell& cell) const {
        const Point o = origin(cell);
        return {o.x + cell.x + cell.w / 2, o.y + cell.y + cell.h / 2};
    }

    // Finds where the line from the given point to the cell's centre crosses the outline. k says
    // how many times farther out the point lies than the outline, so dividing by it lands on the
    // border: for a 100 by 50 box centred on (50, 25) and a point at (250, 25), k is 200 / 50 = 4
    // and the result is (100, 25). An unknown cell, one without area, or a point at the centre
    // gives nothing, and edge keeps the end it had.
    std::optional<Point> edgePoint(const std::optional<std::string>& id, Point from) const {
        const Cell* cell = find(id);
        if (!cell || !(cell->w / 2 > 0) || !(cell->h / 2 > 0))
            return std::nullopt;
        const Point c = centre(*cell);
        const double dx = from.x - c.x, dy = from.y - c.y;
        if (dx == 0 && dy == 0)
            return std::nullopt;
        const double hw = cell->w / 2, hh = cell->h / 2;
        const std::string_view shape = styleValue(cell->style, "shape").value_or("");
        // The measure fits the shape: Euclidean for an ellipse, the sum of both parts for a
        // rhombus, the larger part for a box. Other shapes are clipped as boxes.
        double k;
        if (shape == "ellipse" || shape == "doubleEllipse")
            k = std::sqrt((dx / hw) * (dx / hw) + (dy / hh) * (dy / hh));
        else if (shape == "rhombus")
            k = std::fabs(dx) / hw + std::fabs(dy) / hh;
        else
            k = std::max(std::fabs(dx) / hw, std::fabs(dy) / hh);
        return Point{c.x + dx / k, c.y + dy / k};
    }

    static double styleNumber(const Style& style, std::string_view key, double fallback) {
        const auto value = styleValue(style, key);
        return value ? NumberText::finiteStrtodValue(*value).value_or(fallback) : fallback;
    }

    void label(const std::vector<std::string>& lines, Point centre, const Style& style, bool backed) {
        if (lines.empty())
            return;
        const double size = styleNumber(style, "fontSize", 12);
        const std::string fill = colour(styleValue(style, "fontColor"), "#000000");
        const double n = static_cast<double>(lines.size());
        const double top = centre.y - (n * size * 1.25 - 0.25 * size) / 2;
        if (backed) {
            std::size_t longest = 0;
            for (const std::string& line : lines)
                longest = std::max(longest, Platform::graphemeCount(line));
            // An estimate, as no font is measured: 0.58 of the size per character. Ten characters
            // at size 12 give 69.6 + 6 = 75.6. Counting graphemes keeps a letter with combining
            // accents from counting several times.
            const double boxWidth = static_cast<double>(longest) * size * 0.58 + 6;
            Element("rect")
                .set("x", centre.x - boxWidth / 2)
                .set("y", top - 2)
                .set("width", boxWidth)
                .set("height", n * size * 1.25 + 2)
                .set("fill", colour(styleValue(style, "labelBackgroundColor"), "#ffffff"))
                .set("stroke", "none")
                .close(body_);
        }
        for (std::size_t i = 0; i < lines.size(); ++i)
            Element("text")
                .set("x", centre.x)
                .set("y", top + 0.8 * size + static_cast<double>(i) * size * 1.25)
                .set("font-size", size)
                .set("font-family", "Helvetica, Arial, sans-serif")
                .set("fill", fill)
                .set("text-anchor", "middle")
                .close(body_, escaped(lines[i]));
    }

    // Draws one shape with its label on top and adds its box to the bounds. Ellipses and rhombuses
    // get their own outline and other shapes become rectangles, except text and label, of which
    // only the words are drawn.
    void vertex(const Cell& cell) {
        const Point o = origin(cell);
        const double x = o.x + cell.x, y = o.y + cell.y, w = cell.w, h = cell.h;
        const std::string_view shape = styleValue(cell.style, "shape").value_or("");
        const bool isText = shape == "text";
        const std::string fill = colour(styleValue(cell.style, "fillColor"), isText ? "none" : "#ffffff");
        const std::string stroke = colour(styleValue(cell.style, "strokeColor"), isText ? "none" : "#000000");
        const auto common = [&](Element& e) {
            e.set("fill", fill)
                .set("stroke", stroke)
                .set("stroke-width", styleNumber(cell.style, "strokeWidth", 1));
            if (styleValue(cell.style, "dashed") == "1")
                e.set("stroke-dasharray", "6 4");
            e.close(body_);
        };
        if (shape == "ellipse" || shape == "doubleEllipse") {
            Element e("ellipse");
            e.set("cx", x + w / 2).set("cy", y + h / 2).set("rx", w / 2).set("ry", h / 2);
            common(e);
        } else if (shape == "rhombus") {
            Element e("polygon");
            e.set("points",
                  pointList({{x + w / 2, y}, {x + w, y + h / 2}, {x + w / 2, y + h}, {x, y + h / 2}}));
            common(e);
        } else if (!isText && shape != "label") {
            Element e("rect");
            e.set("x", x).set("y", y).set("width", w).set("height", h);
            // Corners are rounded by 15% of the shorter side: 9 for a 120 by 60 box.
            e.set("rx", styleValue(cell.style, "rounded") == "1" ? std::min(w, h) * 0.15 : 0.0);
            common(e);
        }
        label(labelLines(cell.value), {x + w / 2, y + h / 2}, cell.style, false);
        bounds_.take({x, y});
        bounds_.take({x + w, y + h});
    }

    // Builds the line from centre to centre through the waypoints and only then cuts both ends
    // back to the outlines, because the direction at each end depends on the neighbouring point.
    // An edge without a usable start or end is left out.
    void edge(const Cell& cell) {
        std::optional<Point> start, end;
        if (const Cell* source = find(cell.source))
            start = centre(*source);
        else
            start = cell.sourcePoint;
        if (const Cell* target = find(cell.target))
            end = centre(*target);
        else
            end = cell.targetPoint;
        if (!start || !end)
            return;
        std::vector<Point> points;
        points.reserve(cell.points.size() + 2);
        points.push_back(*start);
        points.insert(points.end(), cell.points.begin(), cell.points.end());
        points.push_back(*end);
        // points[1] is the first waypoint, or the other end when there is none. An end without a
        // cell stays as stored.
        if (const auto clipped = edgePoint(cell.source, points[1]))
            points.front() = *clipped;
        if (const auto clipped = edgePoint(cell.target, points[points.size() - 2]))
            points.back() = *clipped;
        for (const Point& p : points)
            bounds_.take(p);
        const std::string stroke = colour(styleValue(cell.style, "strokeColor"), "#000000");
        const double width = styleNumber(cell.style, "strokeWidth", 1);
        Element("polyline")
            .set("points", pointList(points))
            .set("fill", "none")
            .set("stroke", stroke)
            .set("stroke-width", width)
            .close(body_);
        // A missing endArrow also draws a head; only the value "none" turns it off.
        if (styleValue(cell.style, "endArrow") != "none")
            arrowhead(body_, points.back(), points[points.size() - 2], width, stroke);
        // The middle segment by count, not by length: j is 0 for two points and 1 for three or
        // four. j + 1 stays in range because there are at least two points.
        const std::size_t j = (points.size() - 1) / 2;
        const Point middle{(points[j].x + points[j + 1].x) / 2, (points[j].y + points[j + 1].y) / 2};
        label(labelLines(cell.value), middle, cell.style, true);
    }

    const std::vector<Cell>& cells_;
    std::unordered_map<std::string, std::size_t> index_;
    Bounds bounds_;
    std::string body_;
};

} // namespace

// Extension and content must both fit. Only the first 1024 bytes are searched; the cut may split a
// character, which the lossy conversion tolerates.
bool isDiagram(const fs::path& path, std::span<const std::uint8_t> head) {
    const std::size_t size = std::min<std::size_t>(head.size(), 1024);
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(head.data()), size});
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext == "excalidraw")
        return text.find("\"excalidraw\"") != std::string::npos ||
               text.find("\"elements\"") != std::string::npos;
    if (ext == "drawio" || ext == "dio")
        return text.find("<mxfile") != std::string::npos || text.find("<mxGraphModel") != std::string::npos;
    return false;
}

Drawing svg(const fs::path& path) {
    const std::string name = path.filename().string();
    // One byte more than allowed is asked for, so that a file over the ceiling can be told from
    // one exactly at it.
    const std::string data = DrawingInput::bytes(path, maxFileBytes + 1);
    if (data.size() > maxFileBytes)
        throw BakeError::image(name + " is larger than 64 MB.");
    if (Platform::lowercasedExtension(path) == "excalidraw")
        return excalidraw(data, name);
    return drawio(data, name);
}

Drawing excalidraw(std::string_view data, const std::string& name) {
    const std::string invalid = name + " isn't a valid Excalidraw file.";
    DataValue document;
    try {
        document = JSONText(data).parse();
    } catch (const JSONText::Failure&) {
        throw BakeError::image(invalid);
    }
    const DataValue* elements = member(document, "elements");
    if (!document.isObject() || !elements || !elements->isArray() ||
        !std::all_of(elements->items().begin(), elements->items().end(),
                     [](const DataValue& e) { return e.isObject(); }))
        throw BakeError::image(invalid);
    const DataValue* appState = member(document, "appState");
    const std::string background = colour(
        appState && appState->isObject() ? textOf(member(*appState, "viewBackgroundColor")) : std::nullopt,
        "#ffffff");
    Scene scene;
    const auto& items = elements->items();
    const std::size_t considered = std::min<std::size_t>(items.size(), maxElements);
    try {
        for (std::size_t i = 0; i < considered; ++i)
            sceneElement(items[i], scene);
    } catch (const Overflow&) {
        throw BakeError::image(invalid);
    }
    // Deleted elements, unknown types and lines of fewer than two points leave no bounds, so a
    // scene of only those ends here.
    if (scene.bounds.empty())
        throw BakeError::image(name + " has nothing drawn in it.");
    return frame(scene.bounds, scene.body, background, invalid);
}

Drawing drawio(std::string_view data, const std::string& name) {
    const std::string unreadable = name + " isn't a readable draw.io diagram.";
    GraphParser file;
    if (!file.run(data))
        throw BakeError::image(unreadable);
    // Cells mean that the first page was stored plainly. Without cells, and without text in the
    // first diagram, the renderer is still called so that its own nothing-drawn refusal is given.
    if (!file.cells.empty() || file.diagrams.empty() || file.diagrams.front().empty())
        return GraphRenderer(file.cells).render(name);
    // A compressed page: Base64 of raw DEFLATE of the percent-encoded page XML.
    const auto compressed = base64Skipping(file.diagrams.front());
    // Each step passes its failure on as an empty optional, so one test below covers Base64,
    // DEFLATE and percent-decoding.
    const auto inflated = compressed ? inflateRaw(*compressed) : std::nullopt;
    const auto page = inflated ? Platform::percentDecoded(Platform::lossyUTF8(*inflated)) : std::nullopt;
    // A fresh parser starts with a page count of zero, so the unpacked page isn't skipped as a
    // later one.
    GraphParser decoded;
    if (!page || !decoded.run(*page))
        throw BakeError::image(unreadable);
    return GraphRenderer(decoded.cells).render(name);
}

} // namespace KilnhouseCore::Diagrams
