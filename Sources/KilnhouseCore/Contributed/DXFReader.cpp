/*
 * Turns ASCII DXF text into either a flat drawing or a polygon mesh. The text is split into code
 * and value pairs, the pairs are grouped into entities, and parse sends each entity to a function
 * that adds to one Result. Describing a file runs this whole parse to learn which kind it is, and
 * converting runs it again. Meshes leave as OBJ text, directly or through the model converter,
 * while drawings are written by DrawingArt. Unsupported geometry stops the parse instead of being
 * dropped.
 */
#include "KilnhouseCore/Contributed/DXFReader.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Images/DrawingArt.h"
#include "KilnhouseCore/Models/ContributedMesh.h"
#include "KilnhouseCore/Images/DrawingInput.h"
#include "Platform/NewFile.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

const DXFReader DXFReader::shared;

namespace {

namespace fs = std::filesystem;
using F = OutputFormat;

// Limits, checked before the work they bound.
constexpr std::size_t maxLines = 1000000;
// Measured before trimming, so surrounding blanks count too.
constexpr std::size_t maxLineBytes = 8192;
constexpr int maxGroupCode = 1071;
constexpr std::size_t maxEntities = 100000;
// Bounds the vertices of one MESH, the points of one polyline, and the vertex and face totals of
// the whole file.
constexpr std::size_t maxMeshItems = 200000;
// Counts the corner counts as well as the indices: a quad takes five items, so 200,000 quads fill
// the list exactly.
constexpr std::size_t maxFaceListItems = 1000000;
constexpr std::int64_t maxFaceCorners = 1024;
// Besides rejecting absurd coordinates, this keeps whole numbers exact in a double and makes the
// cast in Entity::integer fit an int64.
constexpr double maxMagnitude = 1000000000;

// Offered by extraRoutes and checked again by convert, so both must keep using this one list.
const std::vector<OutputFormat> drawingRoutes = {F::svg, F::pdf, F::png};

[[noreturn]] void damaged() {
    throw BakeError::document("The DXF geometry is damaged or unsupported.");
}

// Nothing is returned for text that isn't a finite number or lies beyond the magnitude limit;
// exactly 1000000000 still passes.
std::optional<double> decimal(std::string_view text) {
    const auto value = NumberText::finiteStrtodValue(text);
    if (!value || std::fabs(*value) > maxMagnitude)
        return std::nullopt;
    return value;
}

namespace DXF {

// The value is a view into the file's text, which must outlive the pair.
struct Pair {
    int code;
    std::string_view value;
};

// One entity without its opening code 0 pair, whose value is the kind. The span points into the
// pair list, so that list and the text behind it must both stay alive while entities are in use.
struct Entity {
    std::string_view kind;
    std::span<const Pair> pairs;

    // Keeps file order, which lets callers match the n-th x with the n-th y of a repeated point.
    std::vector<std::string_view> values(int code) const {
        std::vector<std::string_view> found;
        for (const Pair& pair : pairs)
            if (pair.code == code)
                found.push_back(pair.value);
        return found;
    }

    // The first pair with the code decides. The fallback covers an absent code, not a bad value:
    // with fallback 0, a missing code 30 gives 0, but a code 30 holding "abc" fails as damaged.
    double number(int code, std::optional<double> fallback = std::nullopt) const {
        for (const Pair& pair : pairs) {
            if (pair.code != code)
                continue;
            if (const auto value = decimal(pair.value))
                return *value;
            damaged();
        }
        if (!fallback)
            damaged();
        return *fallback;
    }

