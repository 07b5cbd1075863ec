/*
 * Reads OFF meshes and PCD and LAS point clouds from memory and hands the resulting mesh to its
 * exporter. The engine side asks claims, describe and allowedRoutes about a source; convert then
 * loads the bytes, picks a parser by extension and exports to the one output path. The parsers
 * share the word splitter, the number readers and the limits below, and check sizes declared in a
 * header against the data present before reserving memory for them. OFF yields triangles, while
 * both cloud formats end in cloud(), which fills positions only. Failures leave as
 * BakeError::document, and long loops poll for cancellation.
 */
#include "KilnhouseCore/Contributed/PointModelReader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/ModelFiles.h"
#include "Platform/ByteCursor.h"
#include "Platform/Paths.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

const PointModelReader PointModelReader::shared;

namespace {

namespace fs = std::filesystem;
using F = OutputFormat;

constexpr std::size_t fileLimit = 134'217'728;
constexpr std::size_t offTextLimit = 33'554'432;
constexpr std::size_t offLineLimit = 1'000'000;
// One budget for the whole text, so vertices and faces compete for it: an OFF file with 1,000,000
// vertices spends 3,000,000 tokens on coordinates and has under 1,000,000 left for its header and
// faces.
constexpr std::size_t tokenLimit = 4'000'000;
constexpr std::int64_t maxVertices = 1'000'000;
constexpr std::int64_t maxFaces = 2'000'000;
constexpr std::int64_t maxCorners = 4'096;
// Three indices per triangle, so 2,000,000 triangles after the faces have been fanned out.
constexpr std::size_t maxIndices = 6'000'000;
constexpr std::int64_t maxPoints = 1'000'000;
// The largest finite float, held as a double. Coordinates beyond it are refused because cloud()
// narrows them to float.
constexpr double floatMax = 3.4028234663852886e38;

const char* const damagedText = "The model has damaged or unsupported geometry.";

[[noreturn]] void damagedCloud() {
    throw BakeError::document(damagedText);
}

bool isMeshFormat(OutputFormat format) {
    return std::find(ContributedMesh::routes.begin(), ContributedMesh::routes.end(), format) !=
           ContributedMesh::routes.end();
}

bool isSpace(char32_t c) {
    return Platform::isWhiteSpace(c) || Platform::isLineBreak(c);
}

// Calls `word` with each piece of the text between white space; stops early when it returns false.
template <class Word> void eachWord(std::string_view text, Word word) {
    // npos means the scan is between words; otherwise this is the byte where the current word
    // began.
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        char32_t scalar;
        std::size_t length;
        // ASCII bytes skip the decoder, which keeps large numeric texts cheap. Other bytes are
        // decoded so that Unicode spaces and line breaks split words too.
        if (c < 0x80) {
            scalar = c;
            length = 1;
        } else {
            std::tie(scalar, length) = Platform::scalarAt(text, at);
        }
        if ((c < 0x80 && (c == ' ' || (c >= 9 && c <= 13))) || (c >= 0x80 && isSpace(scalar))) {
            if (start != std::string_view::npos) {
                if (!word(text.substr(start, at - start)))
                    return;
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
        // Steps over the whole scalar, so a word can't begin or end in the middle of a multibyte
        // character.
        at += length;
    }
    // A word that runs to the end of the text has no white space after it to trigger the call
    // above.
    if (start != std::string_view::npos)
        word(text.substr(start));
}

// The words of the text; more than `limit` of them fails as damaged geometry.
std::vector<std::string_view> words(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> out;
    eachWord(text, [&](std::string_view piece) {
        // Tested before the push, so exactly `limit` words pass and the next one fails.
        if (out.size() == limit)
            damagedCloud();
        out.push_back(piece);
        return true;
    });
    return out;
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    // std::from_chars takes a minus sign but no plus sign, so the plus is removed here. A second
    // sign is refused, or "+-5" would be read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+'))
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" parses as 12 but stops early, and so gives nullopt.
    // The same goes for an empty text or a value out of range.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Follows the same sign and whole-text rules as signedDecimal. std::from_chars also accepts "inf"
// and "nan", so callers must test the result for finiteness themselves.
template <class Real> std::optional<Real> real(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+'))
            return std::nullopt;
    }
    Real value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// ---- OFF ----

// Drops the axis where the normal is largest.
std::pair<double, double> project(const Float3& v, int dropped) {
    // Dropping y leaves (x, z), which mirrors the turning direction compared with the other two
    // cases. The sign of an angle measured in the projection therefore means nothing by itself,
    // and checkFace compares the absolute sum.
    switch (dropped) {
    case 0:
        return {v[1], v[2]};
    case 1:
        return {v[0], v[2]};
    default:
        return {v[0], v[1]};
    }
}

Float3 minus(const Float3& a, const Float3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Float3 cross(const Float3& a, const Float3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Float3& a, const Float3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A face the fan triangulation turns into what it shows: convex, planar, turning once.
void checkFace(std::span<const std::uint32_t> corners, const std::vector<Float3>& points) {
    const std::size_t n = corners.size();
    const Float3& p0 = points[corners[0]];
    // Taken from the first three corners and left unnormalized; its length is twice the area of
    // their triangle. Later corners are measured against it.
    const Float3 normal = cross(minus(points[corners[1]], p0), minus(points[corners[2]], points[corners[1]]));
    const float length2 = dot(normal, normal);
    // Written as a negated comparison so that NaN fails along with zero. Three leading corners on
    // one line give a zero normal and are refused, whatever the rest of the face looks like.
    if (!(length2 > 0) || !std::isfinite(length2))
        damagedCloud();
    // Corners are few; sorting a copy finds repeats without quadratic work on large faces.
    std::vector<std::uint32_t> sorted(corners.begin(), corners.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        damagedCloud();
    const float ax = std::fabs(normal[0]), ay = std::fabs(normal[1]), az = std::fabs(normal[2]);
    // Projecting along the largest component keeps the face from collapsing to a line. A normal of
    // (0, 0, 5) fails the x test, then 0 < 5 picks 2 and the face is viewed in x and y.
    const int dropped = ax >= ay && ax >= az ? 0 : ay < az ? 2 : 1;
    const float length = std::sqrt(length2);
    // The offset d below is a distance multiplied by the normal's length, so the tolerance is
    // scaled to match: from length 1 up, a corner may lie 0.00001 units off the plane. Shorter
    // normals use the fixed value, which allows more distance; at length 0.01 it is 0.001 units.
    const float tolerance = length >= 1 ? length * 0.00001f : 0.00001f;
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Indices wrap around, so the closing edge and the turns at the last and first corners are
        // checked as well.
        const Float3& a = points[corners[j]];
        const Float3& b = points[corners[(j + 1) % n]];
        const Float3& c = points[corners[(j + 2) % n]];
        const Float3 e1 = minus(b, a), e2 = minus(c, b);
        const auto [a1, b1] = project(e1, dropped);
        const auto [a2, b2] = project(e2, dropped);
        // Distinct indices can still share a position, which leaves an edge without a direction
        // and its turning angle without meaning.
        if (!(a1 * a1 + b1 * b1 > 0) || !(a2 * a2 + b2 * b2 > 0))
            damagedCloud();
        // Adds the signed angle between consecutive edges. A square contributes four quarter
        // turns, 2π in total.
        sum += std::atan2(a1 * b2 - b1 * a2, a1 * a2 + b1 * b2);
        const float s = dot(cross(e1, e2), normal);
        const float d = dot(minus(a, p0), normal);
        // A negative s is a turn against the normal, hence a concave corner. Zero is allowed, so
        // extra corners along a straight edge pass.
        if (!std::isfinite(s) || !std::isfinite(d) || s < 0 || std::fabs(d) > tolerance)
            throw BakeError::document("This OFF file has concave or nonplanar faces. Triangulate them before converting.");
    }
    // Turning the same way at each corner isn't enough: a five-pointed star does so too, but its
    // five turns of 144 degrees add up to 4π. Only a single trip around passes.
    if (!(std::fabs(std::fabs(sum) - 2 * std::numbers::pi) < 0.0001))
        throw BakeError::document("This OFF face intersects itself. Repair or triangulate it before converting.");
}

// ---- LAS ----

constexpr std::uint16_t minimumRecord[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// ---- PCD ----

struct PCDField {
    // `size` is the byte width of one element and `count` the number of elements the field holds
    // per point.
    std::size_t size = 0;
    char type = 0;
    std::size_t count = 1;
    // Elements that precede this field within one point, used to find its token in ASCII data.
    std::size_t tokenOffset = 0;
    // Bytes that precede this field within one record, used for binary data.
    std::size_t byteOffset = 0;
};

[[noreturn]] void unboundedPCD() {
    throw BakeError::document("Only bounded ASCII or uncompressed binary PCD clouds are supported.");
}

// Keeps each point twice, in the same order: rounded to float and at full precision. Near 500,000
// neighboring floats are 0.03125 apart, too coarse for survey coordinates. The doubles are moved
// only after the loop has read them.
ContributedMesh cloud(std::vector<Double3> points) {
    ContributedMesh mesh;
    mesh.positions.reserve(points.size());
    for (const Double3& p : points)
        mesh.positions.push_back({float(p[0]), float(p[1]), float(p[2])});
    mesh.precisePositions = std::move(points);
    return mesh;
}

// Both cloud parsers pass their coordinates through here, so one NaN, infinite or oversized value
// refuses the whole cloud.
double checkedCoordinate(double value) {
    if (!std::isfinite(value) || std::fabs(value) > floatMax)
        damagedCloud();
    return value;
}

} // namespace

bool PointModelReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                              const fs::path&) const {
    const std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    if (ext == "off") {
        const std::string text = Platform::lossyUTF8(bytes);
        bool claimed = false;
        eachWord(text, [&](std::string_view first) {
            claimed = first == "OFF";
            // Returning false ends the scan after the first word. With no word at all the callback
            // doesn't run and `claimed` stays false.
            return false;
        });
        return claimed;
    }
    if (ext == "pcd") {
        const std::string text = Platform::lossyUTF8(bytes);
        const std::string_view view = text;
        return view.find("FIELDS ") != std::string_view::npos &&
               (view.starts_with("# .PCD") || view.find("VERSION ") != std::string_view::npos);
    }
    // LAZ files carry the same signature. They are claimed as well, so that convert can answer
    // with advice on exporting them.
    if (ext == "las" || ext == "laz")
        return bytes.starts_with("LASF");
    return false;
}

void PointModelReader::describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t>) const {
    info.family = FileFamily::model3D;
    info.detail = ext == "off" ? "OFF mesh · convex faces"
                               : "Point cloud · coordinates only · PLY/OBJ; mesh formats need faces";
}

// Clouds have no faces, so they are offered only the two formats that can hold bare points.
std::optional<std::vector<OutputFormat>> PointModelReader::allowedRoutes(const SourceInfo& info) const {
    if (Platform::lowercasedExtension(info.url) == "off")
        return ContributedMesh::routes;
    return std::vector<OutputFormat>{F::ply, F::obj};
}

bool PointModelReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                               std::span<const fs::path> urls, const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    // Decided before the file is read; false tells the caller that nothing was written here.
    if (!isMeshFormat(format))
        return false;
    // The parsers work on views into this string, so it must stay alive until they return. The
    // meshes they return hold their own values.
    const std::optional<std::string> bytes = ModelFiles::read(source.url, fileLimit);
    if (!bytes)
        throw BakeError::document("Models larger than 128 MB aren't supported by this reader.");
    const std::string ext = Platform::lowercasedExtension(source.url);
    const BakeJob* job = context.job.get();
    ContributedMesh mesh;
    if (ext == "off")
        mesh = off(*bytes, job);
    else if (ext == "pcd")
        mesh = pcd(*bytes, job);
    else if (ext == "laz")
        throw BakeError::document("LAZ is compressed. Export an uncompressed LAS file first.");
    else
        mesh = las(*bytes, job);
    if (urls.size() != 1)
        throw BakeError::document("A model needs one output file.");
    mesh.exportTo(format, urls.front(), context);
    return true;
}

ContributedMesh PointModelReader::off(std::string_view bytes, const BakeJob* job) {
    checkCancelled(job);
    if (bytes.size() > offTextLimit || !Platform::isValidUTF8(bytes))
        damagedCloud();
    // Lines are counted, comments cut off, and what is left split into tokens, in one pass.
    std::vector<std::string_view> tokens;
    std::size_t lines = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = at;
        std::size_t breakLength = 0;
        while (end < bytes.size() && (breakLength = Platform::lineBreakLength(bytes, end)) == 0)
            ++end;
        std::string_view line = bytes.substr(at, end - at);
        // A last line without a break has breakLength 0, which puts `at` at the end of the data
        // and finishes the loop.
        at = end + breakLength;
        // Blank lines don't count toward the line limit; lines holding only a comment do.
        if (line.empty())
            continue;
        if (++lines > offLineLimit)
            damagedCloud();
        line = line.substr(0, line.find('#'));
        eachWord(line, [&](std::string_view word) {
            if (tokens.size() == tokenLimit)
                damagedCloud();
            tokens.push_back(word);
            return true;
        });
    }
    std::size_t cursor = 0;
    const auto next = [&]() -> std::string_view {
        if (cursor >= tokens.size())
            damagedCloud();
        return tokens[cursor++];
    };
    // Consumes one token, which must be an integer from `low` to `high` inclusive.
    const auto count = [&](std::int64_t low, std::int64_t high) {
        const auto value = signedDecimal(next());
        if (!value || *value < low || *value > high)
            damagedCloud();
        return *value;
    };
    if (next() != "OFF")
        damagedCloud();
    const std::int64_t vertexCount = count(1, maxVertices);
    const std::int64_t faceCount = count(0, maxFaces);
    // The edge count must be present and not negative, but its value isn't used.
    count(0, std::numeric_limits<std::int64_t>::max());
    // Checked before the reserve, so a short file can't claim a million vertices and have memory
    // set aside for them.
    if (tokens.size() - cursor < std::size_t(vertexCount) * 3)
        damagedCloud();
    ContributedMesh mesh;
    mesh.positions.reserve(std::size_t(vertexCount));
    for (std::int64_t i = 0; i < vertexCount; ++i) {
        if (i % 4096 == 0)
            checkCancelled(job);
        Float3 point;
        for (float& value : point) {
            const auto parsed = real<float>(next());
            if (!parsed || !std::isfinite(*parsed))
                damagedCloud();
            value = *parsed;
        }
        mesh.positions.push_back(point);
    }
    std::vector<std::uint32_t> corners;
    for (std::int64_t j = 0; j < faceCount; ++j) {
        if (j % 1024 == 0)
            checkCancelled(job);
        const std::int64_t n = count(3, maxCorners);
        if (tokens.size() - cursor < std::size_t(n))
            damagedCloud();
        // A face with n corners becomes n - 2 triangles. With 5,999,997 indices stored there is
        // room for one more triangle, so a triangle fits and a quad is refused. The check also
        // keeps the subtraction from wrapping for the next face.
        if (std::int64_t((maxIndices - mesh.triangles.size()) / 3) < n - 2)
            damagedCloud();
        corners.clear();
        for (std::int64_t k = 0; k < n; ++k) {
            const std::string_view token = next();
            std::uint32_t index = 0;
            // Indices start at zero and take no sign: parsing into an unsigned type rejects both
            // "+1" and "-1".
            const auto result = std::from_chars(token.data(), token.data() + token.size(), index);
            if (result.ec != std::errc() || result.ptr != token.data() + token.size() ||
                std::int64_t(index) >= vertexCount)
                damagedCloud();
            corners.push_back(index);
        }
        // Must come before the fan, which covers the face correctly only if it is convex.
        checkFace(corners, mesh.positions);
        // Fans out from the first corner: five corners give (0, 1, 2), (0, 2, 3) and (0, 3, 4),
        // with the winding kept.
        for (std::int64_t k = 1; k + 1 < n; ++k)
            mesh.triangles.insert(mesh.triangles.end(),
                                  {corners[0], corners[std::size_t(k)], corners[std::size_t(k + 1)]});
    }
    // For example, a last face written as "3 0 1 2 255 0 0" leaves three color tokens over.
    if (cursor != tokens.size())
        throw BakeError::document("Colored or extended OFF faces aren't supported. Export plain OFF first.");
    return mesh;
}

ContributedMesh PointModelReader::pcd(std::string_view bytes, const BakeJob* job) {
    checkCancelled(job);
    std::map<std::string, std::vector<std::string>, std::less<>> keys;
    std::size_t cursor = 0;
    while (cursor < bytes.size()) {
        const std::size_t feed = bytes.find('\n', cursor);
        if (feed == std::string_view::npos)
            damagedCloud();
        // A header line may hold 8192 bytes and must start within the first 65,536, which bounds
        // the search for DATA in a file that has none.
        if (feed - cursor > 8192 || cursor > 65535)
            damagedCloud();
        const std::string decoded = Platform::lossyUTF8(bytes.substr(cursor, feed - cursor));
        const std::string_view line = Platform::trimmedWithBreaks(decoded);
        cursor = feed + 1;
        if (line.empty() || line.starts_with('#'))
            continue;
        std::vector<std::string> parts;
        eachWord(line, [&](std::string_view word) {
            parts.emplace_back(word);
            return true;
        });
        std::string key = parts.front();
        parts.erase(parts.begin());
        if (keys.contains(key))
            damagedCloud();
        // Noted before `key` is moved into the map. The loop must stop at DATA, since the next
        // byte already belongs to the points; `cursor` stays there for the body.
        const bool isData = key == "DATA";
        keys.emplace(std::move(key), std::move(parts));
        if (isData)
            break;
    }
    const auto value = [&](std::string_view key) -> const std::vector<std::string>* {
        const auto found = keys.find(key);
        return found == keys.end() ? nullptr : &found->second;
    };
    // Texts that aren't integers are skipped, so callers compare the result's size with the field
    // count to notice a bad one.
    const auto integers = [](const std::vector<std::string>& texts) {
        std::vector<std::int64_t> out;
        for (const std::string& text : texts)
            if (const auto parsed = signedDecimal(text))
                out.push_back(*parsed);
        return out;
    };

    // The header must describe a bounded, readable cloud.
    const auto* fields = value("FIELDS");
    if (!fields || fields->size() > 64)
        unboundedPCD();
    {
        // Sorts a copy because the order of the fields defines the layout of each point.
        std::vector<std::string> sorted = *fields;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            unboundedPCD();
    }
    const std::size_t fieldCount = fields->size();
    const auto* sizeTexts = value("SIZE");
    if (!sizeTexts || sizeTexts->size() != fieldCount)
        unboundedPCD();
    const std::vector<std::int64_t> sizes = integers(*sizeTexts);
    if (sizes.size() != fieldCount)
        unboundedPCD();
    const auto* types = value("TYPE");
    if (!types || types->size() != fieldCount)
        unboundedPCD();
    const auto* pointsText = value("POINTS");
    const auto pointCount = pointsText && !pointsText->empty() ? signedDecimal(pointsText->front()) : std::nullopt;
    if (!pointCount || *pointCount < 1 || *pointCount > maxPoints)
        unboundedPCD();
    const auto* widthText = value("WIDTH");
    const auto* heightText = value("HEIGHT");
    const auto width = widthText && !widthText->empty() ? signedDecimal(widthText->front()) : std::nullopt;
    const auto height = heightText && !heightText->empty() ? signedDecimal(heightText->front()) : std::nullopt;
    if (!width || !height)
        unboundedPCD();
    // Dividing first keeps the product from overflowing. For 640 by 480, 1,000,000 / 480 is 2083,
    // so 640 passes, and POINTS must then be 307,200.
    if (*width < 1 || *height < 1 || *width > maxPoints / *height || *width * *height != *pointCount)
        unboundedPCD();
    const auto* data = value("DATA");
    // Other encodings, "binary_compressed" among them, stop here.
    if (!data || data->empty() || (data->front() != "ascii" && data->front() != "binary"))
        unboundedPCD();
    const bool binary = data->front() == "binary";
    const std::size_t points = std::size_t(*pointCount);

    std::vector<std::int64_t> counts;
    // COUNT may be absent, in which case each field holds one element.
    if (const auto* countTexts = value("COUNT")) {
        if (countTexts->size() != fieldCount)
            damagedCloud();
        counts = integers(*countTexts);
        if (counts.size() < fieldCount)
            damagedCloud();
    } else {
        counts.assign(fieldCount, 1);
    }
    std::vector<PCDField> layout(fieldCount);
    std::size_t tokensPerPoint = 0;
    std::size_t recordSize = 0;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        if (counts[i] < 1 || counts[i] > 64)
            damagedCloud();
    }
    for (std::size_t i = 0; i < fieldCount; ++i)
        if (sizes[i] != 1 && sizes[i] != 2 && sizes[i] != 4 && sizes[i] != 8)
            damagedCloud();
    for (std::size_t i = 0; i < fieldCount; ++i) {
        const std::string& type = (*types)[i];
        if (type != "F" && type != "I" && type != "U")
            damagedCloud();
    }
    for (std::size_t i = 0; i < fieldCount; ++i) {
        // Offsets are the running totals before this field is added. Fields x, y, z of size 4 and
        // count 1 get token offsets 0, 1, 2 and byte offsets 0, 4, 8, with a record size of 12.
        layout[i] = {std::size_t(sizes[i]), (*types)[i][0], std::size_t(counts[i]), tokensPerPoint,
                     recordSize};
        tokensPerPoint += layout[i].count;
        recordSize += layout[i].size * layout[i].count;
    }
    // Axes are found by exact name, so they may stand in any order among other fields. Three
    // distinct fields also mean tokensPerPoint is at least 3 when it is used as a divisor.
    std::array<std::size_t, 3> axes{};
    for (int axis = 0; axis < 3; ++axis) {
        const std::string_view name = axis == 0 ? "x" : axis == 1 ? "y" : "z";
        const auto found = std::find(fields->begin(), fields->end(), name);
        if (found == fields->end())
            damagedCloud();
        axes[std::size_t(axis)] = std::size_t(found - fields->begin());
        if (layout[axes[std::size_t(axis)]].count != 1)
            damagedCloud();
    }
    // The limits above reach exactly this bound: 64 fields of 64 elements of 8 bytes make 32,768.
    if (recordSize < 1 || recordSize > 32768)
        damagedCloud();
    const std::string_view body = bytes.substr(std::min(cursor, bytes.size()));
    std::vector<std::string_view> tokens;
    if (binary) {
        if (body.size() / recordSize < points)
            damagedCloud();
        // The point cloud library pads its binary files to a page boundary with zeros; anything
        // else after the points is damage.
        const std::string_view rest = body.substr(recordSize * points);
        if (rest.find_first_not_of('\0') != std::string_view::npos)
            damagedCloud();
    } else {
        // Tested before splitting: at 8 tokens per point, for instance, the budget allows 500,000
        // points.
        if (!Platform::isValidUTF8(body) || tokenLimit / tokensPerPoint < points)
            damagedCloud();
        tokens = words(body, tokenLimit);
        // The token count must match exactly; missing and surplus values are both damage.
        if (tokens.size() / tokensPerPoint < points || tokensPerPoint * points != tokens.size())
            damagedCloud();
    }

