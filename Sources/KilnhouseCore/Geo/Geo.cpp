/*
 * Reads GPX, KML, KMZ, TCX and GeoJSON into a common list of features, each a set of points marked
 * as a path or as places. The extension picks the route: JSON goes through a parsed tree, a KMZ is
 * first unpacked to its KML, and everything else goes through one event-driven XML scanner. That
 * scanner keeps its state between tags, so its result depends on start, text and end events
 * arriving in document order. Unusable coordinates are mostly dropped quietly, while a document
 * that can't be parsed throws an error with the file's name.
 */
#include "KilnhouseCore/Geo/Geo.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "Platform/FileSystem.h"
#include "Platform/XMLEvents.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::Geo {

namespace {

std::string fileName(const fs::path& path) {
    return path.filename().string();
}

// Changes ASCII letters only, so the result doesn't depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole text as a finite number. Infinities, NaN and overflow count as no number, so no writer
// ever meets one.
std::optional<double> finiteNumber(std::string_view text) {
    // A leading plus sign is removed before parsing, so "+7.5" is read as 7.5.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    return NumberText::finiteValue(text);
}

// Ignores ASCII case in the first argument only, so the wanted name must be given in lower case.
// It compares in place because it runs many times for each tag.
bool sameName(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i])
            return false;
    }
    return true;
}

// ---- GPX, KML and TCX: one scanner that knows the element names of all three ----

class XMLReader {
  public:
    void start(std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        // Text restarts at each opening tag but not at a closing one. The values read in end() are
        // therefore those of elements without children; text before a child element is lost.
        text_.clear();
        if (sameName(name, "wpt") || sameName(name, "trkpt") || sameName(name, "rtept")) {
            const auto lat = Platform::XMLEvents::attribute(attributes, "lat");
            const auto lon = Platform::XMLEvents::attribute(attributes, "lon");
            const auto latitude = lat ? finiteNumber(trimmed(*lat)) : std::nullopt;
            const auto longitude = lon ? finiteNumber(trimmed(*lon)) : std::nullopt;
            // The point opens only when both coordinates are finite numbers. Otherwise its end tag
            // finds nothing to store.
            if (latitude && longitude) {
                point_ = Point{};
                point_->latitude = *latitude;
                point_->longitude = *longitude;
            }
        } else if (sameName(name, "trkseg") || sameName(name, "rte") || sameName(name, "linestring") ||
                   sameName(name, "track")) {
            // A new path starts empty, so points left from an unfinished one can't leak into it.
            pending_.clear();
            pointFlag_ = false;
        } else if (sameName(name, "trackpoint")) {
            // Without this reset, a trackpoint lacking a position or altitude would take over the
            // values of the one before.
            tcxLatitude_.reset();
            tcxLongitude_.reset();
            tcxAltitude_.reset();
            tcxTime_.reset();
        } else if (sameName(name, "point")) {
            pointFlag_ = true;
        } else if (sameName(name, "placemark")) {
            // Keeps an unnamed placemark from taking the name of the placemark before it.
            label_.reset();
        }
    }