    // Reads through number, so the same fallback and magnitude rules hold. A value with a fraction
    // is damaged: 2.5 fails.
    std::int64_t integer(int code, std::optional<std::int64_t> fallback = std::nullopt) const {
        const double value =
            number(code, fallback ? std::optional<double>(static_cast<double>(*fallback)) : std::nullopt);
        if (value != std::round(value))
            damaged();
        return static_cast<std::int64_t>(value);
    }
};

// Equality is exact, without tolerance; face3D relies on it to spot a repeated corner.
struct Vertex {
    double x, y, z;
    bool operator==(const Vertex&) const = default;
};

// Holds what the entities add up to. Faces index into vertices from 0 across the whole file, so a
// function adding a mesh must shift its own indices by the number of vertices already present.
struct Result {
    std::vector<Vertex> vertices;
    std::vector<std::vector<std::int64_t>> faces;
    DrawingArt art;
};

// Splits the text into lines and joins them two by two as group code and value. An odd number of
// lines is damaged, since a code would lack its value. Empty text yields no pairs, which entities
// then reports as a missing EOF marker.
std::vector<Pair> pairs(std::string_view text, const BakeJob* job) {
    // The last piece keeps the rest, so one piece past the limit tells a longer file.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (lines.size() < maxLines) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    // A final newline leaves an empty last piece, which would otherwise upset the even count:
    // "0\nEOF\n" splits into three pieces and keeps two.
    if (Platform::trimmedWithBreaks(lines.back()).empty())
        lines.pop_back();
    if (lines.size() > maxLines || lines.size() % 2 != 0)
        damaged();

    std::vector<Pair> found;
    found.reserve(lines.size() / 2);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        // The index moves by two, so cancellation is checked once per 512 pairs.
        if (i % 1024 == 0)
            checkCancelled(job);
        if (lines[i].size() > maxLineBytes || lines[i + 1].size() > maxLineBytes)
            damaged();
        const auto code = NumberText::int64Value(Platform::trimmedWithBreaks(lines[i]));
        if (!code || *code < 0 || *code > maxGroupCode)
            damaged();
        found.push_back({static_cast<int>(*code), Platform::trimmedWithBreaks(lines[i + 1])});
    }
    return found;
}

// Walks the pairs once, tracking the open section, and collects entities from the ENTITIES
// section; the contents of other sections are skipped. Sections can't nest, and the file must
// finish with an EOF pair outside them.
std::vector<Entity> entities(std::span<const Pair> pairs, const BakeJob* job) {
    if (pairs.empty())
        throw BakeError::document("The DXF is missing its EOF marker.");
    std::vector<Entity> found;
    bool inSection = false;
    std::string_view section;
    bool ended = false;
    std::size_t i = 0;
    while (i < pairs.size()) {
        checkCancelled(job);
        const Pair& pair = pairs[i];
        // Code 0 starts a structural item, so pairs met here with other codes, such as leading 999
        // comments, are passed over.
        if (pair.code != 0) {
            ++i;
        } else if (pair.value == "SECTION") {
            // The section's name must follow at once as a code 2 pair. It is consumed together
            // with the SECTION pair.
            if (inSection || i + 1 >= pairs.size() || pairs[i + 1].code != 2)
                damaged();
            inSection = true;
            section = pairs[i + 1].value;
            i += 2;
        } else if (pair.value == "ENDSEC") {
            if (!inSection)
                damaged();
            inSection = false;
            ++i;
        } else if (pair.value == "EOF") {
            // EOF must be the very last pair, so trailing data and a section left open are both
            // damaged.
            if (inSection || ended || i != pairs.size() - 1)
                damaged();
            ended = true;
            ++i;
        } else if (inSection && section == "ENTITIES") {
            if (found.size() >= maxEntities)
                throw BakeError::document("The DXF contains too many entities.");
            // An entity runs up to the next code 0 pair. With LINE at index 4 and four coordinates
            // after it, end becomes 9, the span covers 5 to 8, and the walk resumes at 9.
            std::size_t end = i + 1;
            while (end < pairs.size() && pairs[end].code != 0)
                ++end;
            found.push_back({pair.value, pairs.subspan(i + 1, end - i - 1)});
            i = end;
        } else {
            ++i;
        }
    }
    if (!ended)
        throw BakeError::document("The DXF is missing its EOF marker.");
    return found;
}

// Accepts the default extrusion direction (0, 0, 1) with zero thickness, which absent codes also
// mean. Later code can then use coordinates as they stand, without a change of axes.
void normal(const Entity& entity) {
    if (entity.number(210, 0) != 0 || entity.number(220, 0) != 0 || entity.number(230, 1) != 1 ||
        entity.number(39, 0) != 0)
        throw BakeError::document("DXF extrusion directions and thickness aren't supported.");
}

// Corner i uses codes 10 + i, 20 + i and 30 + i, so the third corner is 12, 22 and 32. Corners are
// appended afresh, not shared with neighbouring faces.
void face3D(const Entity& entity, Result& result) {
    std::vector<Vertex> corners;
    for (int i = 0; i < 4; ++i)
        corners.push_back({entity.number(10 + i), entity.number(20 + i), entity.number(30 + i, 0)});
    // A triangle is stored with its third corner repeated as the fourth.
    if (corners[3] == corners[2])
        corners.pop_back();
    std::vector<std::int64_t> face;
    for (const Vertex& corner : corners) {
        face.push_back(static_cast<std::int64_t>(result.vertices.size()));
        result.vertices.push_back(corner);
    }
    result.faces.push_back(std::move(face));
}

// A polyface mesh: VERTEX entities with positions (flag 64) and face records, then SEQEND. Returns the
// index of the entity after the SEQEND.
std::size_t polyface(std::span<const Entity> all, std::size_t index, Result& result) {
    // Bit 64 on the POLYLINE marks a polyface mesh; the same bit on a VERTEX marks a position
    // rather than a face record.
    if (!(all[index].integer(70, 0) & 64))
        throw BakeError::document("Only polyface POLYLINE meshes are supported.");
    const std::size_t base = result.vertices.size();
    // Faces wait here because their indices can't be checked until the run of VERTEX entities has
    // ended and the number of positions is known.
    std::vector<std::vector<std::int64_t>> pending;
    std::size_t next = index + 1;
    for (; next < all.size() && all[next].kind == "VERTEX"; ++next) {
        const Entity& vertex = all[next];
        if (vertex.integer(70, 0) & 64) {
            result.vertices.push_back({vertex.number(10), vertex.number(20), vertex.number(30, 0)});
            continue;
        }
        std::vector<std::int64_t> face;
        // A negative index marks an invisible edge and names the same vertex.
        for (const int code : {71, 72, 73, 74})
            if (const std::int64_t value = vertex.integer(code, 0))
                face.push_back(std::abs(value) - 1);
        // Zero entries are unused corners and were skipped above, so a record of 1, 2, 3, 0 is a
        // triangle.
        if (face.size() < 3)
            damaged();
        pending.push_back(std::move(face));
    }
    if (next >= all.size() || all[next].kind != "SEQEND" || pending.empty())
        damaged();
    const auto count = static_cast<std::int64_t>(result.vertices.size() - base);
    // Record indices are relative to this polyline. With 8 vertices already present, -3 became 2
    // above and ends as 10.
    for (auto& face : pending) {
        for (std::int64_t& corner : face) {
            if (corner < 0 || corner >= count)
                damaged();
            corner += static_cast<std::int64_t>(base);
        }
        result.faces.push_back(std::move(face));
    }
    return next + 1;
}

// Reads the vertex count from code 92, the positions from repeated 10, 20 and 30 pairs, and the
// faces from a flat list in which a corner count precedes that many indices. Counts must match the
// pairs found.
void mesh(const Entity& entity, Result& result) {
    const std::int64_t n = entity.integer(92);
    const auto xs = entity.values(10), ys = entity.values(20), zs = entity.values(30);
    if (n < 1 || n > static_cast<std::int64_t>(maxMeshItems) || xs.size() != static_cast<std::size_t>(n) ||
        ys.size() != xs.size() || zs.size() != xs.size())
        damaged();
    const auto base = static_cast<std::int64_t>(result.vertices.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const auto x = decimal(xs[i]), y = decimal(ys[i]), z = decimal(zs[i]);
        if (!x || !y || !z)
            damaged();
        result.vertices.push_back({*x, *y, *z});
    }
    const auto& pairs = entity.pairs;
    const auto sizePair =
        std::find_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.code == 93; });
    if (sizePair == pairs.end())
        damaged();
    std::vector<std::string_view> items;
    // Items are taken between codes 93 and 94, because code 90 also serves other parts of the
    // entity.
    for (auto it = sizePair + 1; it != pairs.end() && it->code != 94; ++it)
        if (it->code == 90)
            items.push_back(it->value);
    const std::int64_t m = entity.integer(93);
    if (m != static_cast<std::int64_t>(items.size()) || m > static_cast<std::int64_t>(maxFaceListItems))
        damaged();
    std::int64_t p = 0;
    // For the nine items 4 0 1 2 3 3 0 1 4, p goes from 0 to 5 to 9, giving a quad and a triangle.
    while (p < m) {
        const auto k = NumberText::int64Value(items[static_cast<std::size_t>(p)]);
        // The count itself takes one of the m - p items left, so k must be smaller than that. This
        // keeps the index reads below inside the list.
        if (!k || *k < 3 || *k > maxFaceCorners || *k >= m - p)
            damaged();
        std::vector<std::int64_t> face;
        for (std::int64_t c = 1; c <= *k; ++c) {
            const auto corner = NumberText::int64Value(items[static_cast<std::size_t>(p + c)]);
            if (!corner || *corner < 0 || *corner >= n)
                damaged();
            face.push_back(*corner + base);
        }
        result.faces.push_back(std::move(face));
        p += *k + 1;
    }
}

