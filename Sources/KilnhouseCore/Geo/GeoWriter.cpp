/*
 * Writes features as GPX, KML, GeoJSON or TCX text, or as a table of points for the general data
 * writer. The four text writers append to one buffer and offer to empty it into the file between
 * points; without a file the same writers leave the whole document in memory. Refusals come before
 * the file is created, and at the end the buffer has to be flushed before the file is finished.
 * Coordinates and elevations share one number format, so a position reads the same in each output.
 */
#include <chrono>
#include <cmath>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/Geo.h"
#include "KilnhouseCore/Images/DrawingArt.h"
#include "Platform/CivilDates.h"
#include "Platform/NewFile.h"
#include "Platform/XMLText.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::Geo {

namespace {

constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The text being written; with a file it goes out in pieces of about a megabyte, so a large track is
// never held twice.
class Out {
  public:
    // Without a file nothing is ever spilled and text() ends up holding the complete document. The
    // file is borrowed and must outlive this object.
    explicit Out(Platform::NewFile* file = nullptr) : file_(file) {}
    Out& operator+=(std::string_view text) {
        text_ += text;
        return *this;
    }
    Out& operator+=(char c) {
        text_ += c;
        return *this;
    }
    std::string& text() { return text_; }
    // Called between points.
    void spill() {
        // The size is tested only when a writer calls, so the buffer can pass 1,048,576 bytes by
        // whatever was added since the last call.
        if (file_ && text_.size() >= (1u << 20)) {
            file_->write(text_);
            text_.clear();
        }
    }
    // Writes what is left below the spill size. Leaving this call out would lose the end of the
    // document, and all of a small one. The file itself is finished by its owner.
    void finish() {
        if (file_) {
            file_->write(text_);
            text_.clear();
        }
    }

  private:
    Platform::NewFile* file_;
    std::string text_;
};

// Names and times are copied from the source as text, so they go through here; number() output has
// no characters that need escaping.
void escaped(Out& out, std::string_view text) {
    Platform::appendXMLEscaped(out.text(), text);
}

void elevationElement(Out& out, const Point& point) {
    if (!point.elevation)
        return;
    out += "<ele>";
    out += number(*point.elevation);
    out += "</ele>";
}

// Goes through the features twice, because the GPX schema wants all waypoints before the first
// track. In a mixed list the places therefore move ahead of the paths. Waypoints carry the name of
// the point, tracks the name of the feature.
void gpx(Out& out, const Features& features) {
    out += declaration;
    out += "<gpx version=\"1.1\" creator=\"Brindlewood Calyxa\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    for (const Feature& feature : features) {
        if (feature.isPath)
            continue;
        for (const Point& point : feature.points) {
            out += "  <wpt lat=\"" + number(point.latitude) + "\" lon=\"" + number(point.longitude) + "\">";
            elevationElement(out, point);
            // GPX orders a waypoint's children: ele, time, then name.
            if (point.time) {
                out += "<time>";
                escaped(out, *point.time);
                out += "</time>";
            }
            if (point.name) {
                out += "<name>";
                escaped(out, *point.name);
                out += "</name>";
            }
            out += "</wpt>\n";
            out.spill();
        }
    }
    for (const Feature& feature : features) {
        if (!feature.isPath)
            continue;
        out += "  <trk>";
        if (feature.name) {
            out += "<name>";
            escaped(out, *feature.name);
            out += "</name>";
        }
        out += "<trkseg>\n";
        for (const Point& point : feature.points) {
            out += "    <trkpt lat=\"";
            out += number(point.latitude);
            out += "\" lon=\"";
            out += number(point.longitude);
            out += "\">";
            elevationElement(out, point);
            if (point.time) {
                out += "<time>";
                escaped(out, *point.time);
                out += "</time>";
            }
            out += "</trkpt>\n";
            out.spill();
        }
        out += "  </trkseg></trk>\n";
    }
    out += "</gpx>\n";
}