    void end(std::string_view name) {
        const std::string_view value = trimmed(text_);
        if (sameName(name, "ele")) {
            if (point_)
                point_->elevation = finiteNumber(value);
        } else if (sameName(name, "time")) {
            // GPX and TCX share this element name, so the value goes both to the TCX state and to
            // an open GPX point.
            tcxTime_ = std::string(value);
            if (point_)
                point_->time = std::string(value);
        } else if (sameName(name, "latitudedegrees")) {
            tcxLatitude_ = finiteNumber(value);
        } else if (sameName(name, "longitudedegrees")) {
            tcxLongitude_ = finiteNumber(value);
        } else if (sameName(name, "altitudemeters")) {
            tcxAltitude_ = finiteNumber(value);
        } else if (sameName(name, "trackpoint")) {
            // A trackpoint may hold other readings without a position; it is then left out of the
            // path.
            if (tcxLatitude_ && tcxLongitude_) {
                Point point;
                point.latitude = *tcxLatitude_;
                point.longitude = *tcxLongitude_;
                point.elevation = tcxAltitude_;
                point.time = tcxTime_;
                pending_.push_back(std::move(point));
            }
        } else if (sameName(name, "track") || sameName(name, "trkseg") || sameName(name, "rte")) {
            // Each segment becomes a feature of its own, so a gap between two segments isn't
            // joined by a line.
            flushPath();
        } else if (sameName(name, "name")) {
            // Inside an open point the name belongs to that point; elsewhere it labels the paths
            // and KML shapes that follow.
            if (point_)
                point_->name = std::string(value);
            else
                label_ = std::string(value);
        } else if (sameName(name, "wpt")) {
            if (point_) {
                Feature feature;
                // The name is copied first, because the next line moves the point away.
                feature.name = point_->name;
                feature.points.push_back(std::move(*point_));
                features_.push_back(std::move(feature));
                point_.reset();
            }
        } else if (sameName(name, "trkpt") || sameName(name, "rtept")) {
            if (point_) {
                pending_.push_back(std::move(*point_));
                // Moving from the point doesn't empty the optional. Without the reset, a later
                // name or elevation would go to a point that is already stored.
                point_.reset();
            }
        } else if (sameName(name, "coordinates")) {
            // Kept until the enclosing point or line string closes, which is when it is known what
            // shape to make.
            coordinates_ = std::string(value);
        } else if (sameName(name, "point") || sameName(name, "linestring")) {
            coordinateFeature(sameName(name, "linestring") && !pointFlag_);
        }
    }

    // Appends, so text that arrives in several pieces is joined before end() reads it.
    void text(std::string_view text) { text_ += text; }

    // Hands over the gathered features and is meant to be called once, after parsing.
    Features take() { return std::move(features_); }

  private:
    void flushPath() {
        if (pending_.empty())
            return;
        Feature feature;
        // The label is copied and not moved, so the further segments of one track get the same
        // name.
        feature.name = label_;
        feature.points = std::move(pending_);
        feature.isPath = true;
        features_.push_back(std::move(feature));
        pending_.clear();
    }

    // KML tuples "lon,lat[,ele]" separated by blanks; parts that aren't numbers are dropped.
    void coordinateFeature(bool isPath) {
        Feature feature;
        std::string_view rest = coordinates_;
        // Each round cuts one tuple off the front. "7.5,46.2,500 8,47" gives two points, the first
        // with elevation 500 and the second with none.
        while (!rest.empty()) {
            const std::size_t start = rest.find_first_not_of(" \n\t");
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            const std::size_t stop = std::min(rest.find_first_of(" \n\t"), rest.size());
            std::string_view tuple = rest.substr(0, stop);
            rest.remove_prefix(stop);
            double numbers[3];
            int count = 0;
            while (!tuple.empty() && count < 3) {
                const std::size_t comma = std::min(tuple.find(','), tuple.size());
                // The count grows only for a number, so "7.5,x,46.2" is read as longitude 7.5 and
                // latitude 46.2.
                if (const auto value = finiteNumber(tuple.substr(0, comma)))
                    numbers[count++] = *value;
                // Removes the comma along with the part; the minimum covers the last part, which
                // has no comma after it.
                tuple.remove_prefix(std::min(comma + 1, tuple.size()));
            }
            // A tuple with fewer than two numbers has no position and is skipped without ending
            // the list.
            if (count < 2)
                continue;
            Point point;
            point.longitude = numbers[0];
            point.latitude = numbers[1];
            if (count == 3)
                point.elevation = numbers[2];
            point.name = label_;
            feature.points.push_back(std::move(point));
        }
        // Cleared even when no point was found, so a later shape without coordinates can't reuse
        // this text.
        coordinates_.clear();
        if (feature.points.empty())
            return;
        feature.name = label_;
        feature.isPath = isPath;
        features_.push_back(std::move(feature));
    }

