/*
 * Turns the bytes of a FIT activity into one feature holding its GPS positions and writes it in a
 * map format. Conversion declines other formats first, then loads the file, checks its length and
 * checksums, and walks the messages in a single forward pass. Definition messages fill a table of
 * layouts that later data messages are decoded with, so the order of messages matters. The last
 * timestamp seen is carried along as well, because compressed headers store just an offset from
 * it. A structural error throws and discards the points gathered so far.
 */
#include "KilnhouseCore/Geo/FITReader.h"

#include <array>
#include <cmath>

#include "KilnhouseCore/Engine/BakeError.h"

namespace fs = std::filesystem;

namespace KilnhouseCore {

namespace {

constexpr std::size_t maxFileBytes = 67'108'864;
constexpr std::size_t maxMessages = 1'000'000;
constexpr std::size_t maxPoints = 200'000;
// Seconds added to a FIT timestamp to get the Unix time that the points' ISO text is made from.
constexpr std::int64_t fitEpoch = 631'065'600;

// Builds the table on the first call by running each byte value through eight shift steps, low bit
// first. Entry 1, for example, starts as 0xA001 after one step and ends as 0xC0C1 after eight.
const std::array<std::uint16_t, 256>& crcTable() {
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> entries{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? (value >> 1) ^ 0xA001 : value >> 1;
            entries[i] = static_cast<std::uint16_t>(value);
        }
        return entries;
    }();
    return table;
}

struct Field {
    std::uint8_t number;
    std::uint8_t size;
    std::uint8_t type;
};

// The layout of the data messages that carry one local number. Data messages hold bare values with
// no tags, so they can't be read without it.
struct Definition {
    std::uint16_t global = 0;
    bool littleEndian = true;
    std::vector<Field> fields;
    // Total size of the developer fields, which follow the normal fields and are skipped as one
    // block.
    std::size_t developerBytes = 0;
    // Set when field 253 is a four-byte value of type 6; a compressed header is accepted only for
    // such a layout.
    bool hasTimestamp = false;
};

// Reads up to four bytes, most significant first, which for little-endian data means from the last
// byte back: 34 12 gives 0x1234. Bounds aren't checked here, so the caller must have made sure
// that the bytes exist.
std::uint32_t uint(std::string_view bytes, std::size_t at, std::size_t count, bool little) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[at + (little ? count - 1 - i : i)]);
        value = (value << 8) | byte;
    }
    return value;
}

} // namespace

const FITReader FITReader::shared;

// Passing the result of one call as the start of the next gives the same checksum as one call over
// the joined bytes.
std::uint16_t FITReader::crc(std::string_view bytes, std::uint16_t start) {
    const auto& table = crcTable();
    std::uint16_t value = start;
    for (const char c : bytes)
        value = static_cast<std::uint16_t>((value >> 8) ^ table[(value ^ static_cast<std::uint8_t>(c)) & 0xFF]);
    return value;
}

bool FITReader::claims(std::string_view, std::span<const std::uint8_t> head, const fs::path&) const {
    return head.size() >= 12 && head[8] == '.' && head[9] == 'F' && head[10] == 'I' && head[11] == 'T';
}

void FITReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.family = FileFamily::geo;
    info.detail = "Garmin FIT workout · GPS track only";
}

