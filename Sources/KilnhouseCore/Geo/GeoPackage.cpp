/*
 * Turns the first feature table of a GeoPackage into map features by running the sqlite3
 * command-line tool and parsing the JSON it prints. A claim check looks at the leading bytes and
 * the table list; conversion then queries the metadata, the column names and last the rows, and
 * the later statements are built from names the earlier ones returned. Geometry travels as hex
 * text, is turned back into bytes, and passes a header check before a recursive WKB decoder reads
 * it. One running point total is carried through all rows of a conversion, so the point limit
 * holds for the whole table and not for each feature.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Geo/ShapeGeometry.h"
#include "KilnhouseCore/Geo/ShapeLimits.h"
#include "KilnhouseCore/Records/Database.h"
#include "Platform/ByteCursor.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::ShapeGeometry {

namespace {

// 64 MiB of JSON for one statement, handed to the process runner as its output limit.
constexpr std::size_t maxOutputBytes = 67'108'864;
constexpr std::size_t maxColumns = 1'024;
constexpr std::uint64_t maxRows = 100'000;
// Counted in hex digits, two to a byte, so one geometry may hold up to 16 MiB of binary data.
constexpr std::size_t maxHex = 33'554'432;
// Multipart parts are decoded before their type is compared with the expected one, so this limit
// is what stops multiparts nested in multiparts from recursing as deep as the data says.
constexpr int maxDepth = 8;
// The alias under which the row query returns the geometry as hex. A table that already has a
// column of this name is refused, so the key can't be mistaken for an attribute.
constexpr std::string_view geometryColumn = "__brindlewood_geometry__";

// The rows of one statement as objects of column name to value.
std::vector<DataValue> query(const Database::Readable& database, const std::string& sql,
                             const std::shared_ptr<BakeJob>& job,
                             double timeout) {
    ProcessRunner::RunOptions options;
    options.job = job;
    options.timeout = timeout;
    options.outputLimit = maxOutputBytes;
    // No start-up file of the user's, read-only, and the untrusted-schema and query-only pragmas ahead
    // of every statement.
    const auto result = ProcessRunner::run(
        "/usr/bin/sqlite3",
        {"-init", "/dev/null", "-readonly", "-batch", "-json", database.uri(),
         "PRAGMA trusted_schema=OFF; PRAGMA query_only=ON; " + sql},
        options);
    if (result.status != 0)
        throw BakeError::document("The GeoPackage feature table couldn't be read.");
    // A statement without rows prints nothing at all, not an empty array, so this has to be
    // handled before the parser would reject the empty text.
    if (result.output.empty())
        return {};
    const std::string_view text(reinterpret_cast<const char*>(result.output.data()), result.output.size());
    DataValue rows;
    try {
        rows = JSONText(text).parse();
    } catch (const JSONText::Failure&) {
        throw BakeError::document("The GeoPackage query returned invalid data.");
    }
    if (!rows.isArray())
        throw BakeError::document("The GeoPackage query returned invalid data.");
    std::vector<DataValue> list;
    for (const DataValue& row : rows.items()) {
        if (!row.isObject())
            throw BakeError::document("The GeoPackage query returned invalid data.");
        list.push_back(row);
    }
    return list;
}

std::string literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// Quotes a table or column name the same way with double quotes: a"b becomes "a""b".
std::string identifier(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// A missing column, a JSON null and a text value all give no number, so the caller needs just one
// test for an unusable reference system id.
std::optional<double> number(const DataValue* value) {
    if (!value || !value->isNumber())
        return std::nullopt;
    return NumberText::strtodValue(value->text());
}

std::uint32_t u32(Bytes& bytes, bool little) {
    return little ? bytes.u32le() : bytes.u32be();
}

// Reads n coordinate pairs and adds them to the running total. The size test divides the remaining
// bytes by 16, the size of a pair, so a huge n can't overflow a multiplication: with 40 bytes
// left, 40 / 16 is 2 and n = 3 is refused. It also runs before the reserve, which keeps a false
// count from claiming memory.
Line points(Bytes& bytes, bool little, std::uint64_t n, std::uint64_t& total) {
    if (bytes.remaining() / 16 < n || total + n > maxPoints)
        throw BakeError::document("The map has too many or truncated points.");
    total += n;
    Line line;
    line.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        // Each double is read as a 64-bit integer first so that the byte order is settled, and its
        // bits are then copied into the double unchanged. X is the longitude and y the latitude.
        const std::uint64_t rawX = little ? bytes.u64le() : bytes.u64be();
        const std::uint64_t rawY = little ? bytes.u64le() : bytes.u64be();
        double x, y;
        std::memcpy(&x, &rawX, sizeof x);
        std::memcpy(&y, &rawY, sizeof y);
        // The range test also catches projected data labelled as WGS 84: an easting of 500000
        // metres fails here. NaN needs the finite test, because its comparisons with 180 and 90
        // are false.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 180 || std::fabs(y) > 90)
            throw BakeError::document("These coordinates are outside WGS 84 longitude and latitude. Reproject the map to EPSG:4326 first.");
        line.push_back({x, y});
    }
    return line;
}

// Decodes one geometry at the cursor and leaves the cursor just behind it, so the parts of a
// multipart can be read one after another. Each part is a complete geometry with its own byte
// order and type, which is why the function calls itself.
Feature wkb(Bytes& bytes, int depth, std::uint64_t& total) {
    if (depth > maxDepth)
        throw BakeError::document("The map geometry is nested too deeply.");
    const std::uint8_t order = bytes.u8();
    if (order > 1)
        throw BakeError::document("A WKB geometry has an invalid byte order.");
    const bool little = order == 1;
    const std::uint32_t type = u32(bytes, little);
    Feature feature;
    switch (type) {
    case 1: {
        const Line p = points(bytes, little, 1, total);
        feature.type = "Point";
        // The coordinates nest as polygons, then rings or lines, then points, for every type. A
        // single point therefore sits at coordinates[0][0][0], and the multipart branch relies on
        // that shape.
        feature.coordinates = {{p}};
        feature.paths = {p};
        return feature;
    }
    case 2: {
        const std::uint64_t n = u32(bytes, little);
        if (n > maxPoints)
            throw BakeError::document(tooMany);
        if (n < 2)
            throw BakeError::document("A WKB line has fewer than two points.");
        Line line = points(bytes, little, n, total);
        feature.type = "LineString";
        feature.isPath = true;
        feature.coordinates = {{line}};
        feature.paths = {std::move(line)};
        return feature;
    }
    case 3: {
        const std::uint64_t count = u32(bytes, little);
        if (count > maxParts)
            throw BakeError::document(tooMany);
        // Each ring needs at least its four-byte point count, so a count above a quarter of the
        // remaining bytes can't be true and is refused before the loop.
        if (count == 0 || bytes.remaining() / 4 < count)
            throw BakeError::document("A WKB polygon has invalid rings.");
        std::vector<Line> rings;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t n = u32(bytes, little);
            if (n > maxPoints)
                throw BakeError::document(tooMany);
            // The smallest ring is a triangle with its first point repeated at the end, which
            // makes four points.
            if (n < 4)
                throw BakeError::document("A polygon ring has fewer than four points.");
            Line ring = points(bytes, little, n, total);
            // The two ends must be exactly equal; there is no tolerance for rounding.
            if (ring.front() != ring.back())
                throw BakeError::document("A polygon ring isn't closed.");
            rings.push_back(std::move(ring));
        }
        feature.type = "Polygon";
        feature.isPath = true;
        // The rings are copied here and moved on the next line, so these two assignments can't
        // change places.
        feature.coordinates = {rings};
        feature.paths = std::move(rings);
        return feature;
    }
    case 4:
    case 5:
    case 6: {
        const std::uint64_t count = u32(bytes, little);
        if (count > maxParts)
            throw BakeError::document(tooMany);
        // The smallest part is five bytes: one for the byte order and four for the type.
        if (count == 0 || bytes.remaining() / 5 < count)
            throw BakeError::document("A WKB multipart geometry is invalid.");
        const std::string_view single = type == 4 ? "Point" : type == 5 ? "LineString" : "Polygon";
        feature.type = type == 4 ? "MultiPoint" : type == 5 ? "MultiLineString" : "MultiPolygon";
        feature.isPath = type != 4;
        // Starts with one empty entry. Points and lines are collected in it, while polygons are
        // appended behind it and the empty entry is removed at the end.
        feature.coordinates.emplace_back();
        for (std::uint64_t i = 0; i < count; ++i) {
            Feature part = wkb(bytes, depth + 1, total);
            if (part.type != single)
                throw BakeError::document("A WKB multipart geometry mixes different types.");
            if (type == 4)
                feature.coordinates[0].push_back(part.coordinates[0][0]);
            else if (type == 5)
                feature.coordinates[0].push_back(std::move(part.coordinates[0][0]));
            for (Line& path : part.paths)
                feature.paths.push_back(std::move(path));
            // A polygon keeps all its rings together in an entry of its own, so holes stay with
            // the outline they belong to.
            if (type == 6)
                feature.coordinates.push_back(std::move(part.coordinates[0]));
        }
        if (type == 4) {
            // A MultiPoint's coordinates are its points in one list.
            Line all;
            // The points arrived as lines of one point each, so {a}, {b}, {c} become the one line
            // {a, b, c}. The paths stay separate, one per point.
            for (const Line& p : feature.coordinates[0])
                all.push_back(p.front());
            feature.coordinates = {{std::move(all)}};
        } else if (type == 6) {
            // Drops the empty entry from the start, which makes entry 0 the first polygon.
            feature.coordinates.erase(feature.coordinates.begin());
        }
        return feature;
    }
    // WKB gives geometries with Z or M values other type codes, so they end up here along with
    // collections and curves.
    default:
        throw BakeError::document("Only 2D WKB points, lines, polygons and their multipart forms are supported.");
    }
}

// Takes upper-case digits only, which is how SQLite's hex() writes them; anything else gives -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Decodes a GeoPackage geometry: the magic and version, a flags byte, the reference system id, an
// optional envelope, then WKB. Gives nothing for a geometry flagged as empty and throws for a
// malformed or unsupported one. The caller owns `total` and passes the same variable for every
// row.
std::optional<Feature> geometryBlob(std::string_view blob, std::uint64_t& total) {
    Bytes bytes(blob);
    if (blob.size() < 8 || blob[0] != 'G' || blob[1] != 'P' || blob[2] != 0)
        throw BakeError::document("A GeoPackage geometry header is invalid.");
    const auto flags = static_cast<std::uint8_t>(blob[3]);
    // Bit 0 of the flags is the header's byte order, bits 1 to 3 the envelope kind and bit 4 the
    // empty mark. Flags of 3 mean little-endian with envelope kind 1: 32 bytes are skipped after
    // the eight-byte header, and the WKB starts at byte 40.
    const unsigned envelope = (flags >> 1) & 0x07;
    // Values above 31 have a bit set beyond the empty mark. The envelope test also keeps the index
    // within the envelopeBytes table below.
    if (flags > 31 || envelope > 4)
        throw BakeError::document("Extended GeoPackage geometries aren't supported.");
    bytes.seek(4);
    // This byte order covers the header only; the WKB that follows states its own.
    const std::uint32_t srs = (flags & 1) ? bytes.u32le() : bytes.u32be();
    if (srs != 4326)
        throw BakeError::document("A GeoPackage geometry isn't WGS 84. Reproject it to EPSG:4326 first.");
    static constexpr std::size_t envelopeBytes[] = {0, 32, 48, 48, 64};
    bytes.skip(envelopeBytes[envelope]);
    if (flags & 0x10)
        return std::nullopt;
    Feature feature = wkb(bytes, 0, total);
    // Bytes left over mean the counts inside the WKB don't match the size of the blob, so the
    // whole geometry is refused.
    if (!bytes.atEnd())
        throw BakeError::document("A GeoPackage geometry has trailing data.");
    return feature;
}

std::vector<Feature> geopackage(const fs::path& path, const std::shared_ptr<BakeJob>& job) {
    const std::shared_ptr<BakeJob>& shared = job;
    const std::string unsupported =
        "This GeoPackage has no supported feature table. Reproject its first feature table to WGS 84 (EPSG:4326) first.";
    // Read without leaving "-shm" or "-wal" files beside the source.
    const Database::Readable database(path, std::nullopt);
    // The join with sqlite_schema leaves out views and metadata rows whose table doesn't exist.
    // Only the first remaining table by name is considered: when it uses another reference system
    // the file is refused, even if a later table is WGS 84.
    const auto tables = query(database,
                              "SELECT c.table_name,g.column_name,g.srs_id,c.srs_id AS contents_srs FROM gpkg_contents c "
                              "JOIN gpkg_geometry_columns g ON c.table_name=g.table_name JOIN sqlite_schema s ON "
                              "s.name=c.table_name AND s.type='table' WHERE c.data_type='features' ORDER BY "
                              "c.table_name LIMIT 1;",
                              shared, 30);
    if (tables.empty())
        throw BakeError::document(unsupported);
    const DataValue& first = tables.front();
    const DataValue* table = first.find("table_name");
    const DataValue* column = first.find("column_name");
    const auto srs = number(first.find("srs_id"));
    const auto contents = number(first.find("contents_srs"));
    // The reference system is recorded in both metadata tables, and both must say 4326. Each
    // geometry's own header is checked again when it is decoded.
    if (!table || !table->isString() || !column || !column->isString() || !srs || !contents || *srs != 4326 ||
        *contents != 4326)
        throw BakeError::document(unsupported);
    const std::string tableName(table->text());
    const std::string geometryName(column->text());

    std::vector<std::string> names;
    // The limit is one more than maxColumns, so a table that is too wide shows up as 1,025 names
    // instead of being cut to an acceptable 1,024.
    for (const DataValue& row :
         query(database, "SELECT name FROM pragma_table_info(" + literal(tableName) + ") LIMIT 1025;", shared, 30)) {
        const DataValue* name = row.find("name");
        if (name && name->isString())
            names.emplace_back(name->text());
    }
    if (std::find(names.begin(), names.end(), geometryName) == names.end() || names.size() > maxColumns ||
        std::find(names.begin(), names.end(), geometryColumn) != names.end())
        throw BakeError::document("The GeoPackage feature columns aren't supported.");
    std::string select;
    // Blob attributes are turned into hex text because JSON can't carry raw bytes; other values
    // pass through under their own name. Every piece ends with a comma, which the geometry column
    // added after the loop completes.
    for (const std::string& name : names) {
        if (name == geometryName)
            continue;
        const std::string q = identifier(name);
        select += "CASE WHEN typeof(" + q + ")='blob' THEN hex(" + q + ") ELSE " + q + " END AS " + q + ",";
    }
    select += "hex(" + identifier(geometryName) + ") AS " + std::string(geometryColumn);
    // Wide tables get fewer rows: with 20 columns the limit is at most a twentieth of maxCells.
    // The division can't be by zero, since the geometry column was found among the names above.
    const std::uint64_t limit = std::min<std::uint64_t>(maxRows, maxCells / names.size());
    // Asks for one row more than allowed, so a table that just fits can be told from one that is
    // too long without counting it first.
    const auto rows = query(database,
                            "SELECT " + select + " FROM " + identifier(tableName) + " LIMIT " +
                                std::to_string(limit + 1) + ";",
                            shared, 30);
    if (rows.size() > limit)
        throw BakeError::document("The GeoPackage has too many features or attribute cells to convert safely.");

    std::vector<Feature> features;
    std::uint64_t total = 0;
    for (const DataValue& row : rows) {
        checkCancelled(job.get());
        const DataValue* hex = nullptr;
        std::vector<std::pair<std::string, DataValue>> properties;
        for (const auto& [key, value] : row.members()) {
            if (key == geometryColumn)
                hex = &value;
            else
                properties.emplace_back(key.str(), value);
        }
        if (!hex || !hex->isString())
            throw BakeError::document("A GeoPackage geometry is missing.");
        const std::string_view text = hex->text();
        // SQLite's hex() gives an empty string for NULL, so a row without a geometry is left out
        // here together with its attributes.
        if (text.empty())
            continue;
        if (text.size() > maxHex || text.size() % 2)
            throw BakeError::document("A GeoPackage geometry is too large.");
        std::string blob(text.size() / 2, '\0');
        // Two digits make one byte: "47" gives 4 * 16 + 7 = 71, the letter G that opens the
        // header.
        for (std::size_t i = 0; i < blob.size(); ++i) {
            const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
            if (high < 0 || low < 0)
                throw BakeError::document("A GeoPackage geometry isn't binary data.");
            blob[i] = static_cast<char>(high * 16 + low);
        }
        auto feature = geometryBlob(blob, total);
        // A geometry flagged as empty also drops its row, attributes included.
        if (!feature)
            continue;
        feature->properties = std::move(properties);
        features.push_back(std::move(*feature));
    }
    if (features.empty())
        throw BakeError::document("The GeoPackage has no nonempty supported features.");
    return features;
}

} // namespace KilnhouseCore::ShapeGeometry

namespace KilnhouseCore {

const ContributedGeoPackageReader ContributedGeoPackageReader::shared;

// The extension and the first sixteen bytes are compared before a process is started, so files of
// other kinds cost next to nothing.
bool ContributedGeoPackageReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                         const fs::path& path) const {
    // The length is given because the magic ends in a zero byte, which a view made from the bare
    // literal would leave out.
    constexpr std::string_view magic("SQLite format 3\0", 16);
    if (ext != "gpkg" || head.size() < 16 || std::memcmp(head.data(), magic.data(), 16) != 0)
        return false;
    try {
        ProcessRunner::RunOptions options;
        options.timeout = 2;
        options.outputLimit = 65'536;
        const Database::Readable database(path, std::nullopt);
        const auto result = ProcessRunner::run(
            "/usr/bin/sqlite3",
            {"-init", "/dev/null", "-readonly", "-batch", "-json", database.uri(),
             "PRAGMA trusted_schema=OFF; PRAGMA query_only=ON; SELECT name FROM sqlite_schema WHERE type='table' "
             "AND name='gpkg_contents';"},
            options);
        // Without a gpkg_contents table the statement succeeds but prints nothing, so a plain
        // SQLite database named .gpkg isn't claimed.
        return result.status == 0 && !result.output.empty();
    } catch (const std::exception&) {
        // A file that can't be opened or queried counts as not claimed, so the check itself
        // reports no error.
        return false;
    }
}

void ContributedGeoPackageReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.family = FileFamily::geo;
    info.detail = "GeoPackage · first WGS 84 table · GeoJSON keeps attributes; other outputs keep names/paths";
}

// Returns false before reading anything when the output isn't a map format. Otherwise the table is
// read once and the same features are written to each target, with a cancel check before each one.
bool ContributedGeoPackageReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                          std::span<const fs::path> urls, const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    if (!Geo::isMapOutput(format))
        return false;
    const auto features = ShapeGeometry::geopackage(source.url, context.job);
    for (const fs::path& url : urls) {
        checkCancelled(context.job.get());
        ShapeGeometry::write(features, format, url);
    }
    return true;
}

} // namespace KilnhouseCore