    std::string text_;
    // The GPX point whose tag is open. It is empty outside such a tag, and that decides where
    // names, times and elevations go.
    std::optional<Point> point_;
    // Points of the path being read, stored as a feature when its closing tag arrives.
    std::vector<Point> pending_;
    bool pointFlag_ = false;
    std::optional<double> tcxLatitude_, tcxLongitude_, tcxAltitude_;
    std::optional<std::string> tcxTime_;
    // The latest name found outside a GPX point.
    std::optional<std::string> label_;
    std::string coordinates_;
    Features features_;
};

Features readXML(std::string_view bytes, std::string_view name) {
    // The handlers refer to this reader, so both must live until the parse call returns.
    XMLReader reader;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        reader.start(element, attributes);
    };
    handlers.onEnd = [&](std::string_view element) { reader.end(element); };
    handlers.onText = [&](std::string_view text) { reader.text(text); };
    // CDATA is never collected: a name written as a CDATA section reads as empty text.
    handlers.includeCDATA = false;
    // Features collected before a syntax error are discarded with the reader, so a broken document
    // gives no partial result.
    if (!Platform::XMLEvents::parse(bytes, handlers, maxDocumentBytes))
        throw BakeError::document(std::string(name) + " isn't valid GPX or KML.");
    return reader.take();
}

// ---- GeoJSON ----

std::optional<double> jsonNumber(const DataValue& value) {
    // Works from the number's text, so a literal too large for a double, such as 1e999, gives no
    // value instead of infinity.
    return value.isNumber() ? finiteNumber(value.text()) : std::nullopt;
}

// An array of numbers, at least two: longitude, latitude and an optional elevation.
std::optional<Point> position(const DataValue& value) {
    if (!value.isArray() || value.items().size() < 2)
        return std::nullopt;
    double numbers[3] = {0, 0, 0};
    std::size_t index = 0;
    for (const DataValue& item : value.items()) {
        // One item that isn't a number rejects the position, even beyond the third place, where
        // numbers are otherwise ignored.
        if (!item.isNumber())
            return std::nullopt;
        const auto number = jsonNumber(item);
        if (index < 3) {
            // A non-finite longitude or latitude drops the position; a non-finite elevation is absent.
            if (!number && index < 2)
                return std::nullopt;
            // NaN stands for an unusable elevation until the check below, so [7.5, 46.2, 1e999]
            // becomes a point without elevation.
            numbers[index] = number.value_or(NAN);
        }
        ++index;
    }
    Point point;
    point.longitude = numbers[0];
    point.latitude = numbers[1];
    if (index >= 3 && std::isfinite(numbers[2]))
        point.elevation = numbers[2];
    return point;
}

// Returns null for anything but an object, so callers can look up keys without checking the kind
// first.
const DataValue* member(const DataValue& object, std::string_view key) {
    return object.isObject() ? object.find(key) : nullptr;
}

// Accepts a null object, which lets a feature without properties take the same path as one with
// them.
std::optional<std::string> textMember(const DataValue* object, std::string_view key) {
    const DataValue* value = object ? member(*object, key) : nullptr;
    if (value && value->isString())
        return std::string(value->text());
    return std::nullopt;
}

// Collections inside collections are rare; the bound keeps hostile nesting off the stack.
constexpr int maxCollectionDepth = 16;

