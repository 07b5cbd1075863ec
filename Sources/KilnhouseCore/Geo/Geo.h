#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore {

class BakeJob;

// The one model every map format passes through: features that are either a set of places or one path.
// No coordinate system, no attributes beyond names: readers flatten polygons into paths.
namespace Geo {

struct Point {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> elevation;
    // As the source writes it (trimmed); NMEA and FIT give ISO 8601 UTC text.
    std::optional<std::string> time;
    std::optional<std::string> name;
};

struct Feature {
    std::optional<std::string> name;
    std::vector<Point> points;
    bool isPath = false;
};

using Features = std::vector<Feature>;

// The largest GPX, KML (also inside a KMZ), GeoJSON or TCX text read: 128 MiB is accepted.
inline constexpr std::size_t maxDocumentBytes = 134'217'728;

// The features of a GPX, KML, KMZ, GeoJSON or TCX file in document order; throws BakeError with the
// file's sentence, or std::filesystem::filesystem_error when the file can't be read.
Features read(const std::filesystem::path& path);

// The same reading on bytes already in memory; `name` is the file name used in sentences and `ext`
// the lower-cased extension that picks GeoJSON ("geojson", "json") or XML (anything else).
Features readBytes(std::string_view bytes, std::string_view ext, std::string_view name);

// Writes the features as GPX, KML, GeoJSON or TCX, or as a table of points in any other data format,
// to a file that must not exist yet. An empty list fails with "There are no places or tracks to save.".
void write(const Features& features, OutputFormat format, const std::filesystem::path& path);

// The text of a writer alone (GPX, KML, GeoJSON or TCX), without the empty-list check; `now` dates a
// TCX activity whose points have no time.
std::string text(const Features& features, OutputFormat format, std::string_view now);

// The number text the writers use: shortest round trip, 52.0 for whole numbers, 1e-05 below 0.0001.
// Callers never pass a non-finite value.
std::string number(double value);

// ISO 8601 UTC text of seconds since 1970 (2024-05-01T12:34:56Z); three fraction digits when the
// seconds aren't whole and `fraction` is set.
std::string isoTime(double unixSeconds, bool fraction = false);

// The six outputs the map readers write.
bool isMapOutput(OutputFormat format);

// The whole of a regular file opened without following a final link, read from the opened descriptor
// so nothing swapped in afterwards is read. More than `limit` bytes give BakeError::document(tooLarge);
// anything but a regular file gives `notRegular` when it is set. Open and read failures throw
// std::filesystem::filesystem_error.
std::string loadFile(const std::filesystem::path& path, std::size_t limit, const std::string& tooLarge,
                     const std::optional<std::string>& notRegular = std::nullopt);

} // namespace Geo

} // namespace KilnhouseCore