// Writes one placemark per feature in the given order. Times and the names of single points aren't
// written.
void kml(Out& out, const Features& features) {
    out += declaration;
    out += "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n";
    for (const Feature& feature : features) {
        out += "  <Placemark>";
        if (feature.name) {
            out += "<name>";
            escaped(out, *feature.name);
            out += "</name>";
        }
        out += feature.isPath ? "<LineString><coordinates>" : "<Point><coordinates>";
        bool first = true;
        // Spaces separate positions and commas separate the values within one, so no space may
        // follow a comma. Longitude comes first, the reverse of the GPX attributes: longitude
        // -0.5, latitude 52 and elevation 10 give "-0.5,52.0,10.0".
        for (const Point& point : feature.points) {
            if (!first)
                out += ' ';
            first = false;
            out += number(point.longitude);
            out += ',';
            out += number(point.latitude);
            if (point.elevation) {
                out += ',';
                out += number(*point.elevation);
            }
            out.spill();
        }
        out += feature.isPath ? "</coordinates></LineString>" : "</coordinates></Point>";
        out += "</Placemark>\n";
    }
    out += "</Document></kml>\n";
}

// A JSON string with every solidus escaped, as the rest of the map outputs write them.
template <class Text> void jsonString(Text& out, std::string_view text) {
    // Needs nothing but += from its target, so it can fill a plain string or the output buffer.
    // The text a/b comes out as "a\/b", quotes included.
    const std::string quoted = JSONText::quote(text);
    for (const char c : quoted) {
        if (c == '/')
            out += '\\';
        out += c;
    }
}

// Writes one position over several lines, longitude first. The opening bracket is indented as
// well, and no line break follows the closing one, so the caller decides whether a comma comes
// next.
template <class Text> void coordinate(Text& out, const Point& point, std::string_view indent) {
    out += indent;
    out += "[\n";
    out += indent;
    out += "  ";
    out += number(point.longitude);
    out += ",\n";
    out += indent;
    out += "  ";
    out += number(point.latitude);
    if (point.elevation) {
        out += ",\n";
        out += indent;
        out += "  ";
        out += number(*point.elevation);
    }
    out += '\n';
    out += indent;
    out += ']';
}