// One geometry's features: a point or several as places, lines and rings as one path, a collection as
// its members in order. The times list belongs to a single line string.
void geoJSONGeometry(const DataValue& geometry, const std::optional<std::string>& name,
                     const std::optional<std::string>& time,
                     const std::optional<std::vector<std::string>>& times, Features& features, int depth) {
    const DataValue* type = member(geometry, "type");
    if (!type || !type->isString())
        return;
    const std::string_view kind = type->text();
    if (kind == "GeometryCollection") {
        const DataValue* members = member(geometry, "geometries");
        // The outermost geometry has depth 0, so collections at depths 0 to 15 are opened and a
        // deeper one is ignored without an error.
        if (!members || !members->isArray() || depth >= maxCollectionDepth)
            return;
        // The name passes down to the members but the time doesn't, as it can't be tied to one of
        // them.
        for (const DataValue& item : members->items())
            if (item.isObject())
                geoJSONGeometry(item, name, std::nullopt, std::nullopt, features, depth + 1);
        return;
    }
    const DataValue* coordinates = member(geometry, "coordinates");

    Feature feature;
    feature.name = name;
    if (kind == "Point" || kind == "MultiPoint") {
        const auto add = [&](const DataValue& element) {
            auto point = position(element);
            if (!point)
                return;
            point->name = name;
            // A single point carries the feature's time; the points of a multi-point have none of their own.
            if (kind == "Point")
                point->time = time;
            feature.points.push_back(std::move(*point));
        };
        // A point's coordinates are the position itself, while a multi-point holds an array of
        // positions.
        if (kind == "Point" && coordinates)
            add(*coordinates);
        else if (coordinates && coordinates->isArray())
            for (const DataValue& element : coordinates->items())
                add(element);
        if (!feature.points.empty())
            features.push_back(std::move(feature));
        return;
    }
    // Only a line string can use the times list, since its positions form a single sequence.
    const bool line = kind == "LineString";
    // How many array levels lie between the coordinates and their positions.
    const int levels = line                                            ? 0
                       : kind == "MultiLineString" || kind == "Polygon" ? 1
                       : kind == "MultiPolygon"                         ? 2
                                                                        : -1;
    // An unknown geometry type is skipped, and the rest of the document is still read.
    if (levels < 0)
        return;
    feature.isPath = true;
    const auto add = [&](const DataValue& element) {
        auto point = position(element);
        if (!point)
            return;
        point->name = name;
        // The number of points added so far picks the time. A list that is too short, or an empty
        // string in it, leaves the point without one.
        if (line && times && feature.points.size() < times->size() &&
            !(*times)[feature.points.size()].empty())
            point->time = (*times)[feature.points.size()];
        feature.points.push_back(std::move(*point));
    };
    // A lambda can't name itself, so it gets itself as an argument to recurse. For a polygon the
    // first level goes over the rings and level 0 over the positions in a ring, which all join one
    // path.
    const auto walk = [&](const auto& self, const DataValue& value, int level) -> void {
        if (!value.isArray())
            return;
        for (const DataValue& element : value.items()) {
            if (level == 0)
                add(element);
            else
                self(self, element, level - 1);
        }
    };
    if (coordinates)
        walk(walk, *coordinates, levels);
    // Unlike the point case, this adds the feature even when none of its positions could be read.
    features.push_back(std::move(feature));
}

void geoJSONFeature(const DataValue& candidate, Features& features) {
    const DataValue* geometry = member(candidate, "geometry");
    // A bare geometry has no "geometry" object, so the candidate itself is then read as one.
    if (!geometry || !geometry->isObject())
        geometry = &candidate;
    const DataValue* properties = member(candidate, "properties");
    if (properties && !properties->isObject())
        properties = nullptr;
    const std::optional<std::string> name = textMember(properties, "name");
    std::optional<std::vector<std::string>> times;
    if (const DataValue* extra = properties ? member(*properties, "coordinateProperties") : nullptr) {
        const DataValue* list = member(*extra, "times");
        if (list && list->isArray()) {
            times.emplace();
            for (const DataValue& item : list->items()) {
                // One entry that isn't a string discards the whole list, because the remaining
                // times could no longer be matched to their points.
                if (!item.isString()) {
                    times.reset();
                    break;
                }
                times->emplace_back(item.text());
            }
        }
    }
    geoJSONGeometry(*geometry, name, textMember(properties, "time"), times, features, 0);
}