// Missing z values count as 0; a line off that plane is refused rather than flattened.
void line(const Entity& entity, DrawingArt& art) {
    const double x1 = entity.number(10), y1 = entity.number(20), z1 = entity.number(30, 0);
    const double x2 = entity.number(11), y2 = entity.number(21), z2 = entity.number(31, 0);
    if (z1 != 0 || z2 != 0)
        throw BakeError::document("3D LINE projection isn't supported. Use mesh entities.");
    art.line(x1, y1, x2, y2, true);
}

// Draws a polyline as separate straight segments, so a bulge or an elevation is refused.
void lightweightPolyline(const Entity& entity, DrawingArt& art) {
    const auto xs = entity.values(10), ys = entity.values(20);
    const std::int64_t n = entity.integer(90);
    const std::string curved = "Curved or elevated DXF polylines aren't supported.";
    if (n < 2 || n > static_cast<std::int64_t>(maxMeshItems) || xs.size() != static_cast<std::size_t>(n) ||
        ys.size() != xs.size())
        throw BakeError::document(curved);
    if (entity.number(38, 0) != 0)
        throw BakeError::document(curved);
    // Bulges may be present as long as they are zero; text that isn't a number is refused as well.
    for (const std::string_view bulge : entity.values(42)) {
        const auto value = NumberText::strtodValue(bulge);
        if (!value || *value != 0)
            throw BakeError::document(curved);
    }
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const auto x = NumberText::finiteStrtodValue(xs[i]), y = NumberText::finiteStrtodValue(ys[i]);
        if (!x || !y)
            damaged();
        points.emplace_back(*x, *y);
    }
    for (std::size_t i = 1; i < points.size(); ++i)
        art.line(points[i - 1].first, points[i - 1].second, points[i].first, points[i].second, true);
    // Bit 1 closes the outline: four points give three segments, or four when closed.
    if (entity.integer(70, 0) & 1)
        art.line(points.back().first, points.back().second, points.front().first, points.front().second,
                 true);
}