// Pretty-printed with sorted keys, written by hand so a million points never become a value tree.
void geoJSON(Out& out, const Features& features) {
    out += "{\n  \"features\" : [";
    bool firstFeature = true;
    for (const Feature& feature : features) {
        // The separator is written ahead of each feature, so the last one is never followed by a
        // comma, which JSON doesn't allow.
        out += firstFeature ? "\n" : ",\n";
        firstFeature = false;
        out += "    {\n      \"geometry\" : {\n        \"coordinates\" : ";
        if (feature.isPath) {
            if (feature.points.empty()) {
                out += "[\n\n        ]";
            } else {
                out += "[\n";
                bool first = true;
                for (const Point& point : feature.points) {
                    if (!first)
                        out += ",\n";
                    first = false;
                    coordinate(out, point, "          ");
                    out.spill();
                }
                out += "\n        ]";
            }
        } else if (!feature.points.empty()) {
            // The position starts on the same line as its key, so the eight spaces of indent
            // before the opening bracket are cut off again. A Point geometry holds one position,
            // so only the first point of a place is used.
            std::string inner;
            coordinate(inner, feature.points.front(), "        ");
            out += std::string_view(inner).substr(8);
        } else {
            // A place without points has nothing to show; an empty array keeps the file readable.
            out += "[\n\n        ]";
        }
        out += ",\n        \"type\" : ";
        out += feature.isPath ? "\"LineString\"" : "\"Point\"";
        out += "\n      },\n      \"properties\" : {";
        // True only when at least one point exists and has a time; the use of points.front() for
        // places further down depends on that.
        bool hasTime = false;
        for (const Point& point : feature.points)
            hasTime = hasTime || point.time.has_value();
        // The members are collected first because the layout differs when there are none. They
        // must be added in key order (coordinateProperties, name, time), as nothing sorts them
        // later.
        std::vector<std::pair<std::string_view, std::string>> members;
        if (hasTime && feature.isPath) {
            std::string times = "{\n          \"times\" : [\n";
            bool first = true;
            for (const Point& point : feature.points) {
                if (!first)
                    times += ",\n";
                first = false;
                times += "            ";
                // A point without a time gets an empty string, which keeps the list as long as the
                // coordinates, so entry i belongs to position i.
                jsonString(times, point.time.value_or(""));
            }
            times += "\n          ]\n        }";
            members.emplace_back("coordinateProperties", std::move(times));
        }
        if (feature.name) {
            std::string name;
            jsonString(name, *feature.name);
            members.emplace_back("name", std::move(name));
        }
        if (hasTime && !feature.isPath && feature.points.front().time) {
            std::string time;
            jsonString(time, *feature.points.front().time);
            members.emplace_back("time", std::move(time));
        }
        if (members.empty()) {
            out += "\n\n      }";
        } else {
            bool first = true;
            for (const auto& [key, value] : members) {
                out += first ? "\n        \"" : ",\n        \"";
                first = false;
                out += key;
                out += "\" : ";
                out += value;
            }
            out += "\n      }";
        }
        out += ",\n      \"type\" : \"Feature\"\n    }";
    }
    // With no features the opening bracket is still waiting for its line break, so this branch
    // writes one more.
    out += firstFeature ? "\n\n  ],\n" : "\n  ],\n";
    out += "  \"type\" : \"FeatureCollection\"\n}\n";
}

// The activity starts at the first time found in document order, which need not be the earliest.
// `now` is used only when no point has a time: write() lets that through just for features without
// any points, while text() doesn't check.
void tcx(Out& out, const Features& features, std::string_view now) {
    std::string start(now);
    bool found = false;
    for (const Feature& feature : features) {
        for (const Point& point : feature.points) {
            if (point.time) {
                start = *point.time;
                found = true;
                break;
            }
        }
        // The break above leaves only the inner loop; without this one a later feature's time
        // would replace the first.
        if (found)
            break;
    }
    out += declaration;
    out += "<TrainingCenterDatabase xmlns=\"http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2\">\n";
    out += "  <Activities><Activity Sport=\"Other\">\n";
    out += "    <Id>";
    escaped(out, start);
    out += "</Id><Lap StartTime=\"";
    escaped(out, start);
    out += "\"><Track>\n";
    // All features run together into one track of one lap, so the borders between them and their
    // names aren't kept.
    for (const Feature& feature : features) {
        for (const Point& point : feature.points) {
            out += "      <Trackpoint>";
            if (point.time) {
                out += "<Time>";
                escaped(out, *point.time);
                out += "</Time>";
            }
            out += "<Position><LatitudeDegrees>";
            out += number(point.latitude);
            out += "</LatitudeDegrees><LongitudeDegrees>";
            out += number(point.longitude);
            out += "</LongitudeDegrees></Position>";
            if (point.elevation) {
                out += "<AltitudeMeters>";
                out += number(*point.elevation);
                out += "</AltitudeMeters>";
            }
            out += "</Trackpoint>\n";
            out.spill();
        }
    }
    out += "    </Track></Lap></Activity></Activities>\n";
    out += "</TrainingCenterDatabase>\n";
}

