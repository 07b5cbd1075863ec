/*
 * Recognises SoundFont banks and Mac font suitcases and takes them apart: samples are written to a
 * folder as WAV files, faces are returned as byte vectors. Both extractors map the file under a
 * size limit and read it through a checking cursor that throws the file's damaged sentence. In a
 * bank, the chunk walk must first find the sample data and the header table, since a header only
 * holds positions within that data. In a suitcase, offsets lead from the file header to the map,
 * its type list, the references and at last the resources.
 */
#include "KilnhouseCore/Archives/Banks.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"
#include "Platform/MappedFile.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

#include <cctype>
#include <unordered_set>

namespace KilnhouseCore::Banks {

bool isSoundFont(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && ByteSignatures::startsWith(head, "RIFF") && ByteSignatures::hasAt(head, 8, "sfbk");
}

// Four such bytes are a weak signature, so the extension must match too. The comparison is exact:
// `ext` has to come in lower case and without its dot.
bool isDFont(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "dfont" && head.size() >= 16 && ByteSignatures::startsWith(head, {0x00, 0x00, 0x01, 0x00});
}

namespace {

constexpr std::uintmax_t maxSuitcaseBytes = 268435456;
// The messages passed to wholeFile spell out both limits, so they change together. This one also
// keeps a sample's length within the 32-bit size fields that wav writes.
constexpr std::uintmax_t maxSoundFontBytes = 2147483648;
// Every reference may name the same large resource: faces and their total size are bounded.
constexpr std::size_t maxFaces = 1024;
constexpr std::uint64_t maxFaceBytes = 1073741824;
// Real banks nest sdta and pdta one level deep.
constexpr int maxListDepth = 8;
constexpr std::uint32_t maxSampleRate = 399999;

// The whole bank through one descriptor, so the size checked is the size read; a named pipe is
// refused rather than waited on.
Platform::MappedFile wholeFile(const std::filesystem::path& path, std::uint64_t limit,
                               const std::string& tooLarge) {
    std::optional<Platform::MappedFile> file = Platform::MappedFile::open(path, limit);
    if (!file)
        throw BakeError::document(path.filename().string() + tooLarge);
    return std::move(*file);
}

// A chunk's payload, without its 8-byte chunk header. `found` tells an absent chunk from one of
// size zero.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool found = false;
};

template <class Cursor>
void walk(const Cursor& riff, std::uint64_t from, std::uint64_t to, int depth, Range& samples, Range& headers,
          const std::string& name) {
    if (depth > maxListDepth)
        throw BakeError::document(name + " is damaged.");
    std::uint64_t at = from;
    while (to - at >= 8) {
        const std::string_view id = riff.textAt(at, 4);
        const std::uint64_t size = riff.leAt(at + 4, 4);
        const std::uint64_t data = at + 8;
        if (size > to - data)
            throw BakeError::document(name + " is damaged.");
        // The payload of a LIST starts with a 4-byte type, which is skipped to reach the chunks
        // inside.
        if (id == "LIST" && size >= 4)
            walk(riff, data + 4, data + size, depth + 1, samples, headers, name);
        else if (id == "smpl")
            samples = {data, size, true};
        else if (id == "shdr")
            headers = {data, size, true};
        // Chunks are padded to an even length: 5 bytes of data at offset 20 put the next chunk at
        // 26. If the last chunk lacks its pad byte, `at` ends one past `to`, and the loop has to
        // stop before the unsigned `to - at` wraps around.
        at = data + size + (size & 1);
        if (at > to)
            break;
    }
}

// Puts a 44-byte PCM header before the samples, which need no conversion because a bank also
// stores them as 16-bit little-endian. One channel is declared each time, so the halves of a
// stereo pair become two files.
std::vector<std::uint8_t> wav(std::span<const std::uint8_t> samples, std::uint32_t rate) {
    std::vector<std::uint8_t> out;
    out.reserve(44 + samples.size());
    const auto text = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
    // Lowest byte first: 44100 with width 4 gives 44 AC 00 00.
    const auto le = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    text("RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36.
    le(samples.size() + 36, 4);
    text("WAVEfmt ");
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(rate, 4);
    le(static_cast<std::uint64_t>(rate) * 2, 4);
    le(2, 2);
    le(16, 2);
    text("data");
    le(samples.size(), 4);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

// Letters, digits and " -_().#" survive; ASCII suffices for the 20-byte names real banks carry.
std::string sampleName(std::string_view raw, std::uint64_t number) {
    const std::string decoded = Platform::lossyUTF8(raw.substr(0, raw.find('\0')));
    std::string kept;
    for (std::size_t i = 0; i < decoded.size();) {
        const unsigned char c = static_cast<unsigned char>(decoded[i]);
        if (c < 0x80) {
            if (std::isalnum(c) || std::string_view(" -_().#").find(static_cast<char>(c)) != std::string_view::npos)
                kept += static_cast<char>(c);
            ++i;
            continue;
        }
        // Other scripts' characters are kept whole; the replacement character is not.
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        const std::string character = decoded.substr(i, length);
        if (character != "\xEF\xBF\xBD")
            kept += character;
        i += length;
    }
    const std::size_t first = kept.find_first_not_of(" \t");
    const std::size_t last = kept.find_last_not_of(" \t");
    kept = first == std::string::npos ? std::string() : kept.substr(first, last - first + 1);
    // `number` is the header's place in the table, so skipped headers leave gaps: "Sample 1" may
    // be followed by "Sample 4".
    return kept.empty() ? "Sample " + std::to_string(number) : kept;
}

} // namespace

std::int64_t soundFontSamples(const std::filesystem::path& path, Archives::ExtractionFolder& folder) {
    const std::string name = path.filename().string();
    const Platform::MappedFile file = wholeFile(path, maxSoundFontBytes, " is larger than 2 GB.");
    const auto damaged = [&name] { throw BakeError::document(name + " is damaged."); };
    const Platform::ByteCursor riff(file.bytes(), damaged);
    Range samples;
    Range headers;
    walk(riff, 12, riff.size(), 0, samples, headers, name);
    if (!samples.found || !headers.found)
        throw BakeError::document(name + " has no samples.");
    // A header record takes 46 bytes and the last one is a terminator, not a sample: 138 bytes
    // make 3 records and 2 samples. Fewer than two records therefore hold nothing to save.
    const std::uint64_t count = headers.size / 46;
    const auto nothing = [&name] { return BakeError::document(name + " has no samples Calyxa can save."); };
    if (count < 2)
        throw nothing();
    // Holds lower-cased names, so "Kick" and "kick" don't collide on a disk that ignores case: the
    // second becomes "kick 2.wav".
    std::unordered_set<std::string> used;
    std::int64_t written = 0;
    for (std::uint64_t n = 1; n < count; ++n) {
        folder.checkCancelled();
        const std::uint64_t header = headers.offset + (n - 1) * 46;
        // Positions count 16-bit points from the start of the sample data: 100 to 300 is 400 bytes
        // at byte 200.
        const std::uint64_t start = riff.leAt(header + 20, 4);
        const std::uint64_t end = riff.leAt(header + 24, 4);
        const std::uint64_t rate = riff.leAt(header + 36, 4);
        const std::uint64_t type = riff.leAt(header + 44, 2);
        // An unusable header is skipped rather than failing the whole bank. Bit 0x8000 marks
        // samples held in a synthesizer's ROM, whose data isn't in the file. Doubling `end` can't
        // overflow, as the 32-bit value is held in 64 bits.
        if ((type & 0x8000) || start >= end || rate < 1 || rate > maxSampleRate || samples.size < end * 2)
            continue;
        const std::string text = sampleName(riff.textAt(header, 20), n);
        std::string file = text + ".wav";
        for (int number = 2; used.contains(Platform::lowercased(file)); ++number)
            file = text + " " + std::to_string(number) + ".wav";
        used.insert(Platform::lowercased(file));
        // Headers may all point at one large range: the folder's byte budget bounds the total.
        folder.write(file, wav(riff.bytesAt(samples.offset + start * 2, (end - start) * 2),
                               static_cast<std::uint32_t>(rate)));
        ++written;
    }
    if (written == 0)
        throw nothing();
    return written;
}

std::vector<std::vector<std::uint8_t>> dfontFaces(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const Platform::MappedFile file = wholeFile(path, maxSuitcaseBytes, " is larger than 256 MB.");

    // Big-endian fields of a resource fork; every read is checked against the end of the file.
    const auto damaged = [&name] { throw BakeError::document(name + " is damaged."); };
    const Platform::ByteCursor fork(file.bytes(), damaged);
    fork.require(0, 16);
    const std::uint64_t dataOffset = fork.beAt(0, 4);
    const std::uint64_t map = fork.beAt(4, 4);
    fork.require(map, 30);
    const std::uint64_t typeList = map + fork.beAt(map + 24, 2);
    // Resource forks store counts less one, so a stored 0 means one type; the reference counts
    // below work the same way.
    const std::uint64_t typeCount = fork.beAt(typeList, 2) + 1ull;

    std::vector<std::vector<std::uint8_t>> faces;
    std::uint64_t total = 0;
    for (std::uint64_t t = 0; t < typeCount; ++t) {
        const std::uint64_t entry = typeList + 2 + t * 8;
        fork.require(entry, 8); // the whole entry must be there before its type is looked at
        // Bitmap font resources (NFNT, FONT) have no outlines to convert.
        if (!ByteSignatures::hasAt(fork.bytes(), entry, "sfnt"))
            continue;
        const std::uint64_t referenceCount = fork.beAt(entry + 4, 2) + 1ull;
        const std::uint64_t references = typeList + fork.beAt(entry + 6, 2);
        for (std::uint64_t r = 0; r < referenceCount; ++r) {
            const std::uint64_t reference = references + r * 12;
            fork.require(reference, 12);
            // The three-byte offset counts from the data area, not from the map. The resource
            // found there starts with its own 4-byte length.
            const std::uint64_t resource = dataOffset + fork.beAt(reference + 5, 3);
            const std::uint64_t length = fork.beAt(resource, 4);
            // An outline font starts with a 12-byte header, so a shorter resource can't hold a
            // face.
            if (length < 13)
                damaged();
            const auto face = fork.bytesAt(resource + 4, length);
            total += length;
            if (faces.size() == maxFaces || total > maxFaceBytes)
                damaged();
            faces.emplace_back(face.begin(), face.end());
        }
    }
    if (faces.empty())
        throw BakeError::document(name +
                                  " has no TrueType or OpenType faces. Older bitmap-only Mac fonts aren't converted.");
    return faces;
}

} // namespace KilnhouseCore::Banks
