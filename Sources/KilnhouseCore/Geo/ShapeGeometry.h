#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Geo/Geo.h"

namespace KilnhouseCore {

// Map tables in WGS 84 longitude and latitude: Shapefiles with their .prj, .dbf and .cpg sidecars.
namespace ShapeGeometry {

using Position = std::array<double, 2>; // longitude, latitude
using Line = std::vector<Position>;

struct Feature {
    // "Point", "MultiPoint", "LineString", "MultiLineString", "Polygon" or "MultiPolygon".
    std::string type;
    // Polygons of rings of positions; the type says how deep the GeoJSON coordinates go: a Point is
    // [0][0][0], a MultiPoint or LineString [0][0], a MultiLineString or Polygon [0], a MultiPolygon all.
    std::vector<std::vector<Line>> coordinates;
    // The attributes in field order.
    std::vector<std::pair<std::string, DataValue>> properties;
    // What the other outputs draw: one entry per line, ring or place.
    std::vector<Line> paths;
    bool isPath = false;
};

struct DBFRow {
    std::vector<std::pair<std::string, DataValue>> values;
    bool deleted = false;
};

// The features of the Shapefile at path in record order; throws BakeError.
std::vector<Feature> shapefile(const std::filesystem::path& path, const BakeJob* job);
// Succeeds only when the .prj beside path describes geographic WGS 84.
void requireProjection(const std::filesystem::path& path);
// Rings grouped into polygons, each an exterior ring followed by its holes.
std::vector<std::vector<Line>> polygonGroups(const std::vector<Line>& rings);
// The sidecar with path's stem and the extension in lower case, else in upper case.
std::optional<std::filesystem::path> sibling(const std::filesystem::path& path, std::string_view ext);
// The attribute rows of the .dbf beside the .shp at path; none without one.
std::optional<std::vector<DBFRow>> dbf(const std::filesystem::path& path);
// A regular file (never a link) of at most limit bytes.
std::string file(const std::filesystem::path& path, std::size_t limit);
// The features of the first feature table of the GeoPackage at path (read through sqlite3, read-only);
// throws BakeError.
std::vector<Feature> geopackage(const std::filesystem::path& path, const std::shared_ptr<BakeJob>& job);
// One GeoPackage geometry blob; none for an empty geometry. `total` counts the points read so far.
std::optional<Feature> geometryBlob(std::string_view blob, std::uint64_t& total);
// GeoJSON keeps every attribute; the other map outputs get named paths and places.
void write(const std::vector<Feature>& features, OutputFormat format, const std::filesystem::path& target);

} // namespace ShapeGeometry

class ContributedShapeReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls, const ConversionContext& context) const override;

    static const ContributedShapeReader shared;
};

class ContributedGeoPackageReader final : public ContributedReader {
  public:
    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls, const ConversionContext& context) const override;

    static const ContributedGeoPackageReader shared;
};

} // namespace KilnhouseCore
