/*
 * Reads a Shapefile together with its companion files and writes it as GeoJSON or another map
 * format. The projection is checked first, since coordinates are taken as WGS 84 degrees without
 * conversion. The attribute table is then loaded whole, and geometry records are paired with its
 * rows by position, so null shapes and deleted rows still use up an index. Each feature holds its
 * geometry twice: nested coordinates for GeoJSON, and flat paths for the formats that know only
 * points and tracks. Counts are checked against limits and remaining bytes before the points they
 * announce are read.
 */
#include "KilnhouseCore/Geo/ShapeGeometry.h"
#include "KilnhouseCore/Geo/ShapeLimits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/ByteCursor.h"
#include "Platform/CodePages.h"
#include "Platform/NewFile.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::ShapeGeometry {

namespace {

// Sizes in bytes: 128 MiB for the geometry, 64 KiB for the projection and 32 MiB for the
// attributes. maxRecords holds for geometry records and table rows alike.
constexpr std::size_t maxShapeBytes = 134'217'728;
constexpr std::size_t maxPrjBytes = 65'536;
constexpr std::size_t maxDBFBytes = 33'554'432;
constexpr std::size_t maxRecords = 100'000;
constexpr std::size_t maxFields = 1'024;

const std::string tooManyPoints = "The map has more than one million points.";

// The eight bytes are assembled in little-endian order and copied bit for bit into a double; a
// numeric conversion would change the value.
double readDouble(Bytes& bytes) {
    const std::uint64_t raw = bytes.u64le();
    double value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

// Reads longitude, then latitude. A file in projected metres, with an x such as 500000, fails here
// even if its .prj claimed degrees. The finite test comes on its own because comparisons with NaN
// are false and would let it pass.
Position point(Bytes& bytes) {
    const double x = readDouble(bytes), y = readDouble(bytes);
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 180 || std::fabs(y) > 90)
        throw BakeError::document("These coordinates are outside WGS 84 longitude and latitude. Reproject the map to EPSG:4326 first.");
    return {x, y};
}

// Removes whitespace and raises ASCII letters, so files can be compared without regard to layout
// or case. Spaces inside quoted names go too: World Geodetic System 1984 becomes
// WORLDGEODETICSYSTEM1984.
std::string upperCompact(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            continue;
        result += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return result;
}

// PRIMEM["GREENWICH",0 with an optional point and zeros, then "," or "]".
bool greenwich(std::string_view text) {
    constexpr std::string_view prefix = "PRIMEM[\"GREENWICH\",0";
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        std::size_t i = at + prefix.size();
        if (i < text.size() && text[i] == '.') {
            std::size_t zeros = 0;
            while (i + 1 + zeros < text.size() && text[i + 1 + zeros] == '0')
                ++zeros;
            // A point must be followed by at least one zero. 0.0 passes, 0.5 stops here, and 0.05
            // fails below because a 5 follows the zeros.
            if (zeros == 0)
                continue;
            i += 1 + zeros;
        }
        if (i < text.size() && (text[i] == ',' || text[i] == ']'))
            return true;
    }
    return false;
}

// Twice the area by the shoelace formula; callers need only the sign and relative size. The ring
// must repeat its first point at the end. The square (0,0), (0,1), (1,1), (1,0), (0,0) runs
// clockwise and gives -2.
double signedArea(const Line& ring) {
    double sum = 0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k)
        sum += ring[k][0] * ring[k + 1][1] - ring[k + 1][0] * ring[k][1];
    return sum;
}

// Casts a ray towards larger x and flips the result at each crossing; an odd number of crossings
// means inside. For (0.5,0.5) in the unit square, only the edge at x = 1 is crossed.
bool inside(const Position& p, const Line& ring) {
    bool result = false;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        const Position& a = ring[k];
        const Position& b = ring[k + 1];
        // One end must lie above the point and the other not. This skips horizontal edges, which
        // would divide by zero, and counts a vertex shared by two edges on one side only.
        if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]) + a[0])
            result = !result;
    }
    return result;
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Unspecified means that neither a .cpg file nor the table header named an encoding; dbf then
// accepts only ASCII values.
enum class Encoding { utf8, windows1252, unspecified };