Features readGeoJSON(std::string_view bytes, std::string_view name) {
    DataValue root;
    try {
        root = JSONText(bytes).parse();
    } catch (const JSONText::Failure&) {
        throw BakeError::document(std::string(name) + " isn't valid GeoJSON.");
    }
    if (!root.isObject())
        throw BakeError::document(std::string(name) + " isn't valid GeoJSON.");
    Features features;
    const DataValue* type = member(root, "type");
    if (type && type->isString() && type->text() == "FeatureCollection") {
        const DataValue* list = member(root, "features");
        if (!list || !list->isArray())
            return features;
        // Checked for the whole list before any feature is converted, so one bad entry gives an
        // empty result and not a partial one.
        for (const DataValue& item : list->items())
            if (!item.isObject())
                return features;
        for (const DataValue& item : list->items())
            geoJSONFeature(item, features);
        return features;
    }
    // Any other root is read as a single feature or a bare geometry.
    geoJSONFeature(root, features);
    return features;
}

// The first member whose name ends in ".kml" (any case), read by its exact name: names holding
// wildcard characters such as "doc[1].kml" are taken literally.
std::string kmlInside(const fs::path& path) {
    std::optional<std::string> chosen;
    std::optional<std::string> kml;
    // Picks the member by name and returns its size limit. Once one is chosen, later members get
    // 0, even if they also end in ".kml".
    auto cap = [&](std::string_view member) -> std::size_t {
        if (chosen || member.size() < 4 || lowercased(member.substr(member.size() - 4)) != ".kml")
            return 0;
        chosen = std::string(member);
        return maxDocumentBytes;
    };
    auto take = [&](std::string_view member, std::optional<std::string> bytes) {
        if (chosen && member == *chosen)
            kml = std::move(bytes);
    };
    try {
        ZipMembers::walk(path, cap, take);
    } catch (const BakeError& error) {
        // Cancellation must reach the caller. Other archive errors are dropped here: if the KML
        // had already been read it is still used, otherwise the error below is thrown.
        if (error.isCancelled())
            throw;
    }
    if (!kml || kml->empty())
        throw BakeError::document(fileName(path) + " has no KML inside.");
    return std::move(*kml);
}

} // namespace

// The formats that the map writer covers; a reader's convert() can use this to decline the others.
bool isMapOutput(OutputFormat format) {
    using F = OutputFormat;
    return format == F::gpx || format == F::kml || format == F::geojson || format == F::tcx ||
           format == F::csv || format == F::xlsx;
}

std::string loadFile(const fs::path& path, std::size_t limit, const std::string& tooLarge,
                     const std::optional<std::string>& notRegular) {
    Platform::OpenedFile file;
    try {
        file = Platform::openRegularFile(path, !notRegular);
    } catch (const fs::filesystem_error& error) {
        // When the caller supplied a message, these two error codes are reported with it. Other
        // failures, such as a missing file, go on unchanged.
        if (notRegular && (error.code() == std::errc::too_many_symbolic_link_levels ||
                           error.code() == std::errc::invalid_argument))
            throw BakeError::document(*notRegular);
        throw;
    }
    // Refuses an oversized file before any of it is read into memory.
    if (file.size > limit)
        throw BakeError::document(tooLarge);
    std::string bytes = Platform::readToEnd(file, path, limit);
    // The file can grow after its size was taken, so the bytes actually read are checked again.
    if (bytes.size() > limit)
        throw BakeError::document(tooLarge);
    return bytes;
}

Features readBytes(std::string_view bytes, std::string_view ext, std::string_view name) {
    if (bytes.size() > maxDocumentBytes)
        throw BakeError::document(std::string(name) + " is larger than 128 MB.");
    // The comparison is exact, so the extension must come in lower case and without its dot.
    if (ext == "geojson" || ext == "json")
        return readGeoJSON(bytes, name);
    return readXML(bytes, name);
}

Features read(const fs::path& path) {
    // The path's extension includes the dot, which is cut off here: ".KML" becomes "kml". With no
    // extension the text is empty and the file is read as XML.
    const std::string ext = lowercased(path.extension().string().substr(path.has_extension() ? 1 : 0));
    const std::string name = fileName(path);
    if (ext == "kmz")
        return readBytes(kmlInside(path), ext, name);
    return readBytes(loadFile(path, maxDocumentBytes, name + " is larger than 128 MB."), ext, name);
}

} // namespace KilnhouseCore::Geo