// Makes one row per point. Each row has the same five keys in the same order, with an empty string
// for a missing value, so the columns line up in table formats.
DataValue table(const Features& features) {
    DataValue::Array rows;
    for (const Feature& feature : features) {
        for (const Point& point : feature.points) {
            DataValue::Object row;
            row.reserve(5);
            // The point's own name wins, and the feature's name fills in where there is none, so
            // every unnamed point of a named track repeats the track's name.
            const std::string name = point.name ? *point.name : feature.name.value_or("");
            row.emplace_back(DataValue::Key("name"), DataValue::string(name));
            // The number is passed on as finished text, so the table shows the same digits as the
            // map formats.
            row.emplace_back(DataValue::Key("latitude"), DataValue::number(number(point.latitude)));
            row.emplace_back(DataValue::Key("longitude"), DataValue::number(number(point.longitude)));
            row.emplace_back(DataValue::Key("elevation"), point.elevation ? DataValue::number(number(*point.elevation))
                                                                          : DataValue::string(""));
            row.emplace_back(DataValue::Key("time"), DataValue::string(point.time.value_or("")));
            rows.push_back(DataValue::object(std::move(row)));
        }
    }
    return DataValue::array(std::move(rows));
}

std::string currentTime() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return isoTime(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

} // namespace

std::string number(double value) {
    return svgNumber(value);
}

std::string isoTime(double unixSeconds, bool fraction) {
    // Rounds down, not towards zero, so times before 1970 work too: -0.5 becomes second -1 with a
    // fraction of 0.5, which gives 1969-12-31T23:59:59.500Z.
    const double whole = std::floor(unixSeconds);
    const Platform::UTCTime time = Platform::utcFromSeconds(static_cast<std::int64_t>(whole));
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u",
                               static_cast<long long>(time.date.year), time.date.month, time.date.day,
                               time.hour, time.minute, time.second);
    std::string text(buffer, static_cast<std::size_t>(length));
    if (fraction && unixSeconds != whole) {
        // A fraction of 0.9996 rounds to 1000, which would print as four digits; the cap makes it
        // .999 and leaves the seconds as they are.
        const auto millis = std::min<long long>(999, std::llround((unixSeconds - whole) * 1000));
        length = std::snprintf(buffer, sizeof buffer, ".%03lld", millis);
        text.append(buffer, static_cast<std::size_t>(length));
    }
    return text + "Z";
}

namespace {

void writeText(Out& out, const Features& features, OutputFormat format, std::string_view now) {
    switch (format) {
    case OutputFormat::gpx:
        return gpx(out, features);
    case OutputFormat::kml:
        return kml(out, features);
    case OutputFormat::geojson:
        return geoJSON(out, features);
    case OutputFormat::tcx:
        return tcx(out, features, now);
    // Any other format leaves the buffer empty. write() sends only the four text formats here and
    // the rest to the table writer.
    default:
        return;
    }
}

} // namespace

std::string text(const Features& features, OutputFormat format, std::string_view now) {
    Out out;
    writeText(out, features, format, now);
    // text() returns a reference to the buffer, so without the move the whole document would be
    // copied.
    return std::move(out.text());
}

void write(const Features& features, OutputFormat format, const fs::path& path) {
    if (features.empty())
        throw BakeError::document("There are no places or tracks to save.");
    using F = OutputFormat;
    // Every TCX track point must carry its time; making one up would put a false time in the file.
    if (format == F::tcx)
        for (const Feature& feature : features)
            for (const Point& point : feature.points)
                if (!point.time)
                    throw BakeError::document("TCX needs a time for every point, and this file has points "
                                              "without one. Choose GPX or GeoJSON instead.");
    // The refusals above come before the file is created, so a rejected list leaves nothing behind
    // at the target path.
    if (format == F::gpx || format == F::kml || format == F::geojson || format == F::tcx) {
        const std::string now = format == F::tcx ? currentTime() : std::string();
        Platform::NewFile file(path);
        Out out(&file);
        writeText(out, features, format, now);
        // The rest of the buffer has to reach the file before the file is finished, so these two
        // calls must stay in this order.
        out.finish();
        file.finish();
        return;
    }
    DataConverter::write(table(features), format, path);
}

} // namespace KilnhouseCore::Geo