// Handles CIRCLE, ARC and TEXT, which share a position at codes 10 and 20. Circles and arcs return
// early, so the checks after them concern text alone.
void flat(const Entity& entity, DrawingArt& art) {
    const double cx = entity.number(10), cy = entity.number(20);
    if (entity.number(30, 0) != 0)
        throw BakeError::document("Elevated DXF drawings aren't supported.");
    if (entity.kind == "CIRCLE")
        return art.circle(cx, cy, entity.number(40));
    if (entity.kind == "ARC") {
        const double r = entity.number(40);
        const double start = entity.number(50);
        return art.arc(cx, cy, r, start, entity.number(51));
    }
    // Code 51 is the end angle of an arc but the slant of a text, so this check must stay below
    // the ARC branch.
    if (entity.integer(72, 0) != 0 || entity.integer(73, 0) != 0 || entity.integer(71, 0) != 0 ||
        entity.number(41, 1) != 1 || entity.number(51, 0) != 0)
        throw BakeError::document("Aligned, mirrored or oblique DXF text isn't supported.");
    const double height = entity.number(40);
    const auto texts = entity.values(1);
    const std::string_view text = texts.empty() ? std::string_view() : texts.front();
    art.text(cx, cy, height, text, entity.number(50, 0));
}

// Runs the whole reading path and checks the result. Callers may rely on getting either faces or
// drawing content, not both and not neither.
Result parse(const fs::path& path, const BakeJob* job) {
    checkCancelled(job);
    // The pairs and entities below are views into this string, so it has to live until the loop is
    // done.
    const std::string text = DrawingInput::text(path);
    const std::vector<Pair> all = pairs(text, job);
    const std::vector<Entity> list = entities(all, job);

    Result result;
    std::size_t i = 0;
    while (i < list.size()) {
        checkCancelled(job);
        const Entity& entity = list[i];
        normal(entity);
        std::size_t next = i + 1;
        const std::string_view kind = entity.kind;
        if (kind == "3DFACE")
            face3D(entity, result);
        else if (kind == "POLYLINE")
            next = polyface(list, i, result);
        else if (kind == "MESH")
            mesh(entity, result);
        else if (kind == "LINE")
            line(entity, result.art);
        else if (kind == "LWPOLYLINE")
            lightweightPolyline(entity, result.art);
        else if (kind == "CIRCLE" || kind == "ARC" || kind == "TEXT")
            flat(entity, result.art);
        else
            throw BakeError::document("DXF " + std::string(kind) + " entities aren't supported yet.");
        // The totals span entities: two meshes of 150,000 vertices pass their own limits and fail
        // here at 300,000.
        if (result.vertices.size() > maxMeshItems || result.faces.size() > maxMeshItems)
            throw BakeError::document("The DXF mesh exceeds 200,000 vertices or faces.");
        i = next;
    }

    // Indices are compared, not positions: a face 4, 5, 5 has two distinct vertices and is
    // refused.
    for (const auto& face : result.faces)
        if (std::set<std::int64_t>(face.begin(), face.end()).size() < 3)
            throw BakeError::document("The DXF contains a face with fewer than three distinct vertices.");
    // This lets convert choose its writer just by asking whether there are faces.
    if (!result.faces.empty() && !result.art.empty())
        throw BakeError::document("Mixed 2D and mesh DXF drawings need separate exports.");
    if (result.faces.empty() && result.art.empty())
        throw BakeError::document("The DXF has no supported geometry.");
    return result;
}

} // namespace DXF