// Returns a view into the argument, which must outlive it. Spaces, control characters and DEL
// count as blank.
std::string_view trimmedValue(std::string_view text) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Gives UTF-8 text. An unspecified encoding is read as Windows-1252, which agrees with ASCII for
// the bytes dbf lets through.
std::optional<std::string> decode(std::string_view bytes, Encoding encoding) {
    if (encoding == Encoding::utf8) {
        if (!Platform::isValidUTF8(bytes))
            return std::nullopt;
        return std::string(bytes);
    }
    return Platform::fromCodePage(bytes, 1252);
}

// JSON numbers as the shortest text that reads back the same.
void jsonNumber(std::string& out, double value) {
    out += NumberText::shortest(value);
}

void jsonText(std::string& out, std::string_view text) {
    for (const char c : JSONText::quote(text)) {
        // JSON allows a slash to be written with a backslash before it and reads both forms as the
        // same text.
        if (c == '/')
            out += '\\';
        out += c;
    }
}

// Numbers are written as stored; dbf has already rewritten them in a form without padding or
// leading zeros. Values of any other kind become null.
void jsonValue(std::string& out, const DataValue& value) {
    if (value.isString())
        jsonText(out, value.text());
    else if (value.isNumber())
        out += value.text();
    else if (value.isBool())
        out += value.boolValue() ? "true" : "false";
    else
        out += "null";
}

void jsonPosition(std::string& out, const Position& p) {
    out += '[';
    jsonNumber(out, p[0]);
    out += ',';
    jsonNumber(out, p[1]);
    out += ']';
}

void jsonLine(std::string& out, const Line& line) {
    out += '[';
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (i)
            out += ',';
        jsonPosition(out, line[i]);
    }
    out += ']';
}

void jsonPolygon(std::string& out, const std::vector<Line>& rings) {
    out += '[';
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (i)
            out += ',';
        jsonLine(out, rings[i]);
    }
    out += ']';
}

// Coordinates are stored at the full depth of polygons, rings and positions for each geometry
// type. GeoJSON wants less nesting for the simpler types, so the unused outer levels are peeled
// off here: a point is the first position of the first line of the first group.
void jsonCoordinates(std::string& out, const Feature& feature) {
    const auto& c = feature.coordinates;
    if (feature.type == "Point")
        return jsonPosition(out, c.at(0).at(0).at(0));
    if (feature.type == "MultiPoint" || feature.type == "LineString")
        return jsonLine(out, c.at(0).at(0));
    if (feature.type == "MultiLineString" || feature.type == "Polygon")
        return jsonPolygon(out, c.at(0));
    // Only MultiPolygon is left, which uses all the levels.
    out += '[';
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i)
            out += ',';
        jsonPolygon(out, c[i]);
    }
    out += ']';
}

} // namespace

std::string file(const fs::path& path, std::size_t limit) {
    const std::string sentence =
        path.filename().string() + " is not a regular map file within the size limit.";
    // The descriptor opened is the file checked and read, so nothing swapped in between is read.
    return Geo::loadFile(path, limit, "The map file is too large.", sentence);
}

// Finds a companion file with the same stem, so roads.shp leads to roads.prj and then roads.PRJ.
// The spelling passed in is tried first and mixed case such as roads.Prj isn't tried.
std::optional<fs::path> sibling(const fs::path& path, std::string_view ext) {
    const std::string stem = path.stem().string();
    std::string lower(ext), upper(ext);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const std::string& spelling : {lower, upper}) {
        const fs::path candidate = path.parent_path() / (stem + "." + spelling);
        std::error_code error;
        // symlink_status doesn't follow links, so a link counts as present even if its target is
        // gone. The failure then shows up when the file is read, not as a missing companion.
        if (fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error)
            return candidate;
    }
    return std::nullopt;
}