    // Reads one field of point m as a double, by token in ASCII data or by byte position in binary
    // data. Only the axes are asked for, so the contents of other fields aren't interpreted.
    const auto number = [&](std::size_t m, std::size_t field) -> double {
        const PCDField& f = layout[field];
        double result;
        if (!binary) {
            const auto parsed = real<double>(tokens[m * tokensPerPoint + f.tokenOffset]);
            if (!parsed)
                damagedCloud();
            result = *parsed;
        } else {
            const std::size_t at = m * recordSize + f.byteOffset;
            // Assembles the bytes lowest first, which gives the same value on any host byte order.
            std::uint64_t raw = 0;
            for (std::size_t b = 0; b < f.size; ++b)
                raw |= std::uint64_t(static_cast<unsigned char>(body[at + b])) << (8 * b);
            if (f.type == 'F') {
                if (f.size == 4)
                    result = std::bit_cast<float>(std::uint32_t(raw));
                else if (f.size == 8)
                    result = std::bit_cast<double>(raw);
                else
                    damagedCloud();
            } else if (f.type == 'U') {
                result = double(raw);
            } else {
                // Shifting the value to the top and back copies its sign bit downward. For two
                // bytes, 0xFFFE moves up and down by 48 bits and becomes -2. Eight bytes need no
                // shift.
                const unsigned bits = unsigned(f.size * 8);
                const std::int64_t signedValue =
                    bits == 64 ? std::int64_t(raw) : std::int64_t(raw << (64 - bits)) >> (64 - bits);
                result = double(signedValue);
            }
        }
        return checkedCoordinate(result);
    };
    std::vector<Double3> cloudPoints;
    cloudPoints.reserve(points);
    for (std::size_t m = 0; m < points; ++m) {
        if (m % 4096 == 0)
            checkCancelled(job);
        cloudPoints.push_back({number(m, axes[0]), number(m, axes[1]), number(m, axes[2])});
    }
    return cloud(std::move(cloudPoints));
}