// OBJ numbers vertices from 1, so the triangle 0, 1, 2 is written as "f 1 2 3".
std::string objText(const DXF::Result& result, const BakeJob* job) {
    std::string text = "# DXF mesh geometry\n";
    for (const DXF::Vertex& vertex : result.vertices) {
        checkCancelled(job);
        text += "v " + svgNumber(vertex.x) + " " + svgNumber(vertex.y) + " " + svgNumber(vertex.z) + "\n";
    }
    for (const auto& face : result.faces) {
        text += 'f';
        for (const std::int64_t index : face)
            text += ' ' + std::to_string(index + 1);
        text += '\n';
    }
    return text;
}

} // namespace

// Beyond the extension, the head must begin with a SECTION pair, so a binary DXF isn't claimed.
bool DXFReader::claims(std::string_view ext, std::span<const std::uint8_t> head, const fs::path&) const {
    if (ext != "dxf")
        return false;
    // dxflib and other writers open the file with 999 comment pairs before the first section.
    static const Platform::Regex start(R"(^(?:\s*999\s*\r?\n[^\n]*\n)*\s*0\s*\r?\n\s*SECTION(?:\s|$))");
    // The head may stop in the middle of a multibyte character, which the lossy conversion
    // tolerates.
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(head.data()), head.size()});
    return start.search(text);
}

// The family depends on the content, so the file is parsed in full. A parse failure becomes the
// source's problem text instead of leaving this method, and the family then stays a drawing.
void DXFReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.isText = true;
    info.family = FileFamily::drawing;
    info.detail = "ASCII DXF drawing";
    try {
        const DXF::Result result = DXF::parse(info.url, nullptr);
        if (!result.faces.empty()) {
            info.family = FileFamily::model3D;
            info.detail = "ASCII DXF mesh · geometry only";
        }
    } catch (const BakeError& error) {
        info.problem = error.errorDescription();
    } catch (const std::exception& error) {
        info.problem = error.what();
    }
}

// Drawings get their formats here; a file that describe found to be a mesh gets none from this
// method.
std::vector<OutputFormat> DXFReader::extraRoutes(const SourceInfo& info) const {
    if (info.family == FileFamily::drawing)
        return drawingRoutes;
    return {};
}

bool DXFReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                        std::span<const fs::path> urls, const ConversionContext& context) const {
    // The family set by describe selects the list, and a format outside it returns false before
    // the file is read.
    const auto& routes = source.family == FileFamily::model3D ? ContributedMesh::routes : drawingRoutes;
    const OutputFormat format = context.options.format;
    if (std::find(routes.begin(), routes.end(), format) == routes.end())
        return false;
    if (urls.size() != 1)
        throw BakeError::document("DXF conversion needs one output file.");
    const BakeJob* job = context.job.get();
    const DXF::Result result = DXF::parse(source.url, job);
    // The fresh parse, not the stored family, decides how the output is written.
    if (!result.faces.empty()) {
        const std::string text = objText(result, job);
        if (format == F::obj) {
            Platform::writeNewFile(urls.front(), text);
        } else {
            // Other mesh formats take a detour: the OBJ goes to the scratch folder and the model
            // converter makes the output from it.
            const fs::path scratch = context.scratch("dxf.obj");
            Platform::writeNewFile(scratch, text);
            SourceInfo model(scratch);
            model.family = FileFamily::model3D;
            Services::modelFont().modelConvert(model, urls.front(), format, context);
        }
    } else {
        result.art.write(urls.front(), context);
    }
    // Catches a cancel that came during writing, so that it isn't reported as success.
    checkCancelled(job);
    return true;
}

} // namespace KilnhouseCore