// Accepts the usual spellings of WGS 84 in both generations of well-known text and throws for the
// rest. The comparison is textual: an equivalent system described in other words is refused, not
// converted.
void requireProjection(const fs::path& path) {
    const auto prj = sibling(path, "prj");
    if (!prj)
        throw BakeError::document("This Shapefile has no .prj coordinate system. Add a WGS 84 .prj file or reproject it to EPSG:4326 first.");
    const std::string text = upperCompact(Platform::lossyUTF8(file(*prj, maxPrjBytes)));
    const bool wkt2 = text.starts_with("GEOGCRS[");
    const bool geographic = text.starts_with("GEOGCS[") || wkt2;
    bool datum = false;
    // The comma in these patterns ends the name, so a longer datum name with the same beginning
    // doesn't match.
    for (const std::string_view name : {"DATUM[\"WGS_1984\",", "DATUM[\"D_WGS_1984\",", "DATUM[\"WGS_84\",",
                                        "DATUM[\"WORLDGEODETICSYSTEM1984\",",
                                        "ENSEMBLE[\"WORLDGEODETICSYSTEM1984ENSEMBLE\","})
        datum = datum || text.find(name) != std::string::npos;
    // The root must be geographic, and a projected system nested inside it is refused too. The
    // unit is matched without a closing bracket, so further digits may follow, and the pattern
    // also fits inside ANGLEUNIT of the newer form, which must have two axes as well.
    const bool ok = geographic && datum && greenwich(text) && (!wkt2 || text.find("CS[ELLIPSOIDAL,2]") != std::string::npos) &&
                    text.find("PROJCS[") == std::string::npos && text.find("PROJCRS[") == std::string::npos &&
                    text.find("UNIT[\"DEGREE\",0.0174532925199433") != std::string::npos;
    if (!ok)
        throw BakeError::document("This Shapefile coordinate system isn't supported. Reproject it to WGS 84 (EPSG:4326) first.");
}

// Sorts rings into polygons, each with its exterior ring first and its holes after it. A Shapefile
// tells them apart only by direction: clockwise rings, with a negative area, are exteriors.
std::vector<std::vector<Line>> polygonGroups(const std::vector<Line>& rings) {
    std::vector<std::vector<Line>> groups;
    std::vector<const Line*> holes;
    std::vector<double> areas;
    for (const Line& ring : rings) {
        // Four points are the fewest for a closed ring, a triangle with its first point repeated.
        // The ends must be exactly equal.
        if (ring.size() < 4 || ring.front() != ring.back())
            throw BakeError::document("A polygon ring isn't closed or has fewer than four points.");
        const double s = signedArea(ring);
        if (s == 0)
            throw BakeError::document("A polygon ring has no area.");
        if (s < 0) {
            groups.push_back({ring});
            // Kept in step with groups, so areas[g] always belongs to groups[g].
            areas.push_back(std::fabs(s));
        } else {
            // Holes wait for a second pass because one may come before the exterior that contains
            // it. The pointers refer to the caller's rings, which stay untouched meanwhile.
            holes.push_back(&ring);
        }
    }
    // Bounds the work by the exterior points visited over all pairs of hole and exterior. 1,000
    // holes against 200 exteriors of 100 points use exactly 20,000,000 and still pass; one more
    // point doesn't.
    std::int64_t budget = 20'000'000;
    for (const Line* hole : holes) {
        std::optional<std::size_t> best;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            budget -= static_cast<std::int64_t>(groups[g].front().size());
            if (budget < 0)
                throw BakeError::document("The polygon topology is too complex to group safely.");
            // Only the first point of the hole is tested. If exteriors are nested, such as an
            // island in a lake on a larger island, the smallest one that contains the point gets
            // the hole.
            if (inside(hole->front(), groups[g].front()) && (!best || areas[g] < areas[*best]))
                best = g;
        }
        if (!best)
            throw BakeError::document("A Shapefile polygon hole has no containing exterior ring.");
        groups[*best].push_back(*hole);
    }
    return groups;
}

