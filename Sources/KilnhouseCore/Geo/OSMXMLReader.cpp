/*
 * Reads an OpenStreetMap XML document into places and paths and writes them in a map format. The
 * XML parser calls start and end for the elements, and the parser object keeps a stack of open
 * element names to tell where a tag or reference belongs. Nodes are collected by identifier and
 * ways keep only the identifiers they refer to; the two are joined after the parse, so their order
 * in the document doesn't matter. Broken limits and malformed data stop the parse at once and
 * become one error message naming the file.
 */
#include "KilnhouseCore/Geo/OSMXMLReader.h"

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Geo/NMEAReader.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"

namespace fs = std::filesystem;

namespace KilnhouseCore {

namespace {

// These limits are applied while parsing, before the data in question is stored. maxTags holds for
// one node or way, while maxReferences is shared by all ways of the document.
constexpr std::size_t maxDepth = 16;
constexpr std::size_t maxElements = 1'000'000;
constexpr std::size_t maxAttributes = 32;
constexpr std::size_t maxNameBytes = 256;
constexpr std::size_t maxValueBytes = 8'192;
constexpr std::size_t maxNodes = 200'000;
constexpr std::size_t maxWays = 50'000;
constexpr std::size_t maxReferences = 500'000;
constexpr std::size_t maxTags = 64;

// Thrown by a handler to stop the parse; the reader turns it into its one sentence.
struct Refused {};

// Parses a whole signed 64-bit number. from_chars takes a minus but no plus, so one leading plus
// is removed by hand and must be followed by a digit: +5 and -5 pass, +-5 doesn't. Trailing
// characters and numbers too large for 64 bits are refused.
std::optional<std::int64_t> identifier(std::optional<std::string_view> text) {
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || (digits.size() < text->size() && !(digits.front() >= '0' && digits.front() <= '9')))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

class OSMParser {
  public:
    // Keeps the job pointer without owning it; the job must outlive the parser. A null job means
    // the parse can't be cancelled.
    explicit OSMParser(const BakeJob* job) : job_(job) {}

    void start(std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        // Cancelling also leaves through Refused; readText checks the job first when it catches
        // it, so a cancelled job isn't reported as bad data.
        if (job_ && job_->isCancelled())
            throw Refused{};
        // The stack is tested before the push, so 16 open elements are accepted and a 17th is
        // refused. Elements that are otherwise ignored count as well.
        if (++elements_ > maxElements || stack_.size() >= maxDepth || attributes.size() > maxAttributes)
            throw Refused{};
        for (const auto& attribute : attributes)
            if (attribute.name.size() > maxNameBytes || attribute.value.size() > maxValueBytes)
                throw Refused{};
        // This must be a copy, because emplace_back may move the stored strings and leave a
        // reference dangling.
        const std::string parent = stack_.empty() ? std::string() : stack_.back();
        const bool root = stack_.empty();
        stack_.emplace_back(name);
        if (root) {
            if (name != "osm")
                throw Refused{};
            rootSeen_ = true;
            return;
        }
        using Platform::XMLEvents::attribute;
        if (name == "node" && parent == "osm") {
            const auto id = identifier(attribute(attributes, "id"));
            const auto lat = attribute(attributes, "lat");
            const auto lon = attribute(attributes, "lon");
            std::optional<double> latitude, longitude;
            if (lat)
                latitude = NumberText::finiteValue(*lat);
            if (lon)
                longitude = NumberText::finiteValue(*lon);
            // The order matters: the identifier is known to exist before it is looked up, and both
            // coordinates before they are measured. A repeated identifier ends the parse, as a way
            // could no longer tell which node it means.
            if (nodes_.size() >= maxNodes || !id || nodes_.contains(*id) || !latitude || !longitude ||
                std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180)
                throw Refused{};
            Geo::Point point;
            point.latitude = *latitude;
            point.longitude = *longitude;
            // The node stays open here until its end tag, because its name and elevation arrive in
            // child elements.
            node_.emplace(*id, std::move(point));
            tagged_ = false;
            tags_ = 0;
        } else if (name == "way" && parent == "osm") {
            const auto id = identifier(attribute(attributes, "id"));
            // insert both records the identifier and reports a repeat.
            if (ways_.size() >= maxWays || !id || !wayIDs_.insert(*id).second)
                throw Refused{};
            way_.emplace();
            tags_ = 0;
        } else if (name == "nd" && parent == "way" && way_) {
            const auto ref = identifier(attribute(attributes, "ref"));
            if (references_ >= maxReferences || !ref)
                throw Refused{};
            ++references_;
            // Only the identifier is kept; the node it names may come later in the document.
            way_->refs.push_back(*ref);
        } else if (name == "tag" && ((parent == "node" && node_) || (parent == "way" && way_))) {
            // Nodes and ways share this counter, which is reset when either one opens.
            if (++tags_ > maxTags)
                throw Refused{};
            const auto k = attribute(attributes, "k");
            const auto v = attribute(attributes, "v");
            if (!k || !v)
                throw Refused{};
            // Only the name of a way is kept. Its other tags are still counted and must have both
            // a key and a value.
            if (parent == "way") {
                if (*k == "name")
                    way_->name = std::string(*v);
                return;
            }
            // Any tag makes the node a place, even one that is neither name nor ele.
            tagged_ = true;
            if (*k == "name") {
                node_->second.name = std::string(*v);
            } else if (*k == "ele") {
                // An unreadable or absurd elevation is left out without failing the document.
                if (const auto e = NumberText::finiteValue(*v); e && std::fabs(*e) <= 100'000)
                    node_->second.elevation = e;
            }
        }
    }

    void end(std::string_view name) {
        // A stack of two names means that the closing element sits directly below the root.
        if (name == "node" && stack_.size() == 2 && node_) {
            if (tagged_) {
                Geo::Feature place;
                place.name = node_->second.name;
                // The place takes a copy, since the same point is moved into the node table just
                // below for ways to use. Untagged nodes go only into that table.
                place.points.push_back(node_->second);
                waypoints_.push_back(std::move(place));
            }
            nodes_.emplace(node_->first, std::move(node_->second));
            node_.reset();
        } else if (name == "way" && stack_.size() == 2 && way_) {
            ways_.push_back(std::move(*way_));
            way_.reset();
        }
        if (!stack_.empty())
            stack_.pop_back();
    }

    bool rootSeen() const { return rootSeen_; }

    // Places first, then every way of two or more points.
    Geo::Features features() {
        // Moves the places out, so this can be called only once, after the parse has finished.
        Geo::Features result = std::move(waypoints_);
        for (const Way& way : ways_) {
            checkCancelled(job_);
            Geo::Feature path;
            path.name = way.name;
            path.isPath = true;
            path.points.reserve(way.refs.size());
            for (const std::int64_t ref : way.refs) {
                // A single missing node fails the document, because skipping it would draw a
                // straight line across the gap.
                const auto found = nodes_.find(ref);
                if (found == nodes_.end())
                    throw BakeError::document("An OSM way refers to a missing node. Export the complete map area first.");
                // Copied, not moved: several ways may share a node, and a closed way names its
                // first node twice.
                path.points.push_back(found->second);
            }
            if (path.points.size() >= 2)
                result.push_back(std::move(path));
        }
        return result;
    }

  private:
    struct Way {
        std::vector<std::int64_t> refs;
        std::optional<std::string> name;
    };

    const BakeJob* job_;
    std::unordered_map<std::int64_t, Geo::Point> nodes_;
    Geo::Features waypoints_;
    std::vector<Way> ways_;
    bool rootSeen_ = false;
    std::vector<std::string> stack_;
    std::optional<std::pair<std::int64_t, Geo::Point>> node_;
    std::optional<Way> way_;
    bool tagged_ = false;
    std::size_t tags_ = 0;
    std::size_t references_ = 0;
    std::size_t elements_ = 0;
    std::unordered_set<std::int64_t> wayIDs_;
};

// Finds an upper-case ASCII pattern in text of any case. The pattern must begin with the less-than
// sign, since the inner loop starts at its second character. Matches inside comments or character
// data count too.
bool containsCaseless(std::string_view text, std::string_view upper) {
    if (text.size() < upper.size())
        return false;
    for (std::size_t at = 0; at + upper.size() <= text.size(); ++at) {
        if (text[at] != '<')
            continue;
        std::size_t i = 1;
        while (i < upper.size()) {
            char c = text[at + i];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            if (c != upper[i])
                break;
            ++i;
        }
        if (i == upper.size())
            return true;
    }
    return false;
}

} // namespace

const OSMXMLReader OSMXMLReader::shared;

bool OSMXMLReader::claims(std::string_view ext, std::span<const std::uint8_t> head, const fs::path&) const {
    if (ext != "osm")
        return false;
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(head.data()), head.size()});
    // The character after the name is checked so that a longer element name, such as osmChange,
    // isn't taken for the root.
    for (std::size_t at = text.find("<osm"); at != std::string::npos; at = text.find("<osm", at + 1)) {
        if (at + 4 >= text.size())
            break;
        const char next = text[at + 4];
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f' || next == '\v')
            return true;
    }
    return false;
}

void OSMXMLReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.family = FileFamily::geo;
    info.detail = "OpenStreetMap XML";
    info.isText = true;
}

Geo::Features OSMXMLReader::readText(std::string_view text, std::string_view name, const BakeJob* job) {
    // Document types and entities are refused before the parser sees the text, so no entity can
    // expand to far more data than the file holds.
    if (!Platform::isValidUTF8(text) || containsCaseless(text, "<!DOCTYPE") || containsCaseless(text, "<!ENTITY"))
        throw BakeError::document("OSM XML must be UTF-8 and cannot contain document types or entities.");
    OSMParser parser(job);
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        parser.start(element, attributes);
    };
    handlers.onEnd = [&](std::string_view element) { parser.end(element); };
    const std::string invalid = std::string(name) + " contains invalid or oversized OSM map data.";
    bool parsed = false;
    // Refused is thrown inside a handler and travels through the XML parser to this point.
    try {
        parsed = Platform::XMLEvents::parse(text, handlers, TextMapInput::maxBytes);
    } catch (const Refused&) {
        checkCancelled(job);
        throw BakeError::document(invalid);
    }
    checkCancelled(job);
    // A document that parses but never opened a root element is reported as invalid too.
    if (!parsed || !parser.rootSeen())
        throw BakeError::document(invalid);
    Geo::Features features = parser.features();
    // Happens when no node has a tag and no way has two points, for example with untagged nodes
    // alone.
    if (features.empty())
        throw BakeError::document(std::string(name) + " has no tagged places or complete ways.");
    return features;
}

Geo::Features OSMXMLReader::read(const fs::path& path, const BakeJob* job) {
    checkCancelled(job);
    return readText(TextMapInput::load(path), path.filename().string(), job);
}

bool OSMXMLReader::convert(const SourceInfo& source, std::span<const PlannedOutput>, std::span<const fs::path> urls,
                           const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    if (!Geo::isMapOutput(format))
        return false;
    const Geo::Features features = read(source.url, context.job.get());
    for (const fs::path& url : urls) {
        checkCancelled(context.job.get());
        Geo::write(features, format, url);
    }
    return true;
}

} // namespace KilnhouseCore