ContributedMesh PointModelReader::las(std::string_view bytes, const BakeJob* job) {
    checkCancelled(job);
    // Reads `width` little-endian bytes. The bounds test subtracts rather than adds, so a huge
    // offset can't wrap around and pass.
    const auto uint = [&](std::uint64_t offset, std::size_t width) -> std::uint64_t {
        if (offset > bytes.size() || width > bytes.size() - offset)
            damagedCloud();
        std::uint64_t value = 0;
        for (std::size_t b = 0; b < width; ++b)
            value |= std::uint64_t(static_cast<unsigned char>(bytes[offset + b])) << (8 * b);
        return value;
    };
    const auto real = [&](std::uint64_t offset) { return std::bit_cast<double>(uint(offset, 8)); };
    if (bytes.size() < 227 || !bytes.starts_with("LASF"))
        damagedCloud();
    const auto major = uint(24, 1), minor = uint(25, 1);
    if (major != 1 || minor > 4)
        damagedCloud();
    const std::uint64_t headerSize = uint(94, 2);
    const std::uint64_t dataOffset = uint(96, 4);
    const std::uint64_t format = uint(104, 1);
    // Must precede the general format check, which would otherwise report compressed files as
    // damaged.
    if (format >= 64)
        throw BakeError::document("LAZ/compressed LAS isn't supported. Export uncompressed LAS first.");
    const std::uint64_t recordLength = uint(105, 2);
    const std::uint64_t minimumHeader = minor == 4 ? 375 : minor == 3 ? 235 : 227;
    // The format is compared with 10 first because it indexes minimumRecord, which has 11 entries.
    // Passing all of this also guarantees that the data reaches past the header, that the record
    // length isn't zero and that the subtraction below can't wrap.
    if (format > 10 || recordLength < minimumRecord[format] || headerSize < minimumHeader ||
        (format >= 6 && minor != 4) || ((format == 4 || format == 5) && minor < 3) ||
        dataOffset < headerSize || bytes.size() < dataOffset)
        damagedCloud();
    // Version 1.4 has a second, 64-bit count, used when the older 32-bit one is zero. The minimum
    // header of 375 bytes keeps offset 247 within the data.
    std::uint64_t count = uint(107, 4);
    if (minor == 4 && count == 0)
        count = uint(247, 8);
    if (count < 1 || count > std::uint64_t(maxPoints))
        throw BakeError::document("LAS clouds need between 1 and one million points.");
    if ((bytes.size() - dataOffset) / recordLength < count)
        damagedCloud();
    const double scale[3] = {real(131), real(139), real(147)};
    const double offset[3] = {real(155), real(163), real(171)};
    // The negated comparison refuses a zero, negative or NaN scale.
    for (int axis = 0; axis < 3; ++axis)
        if (!std::isfinite(scale[axis]) || !(scale[axis] > 0) || !std::isfinite(offset[axis]))
            damagedCloud();
    std::vector<Double3> points;
    points.reserve(std::size_t(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % 4096 == 0)
            checkCancelled(job);
        const std::uint64_t start = dataOffset + i * recordLength;
        Double3 point;
        for (int axis = 0; axis < 3; ++axis) {
            // The first 12 bytes of a record are x, y and z as signed 32-bit integers. A raw 12345
            // with scale 0.01 and offset 500,000 becomes 500,123.45.
            const auto raw = std::int32_t(std::uint32_t(uint(start + 4 * std::uint64_t(axis), 4)));
            point[std::size_t(axis)] = checkedCoordinate(double(raw) * scale[axis] + offset[axis]);
        }
        points.push_back(point);
    }
    return cloud(std::move(points));
}

} // namespace KilnhouseCore