// Loads the attribute table, or returns nothing if there is none, which is allowed. Rows keep the
// order of the file, deleted ones included, because shapefile pairs them with geometry by index.
std::optional<std::vector<DBFRow>> dbf(const fs::path& path) {
    const auto table = sibling(path, "dbf");
    if (!table)
        return std::nullopt;
    const std::string data = file(*table, maxDBFBytes);
    // char may be signed, so the second comparison needs the cast; without it a byte of 0x83 would
    // compare as a negative number.
    if (data.size() < 33 || (data[0] != 0x03 && static_cast<unsigned char>(data[0]) != 0x83))
        throw BakeError::document("The .dbf attributes use an unsupported or damaged dBASE format.");
    const Bytes header(data);
    const std::uint64_t records = header.leAt(4, 4);
    if (records > maxRecords)
        throw BakeError::document(tooMany);
    const std::uint64_t headerLength = header.leAt(8, 2);
    const std::uint64_t recordLength = header.leAt(10, 2);
    // The header is 32 bytes, 32 for each field and one closing byte, so three fields give 129 and
    // the remainder is always 1. The earlier tests protect the later ones: the subtraction can't
    // wrap and the divisor isn't zero. Bytes after the last row are tolerated.
    if (headerLength % 32 != 1 || headerLength < 33 || data.size() < headerLength || recordLength == 0 ||
        (data.size() - headerLength) / recordLength < records || data[headerLength - 1] != 0x0D)
        throw BakeError::document("The .dbf attribute lengths are invalid.");

    Encoding encoding = Encoding::unspecified;
    // A .cpg file takes precedence, and the language driver byte in the header is then not looked
    // at.
    if (const auto cpg = sibling(path, "cpg")) {
        std::string name = upperCompact(Platform::lossyUTF8(file(*cpg, 128)));
        if (name == "UTF-8" || name == "UTF8" || name == "65001")
            encoding = Encoding::utf8;
        else if (name == "1252" || name == "WINDOWS-1252" || name == "CP1252")
            encoding = Encoding::windows1252;
        else
            throw BakeError::document("The .dbf character encoding isn't supported. Export its attributes as UTF-8 or Windows-1252 first.");
    } else {
        const auto driver = static_cast<unsigned char>(data[29]);
        if (driver == 0x03 || driver == 0x57)
            encoding = Encoding::windows1252;
        else if (driver != 0x00)
            throw BakeError::document("The .dbf language driver is unsupported. Add a UTF-8 or Windows-1252 .cpg file first.");
    }

    struct Field {
        std::string name;
        char type;
        std::size_t length;
    };
    std::vector<Field> fields;
    // Starts at 1 for the deletion marker in front of each row.
    std::uint64_t total = 1;
    for (std::uint64_t at = 32; at < headerLength - 1; at += 32) {
        if (fields.size() >= maxFields)
            throw BakeError::document("The .dbf fields don't match its record size.");
        std::string_view raw = header.textAt(at, 11);
        // Names shorter than 11 bytes end at a zero byte; without one, the whole slot is the name.
        raw = raw.substr(0, raw.find('\0'));
        // With no stated encoding, names are read as Windows-1252, while values with bytes above
        // ASCII are refused further down.
        const auto name = decode(raw, encoding == Encoding::utf8 ? Encoding::utf8 : Encoding::windows1252);
        if (!name || name->empty() ||
            std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == *name; }))
            throw BakeError::document("The .dbf contains invalid or duplicate field names.");
        const char type = static_cast<char>(header.u8At(at + 11));
        const std::size_t length = header.u8At(at + 16);
        if ((type != 'C' && type != 'N' && type != 'F' && type != 'L' && type != 'D') || length == 0)
            throw BakeError::document("The .dbf contains unsupported memo or binary fields.");
        fields.push_back({*name, type, length});
        total += length;
    }
    // A text field of 20 and a number of 10 need a record length of 31. This equality keeps the
    // field slices below inside their row. A table without fields counts as one cell per row, so
    // the cell limit still applies to it.
    if (total != recordLength || std::max<std::uint64_t>(fields.size(), 1) * records > maxCells)
        throw BakeError::document("The .dbf fields don't match its record size.");

    std::vector<DBFRow> rows;
    rows.reserve(static_cast<std::size_t>(records));
    for (std::uint64_t r = 0; r < records; ++r) {
        std::size_t at = static_cast<std::size_t>(headerLength + r * recordLength);
        DBFRow row;
        // A deleted row is only marked; dropping it here would shift the rows after it onto the
        // wrong shapes. Its values are still read and must be valid.
        if (data[at] == '*')
            row.deleted = true;
        else if (data[at] != ' ')
            throw BakeError::document("A .dbf row has an invalid deletion marker.");
        ++at;
        for (const Field& field : fields) {
            const std::string_view raw(data.data() + at, field.length);
            at += field.length;
            // A byte above ASCII means a different character in each encoding, so the file is
            // refused instead of guessing.
            if (encoding == Encoding::unspecified &&
                std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                throw BakeError::document("The .dbf text encoding is unspecified. Add a UTF-8 or Windows-1252 .cpg file first.");
            const auto text = decode(raw, encoding);
            if (!text)
                throw BakeError::document("The .dbf text doesn't match its encoding.");
            // This views the decoded text, which lives until the end of the loop body.
            const std::string_view value = trimmedValue(*text);
            DataValue converted;
            // Shapelib and GDAL write a null number as asterisks across the field.
            const bool asterisks = (field.type == 'N' || field.type == 'F') &&
                                   value.find_first_not_of('*') == std::string_view::npos;
            // Blank fields become null for all types, so a text attribute is never an empty
            // string.
            if (value.empty() || asterisks) {
                converted = DataValue::null();
            } else if (field.type == 'N' || field.type == 'F') {
                const auto number = NumberText::finiteStrtodValue(value);
                if (!number)
                    throw BakeError::document("A .dbf numeric attribute is invalid.");
                // Rewriting the parsed number removes padding that JSON wouldn't accept: 007.50
                // becomes 7.5.
                converted = DataValue::number(NumberText::shortest(*number));
            } else if (field.type == 'L') {
                // Clearing the bit 0x20 raises a lower-case ASCII letter, so t and T agree.
                // Anything but Y, T, N or F, such as a question mark for an unset value, becomes
                // null.
                const char c = value.size() == 1 ? static_cast<char>(value[0] & ~0x20) : '?';
                converted = (c == 'Y' || c == 'T')   ? DataValue::boolean(true)
                            : (c == 'N' || c == 'F') ? DataValue::boolean(false)
                                                     : DataValue::null();
            } else {
                // Dates stay text as stored, for example 20240131.
                converted = DataValue::string(value);
            }
            row.values.emplace_back(field.name, std::move(converted));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Checks the projection, then the header, then the table, and only then walks the geometry. The
// result holds the non-null shapes whose rows aren't deleted; if none is left, the call fails.
std::vector<Feature> shapefile(const fs::path& path, const BakeJob* job) {
    requireProjection(path);
    const std::string data = file(path, maxShapeBytes);
    if (data.size() < 100)
        throw BakeError::document("The Shapefile header is truncated.");
    Bytes header(data);
    if (header.beAt(0, 4) != 9994)
        throw BakeError::document("This isn't a Shapefile.");
    // The header gives the file length in 16-bit words, hence the doubling. It must match exactly,
    // so a truncated file or one with extra bytes is refused.
    if (header.beAt(24, 4) * 2 != data.size() || header.leAt(28, 4) != 1000)
        throw BakeError::document("The Shapefile header is damaged.");
    const std::uint64_t shapeType = header.leAt(32, 4);
    if (shapeType != 1 && shapeType != 3 && shapeType != 5 && shapeType != 8)
        throw BakeError::document("Only 2D point, multipoint, polyline and polygon Shapefiles are supported.");
    const auto rows = dbf(path);

    std::vector<Feature> features;
    std::size_t records = 0;
    std::uint64_t pointTotal = 0;
    // The cursor that checked the header now walks the records, which begin right after its 100
    // bytes.
    header.seek(100);
    while (!header.atEnd()) {
        checkCancelled(job);
        if (records == maxRecords)
            throw BakeError::document("The Shapefile has more than 100,000 records.");
        // The record number is read past and not checked; pairing with the table relies on
        // position alone.
        header.u32be();
        const std::uint64_t length = header.u32be();
        // Lengths count 16-bit words, and the shape type alone takes two.
        if (length < 2)
            throw BakeError::document("A Shapefile record is damaged.");
        // A cursor of its own confines the record, so wrong counts inside it can't read into the
        // next one.
        Bytes content(header.take(length * 2));
        const std::uint32_t type = content.u32le();
        if (type != 0 && type != shapeType)
            throw BakeError::document("The Shapefile mixes unsupported geometry types.");
        // Counted before null shapes are skipped, because those have a table row too.
        const std::size_t index = records++;
        const DBFRow* row = nullptr;
        if (rows) {
            if (index >= rows->size())
                throw BakeError::document("The .dbf has fewer rows than the Shapefile.");
            row = &(*rows)[index];
        }
        if (type == 0) {
            if (!content.atEnd())
                throw BakeError::document("A null Shapefile record has trailing data.");
            continue;
        }
        Feature feature;
        if (type == 1) {
            const Position p = point(content);
            ++pointTotal;
            if (pointTotal > maxPoints)
                throw BakeError::document(tooManyPoints);
            feature.type = "Point";
            feature.coordinates = {{{p}}};
            feature.paths = {{p}};
        } else if (type == 8) {
            // Steps over the bounding box, four doubles that aren't needed here.
            content.skip(32);
            const std::uint64_t n = content.u32le();
            if (n > maxPoints)
                throw BakeError::document(tooMany);
            // A point takes 16 bytes. Dividing what is left, instead of multiplying the count,
            // checks it without overflow and before the loop begins.
            if (n == 0 || content.remaining() / 16 < n)
                throw BakeError::document("The Shapefile point count is invalid.");
            if (pointTotal + n > maxPoints)
                throw BakeError::document(tooManyPoints);
            pointTotal += n;
            Line points;
            for (std::uint64_t i = 0; i < n; ++i) {
                points.push_back(point(content));
                // Each point becomes a path of its own, so the other map formats get separate
                // places and not a line.
                feature.paths.push_back({points.back()});
            }
            feature.type = "MultiPoint";
            feature.coordinates = {{std::move(points)}};
        } else {
            content.skip(32);
            const std::uint64_t partCount = content.u32le();
            const std::uint64_t pointCount = content.u32le();
            if (partCount > maxParts || pointCount > maxPoints)
                throw BakeError::document(tooMany);
            if (partCount == 0 || pointCount == 0 || pointCount < partCount || content.remaining() / 4 < partCount)
                throw BakeError::document("The Shapefile part count is invalid.");
            if (pointTotal + pointCount > maxPoints)
                throw BakeError::document(tooManyPoints);
            std::vector<std::uint64_t> starts;
            for (std::uint64_t i = 0; i < partCount; ++i) {
                const std::uint64_t start = content.u32le();
                if (start >= pointCount)
                    throw BakeError::document(tooMany);
                // The indexes must start at 0 and rise strictly, so no point is skipped or used
                // twice and no part is empty.
                if ((i == 0 && start != 0) || (i > 0 && start <= starts.back()))
                    throw BakeError::document("The Shapefile part indexes are invalid.");
                starts.push_back(start);
            }
            if (content.remaining() / 16 < pointCount)
                throw BakeError::document("The Shapefile part indexes are invalid.");
            pointTotal += pointCount;
            std::vector<Line> parts;
            for (std::uint64_t i = 0; i < partCount; ++i) {
                // A part ends where the next begins, and the last ends at the point count. Starts
                // 0 and 5 with 9 points give parts of 5 and 4.
                const std::uint64_t stop = i + 1 < partCount ? starts[i + 1] : pointCount;
                Line part;
                part.reserve(static_cast<std::size_t>(stop - starts[i]));
                for (std::uint64_t k = starts[i]; k < stop; ++k)
                    part.push_back(point(content));
                parts.push_back(std::move(part));
            }
            feature.isPath = true;
            if (type == 3) {
                for (const Line& part : parts)
                    if (part.size() < 2)
                        throw BakeError::document("A polyline has fewer than two points.");
                feature.type = parts.size() == 1 ? "LineString" : "MultiLineString";
                // The parts are copied here, and polygonGroups copies its rings as well, because
                // the originals are moved into paths afterwards.
                feature.coordinates = {parts};
            } else {
                auto groups = polygonGroups(parts);
                feature.type = groups.size() == 1 ? "Polygon" : "MultiPolygon";
                feature.coordinates = std::move(groups);
            }
            feature.paths = std::move(parts);
        }
        // Leftover bytes mean the record holds more than the 2D geometry just read, or that its
        // length is wrong.
        if (!content.atEnd())
            throw BakeError::document("A Shapefile record has unsupported or extra geometry data.");
        // Deleted shapes are dropped only after full validation, and their points count towards
        // the total.
        if (row && row->deleted)
            continue;
        if (row)
            feature.properties = row->values;
        features.push_back(std::move(feature));
    }
    // A table that is too short fails inside the loop, so this catches one with rows left over.
    if (rows && rows->size() != records)
        throw BakeError::document("The .dbf row count doesn't match the Shapefile records.");
    if (features.empty())
        throw BakeError::document("This Shapefile has no nonempty geometry.");
    return features;
}

// GeoJSON keeps the geometry types and attributes. For the other formats a feature is split into
// one map feature per path, so polygon holes become paths of their own.
void write(const std::vector<Feature>& features, OutputFormat format, const fs::path& target) {
    if (format == OutputFormat::geojson) {
        // Compact, keys sorted: "features" before "type"; "geometry", "properties", "type" in a feature.
        std::string out = "{\"features\":[";
        for (std::size_t i = 0; i < features.size(); ++i) {
            const Feature& feature = features[i];
            out += i ? ",{\"geometry\":{\"coordinates\":" : "{\"geometry\":{\"coordinates\":";
            jsonCoordinates(out, feature);
            out += ",\"type\":";
            jsonText(out, feature.type);
            out += "},\"properties\":{";
            std::vector<const std::pair<std::string, DataValue>*> sorted;
            for (const auto& property : feature.properties)
                sorted.push_back(&property);
            // Sorts pointers, so the attributes themselves keep their field order. Names compare
            // byte by byte, which puts upper-case letters before lower-case ones.
            std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (std::size_t k = 0; k < sorted.size(); ++k) {
                if (k)
                    out += ',';
                jsonText(out, sorted[k]->first);
                out += ':';
                jsonValue(out, sorted[k]->second);
            }
            out += "},\"type\":\"Feature\"}";
        }
        out += "],\"type\":\"FeatureCollection\"}";
        Platform::writeNewFile(target, out);
        return;
    }
    Geo::Features mapped;
    for (const Feature& feature : features) {
        // The first attribute, in field order, whose name is "name" in any letter case.
        std::optional<std::string> name;
        for (const auto& [key, value] : feature.properties) {
            if (lowercased(key) == "name") {
                if (value.isString())
                    name = std::string(value.text());
                // The search ends at the first match even if its value isn't text, so a null NAME
                // leaves the feature unnamed despite a later Name field.
                break;
            }
        }
        for (const Line& path : feature.paths) {
            Geo::Feature out;
            out.name = name;
            out.isPath = feature.isPath;
            for (const Position& p : path) {
                Geo::Point point;
                // Positions hold longitude first, so the two are swapped here.
                point.latitude = p[1];
                point.longitude = p[0];
                point.name = name;
                out.points.push_back(std::move(point));
            }
            mapped.push_back(std::move(out));
        }
    }
    Geo::write(mapped, format, target);
}

} // namespace KilnhouseCore::ShapeGeometry

namespace KilnhouseCore {

const ContributedShapeReader ContributedShapeReader::shared;

bool ContributedShapeReader::claims(std::string_view ext, std::span<const std::uint8_t> head, const fs::path&) const {
    // The bytes 0, 0, 0x27, 0x0A are the big-endian number 9994 that shapefile requires, as 0x27 *
    // 256 + 0x0A = 9994. A head of 100 bytes shows that the full header is present.
    return ext == "shp" && head.size() >= 100 && head[0] == 0 && head[1] == 0 && head[2] == 0x27 && head[3] == 0x0A;
}

void ContributedShapeReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.family = FileFamily::geo;
    info.detail = "Shapefile · WGS 84 · GeoJSON keeps geometry/attributes; other outputs keep names/paths";
}

bool ContributedShapeReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                     std::span<const fs::path> urls, const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    if (!Geo::isMapOutput(format))
        return false;
    // The source is read and validated completely before the first output is written, and the same
    // features then serve all targets.
    const auto features = ShapeGeometry::shapefile(source.url, context.job.get());
    for (const fs::path& url : urls) {
        checkCancelled(context.job.get());
        ShapeGeometry::write(features, format, url);
    }
    return true;
}

} // namespace KilnhouseCore