Geo::Features FITReader::readBytes(std::string_view data, std::string_view name, const BakeJob* job) {
    const std::string damaged = std::string(name) + " has damaged or unsupported FIT records.";
    auto fail = [&]() { throw BakeError::document(damaged); };
    // Twelve header bytes and a two-byte checksum are the least possible. This also keeps the
    // fixed header reads below within the data.
    if (data.size() < 14)
        throw BakeError::document("FIT tracks must be smaller than 64 MB and have a complete header.");
    const std::size_t headerSize = static_cast<std::uint8_t>(data[0]);
    if ((headerSize != 12 && headerSize != 14) || data.size() < headerSize + 2 || data.substr(8, 4) != ".FIT")
        fail();
    const std::uint64_t dataSize = uint(data, 4, 4, true);
    // The length must match exactly, so trailing bytes or a second file appended to the first are
    // rejected. The sum is made in 64 bits, where a data size near 4 GB can't wrap.
    if (headerSize + dataSize + 2 != data.size())
        fail();
    const std::size_t end = headerSize + static_cast<std::size_t>(dataSize);
    if (headerSize == 14) {
        // A stored zero means that the header checksum wasn't computed, so it is accepted
        // unchecked.
        if (const std::uint32_t stored = uint(data, 12, 2, true); stored != 0) {
            checkCancelled(job);
            if (crc(data.substr(0, 12)) != stored)
                throw BakeError::document(std::string(name) + " failed its FIT header checksum.");
        }
    }
    std::uint16_t sum = 0;
    // The file checksum covers the header as well as the messages. Going in slices of 4096 bytes
    // lets a cancelled job stop between them.
    for (std::size_t at = 0; at < end; at += 4096) {
        checkCancelled(job);
        sum = crc(data.substr(at, std::min<std::size_t>(4096, end - at)), sum);
    }
    if (sum != uint(data, end, 2, true))
        throw BakeError::document(std::string(name) + " failed its FIT checksum.");

    // One slot for each local number from 0 to 15. A new definition replaces the old one for the
    // messages after it.
    std::array<std::optional<Definition>, 16> definitions;
    std::optional<std::uint32_t> lastTimestamp;
    std::vector<Geo::Point> points;
    std::size_t messages = 0;
    std::size_t at = headerSize;
    while (at < end) {
        // Definitions count towards the limit too, so a file of nothing but definitions is also
        // bounded.
        if (++messages > maxMessages)
            throw BakeError::document("This FIT file has too many records.");
        if (job && messages % 512 == 0)
            checkCancelled(job);
        const auto header = static_cast<std::uint8_t>(data[at++]);
        const bool compressed = header & 0x80;
        // A compressed header has two bits for the local number and five for the time offset, so
        // it can reach slots 0 to 3 only.
        const unsigned local = compressed ? (header >> 5) & 0x03 : header & 0x0F;
        if (!compressed && (header & 0x40)) {
            // Five fixed bytes follow the header: a reserved one, the byte order, two for the
            // global number and the field count.
            if ((header & 0x10) || end - at < 5)
                fail();
            const auto architecture = static_cast<std::uint8_t>(data[at + 1]);
            if (architecture > 1)
                fail();
            Definition definition;
            definition.littleEndian = architecture == 0;
            definition.global = static_cast<std::uint16_t>(uint(data, at + 2, 2, definition.littleEndian));
            const std::size_t count = static_cast<std::uint8_t>(data[at + 4]);
            at += 5;
            if (end - at < 3 * count)
                fail();
            std::array<bool, 256> seen{};
            for (std::size_t i = 0; i < count; ++i, at += 3) {
                // The mask keeps the low five bits of the base type, so 0x86 becomes 6 and 0x85
                // becomes 5, the values compared further down.
                const Field field{static_cast<std::uint8_t>(data[at]), static_cast<std::uint8_t>(data[at + 1]),
                                  static_cast<std::uint8_t>(static_cast<std::uint8_t>(data[at + 2]) & 0x1F)};
                // An empty field or a repeated field number makes the layout invalid.
                if (field.size == 0 || seen[field.number])
                    fail();
                seen[field.number] = true;
                definition.hasTimestamp = definition.hasTimestamp ||
                                          (field.number == 253 && field.size == 4 && field.type == 6);
                definition.fields.push_back(field);
            }
            if (header & 0x20) {
                if (end - at < 1)
                    fail();
                const std::size_t developers = static_cast<std::uint8_t>(data[at++]);
                if (end - at < 3 * developers)
                    fail();
                // A developer field also takes three bytes, and the middle one is its size.
                for (std::size_t i = 0; i < developers; ++i, at += 3)
                    definition.developerBytes += static_cast<std::uint8_t>(data[at + 1]);
            }
            definitions[local] = std::move(definition);
            continue;
        }
        if ((!compressed && (header & 0x30)) || !definitions[local])
            fail();
        const Definition& definition = *definitions[local];
        std::optional<std::uint32_t> timestamp;
        if (compressed) {
            if (!lastTimestamp || !definition.hasTimestamp)
                fail();
            const std::uint32_t offset = header & 0x1F;
            // Finds the next time, at or after the last one, whose low five bits equal the offset.
            // After 100, whose low bits are 4, offset 6 gives 102, while offset 2 has rolled over
            // and gives 130.
            const std::uint64_t value = std::uint64_t{*lastTimestamp} + ((offset - *lastTimestamp) & 0x1F);
            if (value > 0xFFFFFFFF)
                fail();
            timestamp = static_cast<std::uint32_t>(value);
        }
        std::optional<std::int32_t> latitude, longitude;
        std::optional<double> altitude, enhanced;
        const bool record = definition.global == 20;
        for (const Field& field : definition.fields) {
            // The header has already given the time and the message bytes leave this field out, so
            // the position must not advance.
            if (compressed && field.number == 253)
                continue;
            if (end - at < field.size)
                fail();
            const bool little = definition.littleEndian;
            if (field.number == 253 && field.size == 4 && field.type == 6) {
                if (const std::uint32_t raw = uint(data, at, 4, little); raw != 0xFFFFFFFF)
                    timestamp = raw;
            } else if (record && (field.number == 0 || field.number == 1) && field.size == 4 && field.type == 5) {
                // The highest positive value marks a missing coordinate; the point is then left
                // out.
                if (const std::uint32_t raw = uint(data, at, 4, little); raw != 0x7FFFFFFF)
                    (field.number == 0 ? latitude : longitude) = static_cast<std::int32_t>(raw);
            } else if (record && field.number == 2 && field.size == 2 && field.type == 4) {
                // Altitude is stored in fifths of a metre with an offset of 500, so 2600 means 20
                // metres. 0xFFFF marks a missing value.
                if (const std::uint32_t raw = uint(data, at, 2, little); raw != 0xFFFF)
                    altitude = raw / 5.0 - 500;
            } else if (record && field.number == 78 && field.size == 4 && field.type == 6) {
                if (const std::uint32_t raw = uint(data, at, 4, little); raw != 0xFFFFFFFF)
                    enhanced = raw / 5.0 - 500;
            }
            // Advances by the declared size whether or not the field was decoded, which keeps the
            // next field aligned.
            at += field.size;
        }
        if (end - at < definition.developerBytes)
            fail();
        at += definition.developerBytes;
        // Messages other than records update the time too, since a compressed header may follow
        // any of them.
        if (timestamp)
            lastTimestamp = timestamp;
        if (!record || !latitude || !longitude)
            continue;
        Geo::Point point;
        // The full signed 32-bit range stands for a full circle, so 536870912, a quarter of 2^31,
        // is 45 degrees.
        point.latitude = *latitude * 180.0 * (1.0 / 2147483648.0);
        point.longitude = *longitude * 180.0 * (1.0 / 2147483648.0);
        // A raw latitude beyond 2^30 in either direction is past a pole and rejects the whole
        // file.
        if (!(std::fabs(point.latitude) <= 90) || !(std::fabs(point.longitude) <= 180))
            fail();
        if (points.size() >= maxPoints)
            throw BakeError::document("This FIT track exceeds 200,000 GPS positions.");
        // FIT counts smaller values from device start instead of from its epoch, so they give the
        // point no time.
        if (timestamp && *timestamp >= 0x10000000)
            point.time = Geo::isoTime(static_cast<double>(std::int64_t{*timestamp} + fitEpoch));
        // The enhanced altitude wins over the plain one, whichever came first in the message.
        point.elevation = enhanced ? enhanced : altitude;
        points.push_back(std::move(point));
    }
    if (points.empty())
        throw BakeError::document(std::string(name) + " has no GPS positions.");
    Geo::Feature feature;
    // With no dot, rfind gives npos and the minimum keeps the whole name. A name such as ".fit"
    // has an empty stem, so the full name is used.
    const std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
    feature.name = std::string(stem.empty() ? name : stem);
    feature.isPath = points.size() >= 2;
    feature.points = std::move(points);
    return {std::move(feature)};
}

Geo::Features FITReader::read(const fs::path& path, const BakeJob* job) {
    const std::string sizes = "FIT tracks must be smaller than 64 MB and have a complete header.";
    // The loaded text is a temporary that lives until the call returns. The result holds its own
    // strings, so nothing points into it afterwards.
    return readBytes(Geo::loadFile(path, maxFileBytes, sizes), path.filename().string(), job);
}

bool FITReader::convert(const SourceInfo& source, std::span<const PlannedOutput>, std::span<const fs::path> urls,
                        const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    if (!Geo::isMapOutput(format))
        return false;
    if (urls.size() != 1)
        throw BakeError::document("A FIT track needs one output file.");
    Geo::Features features = read(source.url, context.job.get());
    // A single position would otherwise be a place; for GPX it is marked as a path like a longer
    // track.
    if (format == OutputFormat::gpx)
        for (Geo::Feature& feature : features)
            feature.isPath = true;
    checkCancelled(context.job.get());
    Geo::write(features, format, urls.front());
    return true;
}

} // namespace KilnhouseCore
