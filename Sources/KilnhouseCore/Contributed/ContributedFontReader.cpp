/*
 * Turns font collections and embedded EOT fonts into ordinary font files. The whole input is
 * loaded under a size cap, its wrapper is checked, and FontFaces parses each face and rebuilds it
 * as a standalone font. A collection becomes a ZIP with one file per face; an EOT's font is
 * written directly or goes through a scratch file to the regular converters. Structural problems
 * throw a document error, and cancellation is checked between the larger steps.
 */
#include "KilnhouseCore/Contributed/ContributedFontReader.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Fonts/FontConverter.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Paths.h"
#include "Platform/Scalars.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;
using F = OutputFormat;
using FontFaces::uint;

const ContributedFontReader ContributedFontReader::shared;

namespace {

constexpr std::size_t maxInputBytes = 67'108'864;
// Twice the input cap, because faces may share tables and each extracted face needs its own copy,
// so the output can outgrow the collection.
constexpr std::int64_t maxCollectionBytes = 134'217'728;
constexpr std::int64_t maxFaces = 128;
constexpr const char* tooLarge = "Font inputs must be at most 64 MB.";
constexpr const char* damagedTables = "This font has damaged or unsupported tables.";

// Without a job there is nothing to cancel, so null passes.
void throwIfCancelled(const BakeJob* job) {
    if (job && job->isCancelled())
        throw BakeError::cancelled();
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

// The limit is tested on the bytes actually read, so it holds even if the file has grown since
// `describe` looked at its size.
ContributedFontReader::Bytes load(const fs::path& path) {
    ContributedFontReader::Bytes data = FontConverter::readCapped(path, maxInputBytes);
    if (data.size() > maxInputBytes)
        throw BakeError::document(tooLarge);
    return data;
}

void writeNew(const fs::path& path, const ContributedFontReader::Bytes& bytes) {
    Platform::writeNewFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The variable part of an EOT header, read little-endian up to where the font data begins.
class EOTHeader {
  public:
    // `end` is where the font data starts. `eot` makes sure it is at least 84, so the cursor
    // starts before it, and each step keeps the cursor from passing it.
    EOTHeader(std::span<const std::uint8_t> data, std::int64_t end) : data_(data), end_(end) {}

    std::int64_t position() const { return at_; }

    std::uint32_t field(int width) {
        // Comparing the bytes left, rather than adding to the position, leaves no sum that could
        // overflow.
        if (end_ - at_ < width)
            throw BakeError::document("The EOT variable header is truncated.");
        const std::uint32_t value = uint(data_, at_, width, true);
        at_ += width;
        return value;
    }
    void skip(std::int64_t count) {
        if (end_ - at_ < count)
            throw BakeError::document("The EOT variable header is truncated.");
        at_ += count;
    }
    void padding() {
        if (field(2) != 0)
            throw BakeError::document("The EOT header has invalid padding.");
    }
    // A name's text is never used, only checked.
    void name() {
        // The length counts bytes, not characters, so an odd value can't be UTF-16 and is refused.
        const std::int64_t size = field(2);
        if (size % 2 != 0 || size > end_ - at_)
            throw BakeError::document("An EOT name isn't valid UTF-16.");
        const auto* bytes = reinterpret_cast<const char*>(data_.data() + at_);
        if (!Platform::utf16ToUTF8({bytes, static_cast<std::size_t>(size)}, true))
            throw BakeError::document("An EOT name isn't valid UTF-16.");
        at_ += size;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::int64_t end_;
    // The fixed part ends with the two-byte field at 80, which `eot` checks itself, so the
    // variable part starts at 82.
    std::int64_t at_ = 82;
};

} // namespace

bool ContributedFontReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                   const fs::path&) const {
    if (ext == "ttc" || ext == "otc")
        return startsWith(head, "ttcf");
    // These are the same two bytes that `eot` reads little-endian as 0x504C.
    return ext == "eot" && head.size() >= 36 && head[34] == 0x4C && head[35] == 0x50;
}

void ContributedFontReader::describe(SourceInfo& info, std::string_view ext,
                                     std::span<const std::uint8_t>) const {
    info.family = FileFamily::font;
    // A size that can't be read isn't a problem to report here; `load` applies the limit again at
    // conversion.
    try {
        const auto size = Platform::resourceValues(info.url).fileSize;
        if (size && *size > maxInputBytes)
            info.problem = tooLarge;
    } catch (const fs::filesystem_error&) {
    }
    if (ext == "eot") {
        info.fontFlavor = "ttf";
        info.detail = "Embedded TrueType · uncompressed only; signatures omitted";
    } else {
        info.fontFlavor = "collection";
        info.detail = "Font collection · ZIP of individual faces; signatures omitted";
    }
}

std::vector<OutputFormat> ContributedFontReader::extraRoutes(const SourceInfo& source) const {
    if (Platform::lowercasedExtension(source.url) == "eot")
        return {};
    return {F::zip};
}

// Must stay in step with `convert`, which throws for an EOT output outside these five and for a
// collection output other than ZIP.
std::optional<std::vector<OutputFormat>>
ContributedFontReader::allowedRoutes(const SourceInfo& source) const {
    if (Platform::lowercasedExtension(source.url) == "eot")
        return std::vector<OutputFormat>{F::sfnt, F::woff, F::woff2, F::pdf, F::png};
    return std::vector<OutputFormat>{F::zip};
}

// Validates the header, then each face, then the faces against each other, so nothing is returned
// unless the whole collection passes.
std::vector<ContributedFontReader::Face> ContributedFontReader::collection(std::span<const std::uint8_t> data,
                                                                           const BakeJob* job) {
    throwIfCancelled(job);
    if (data.size() > maxInputBytes || !startsWith(data, "ttcf"))
        throw BakeError::document("This isn't a font collection.");
    const auto size = static_cast<std::int64_t>(data.size());
    const std::uint32_t version = uint(data, 4, 4);
    const std::int64_t count = uint(data, 8, 4);
    // Dividing the space after the 12 fixed bytes by 4 gives the most offsets that can fit: a
    // 20-byte file has room for 2, so a count of 3 fails.
    if ((version != 0x00010000 && version != 0x00020000) || count < 1 || count > maxFaces ||
        (size - 12) / 4 < count)
        throw BakeError::document("The font collection has invalid offsets or more than 128 faces.");
    // Version 2 adds 12 bytes of signature fields after the offset table. With 2 faces the header
    // is 12 + 8 = 20 bytes in version 1 and 24 + 8 = 32 in version 2.
    const std::int64_t headerLength = (version == 0x00010000 ? 12 : 24) + 4 * count;
    if (size < headerLength)
        throw BakeError::document(damagedTables);
    if (version == 0x00020000) {
        const std::uint32_t signatureTag = uint(data, 12 + 4 * count, 4);
        const std::int64_t length = uint(data, 16 + 4 * count, 4);
        const std::int64_t offset = uint(data, 20 + 4 * count, 4);
        // Either a DSIG block lies wholly between the header and the end of the file, or all three
        // fields are zero. Testing `offset <= size` first keeps the subtraction from going
        // negative.
        const bool valid = signatureTag == FontConverter::tag("DSIG")
                               ? offset >= headerLength && offset <= size && size - offset >= length
                               : signatureTag == 0 && length == 0 && offset == 0;
        if (!valid)
            throw BakeError::document("The collection signature offsets are invalid.");
    }

    std::vector<Face> faces;
    std::vector<std::int64_t> offsets;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        throwIfCancelled(job);
        const std::int64_t offset = uint(data, 12 + 4 * i, 4);
        // Each directory must start past the header on a four-byte boundary, and no two faces may
        // name the same one. The linear search is cheap with at most 128 faces.
        if (offset < headerLength || offset % 4 != 0 || std::ranges::find(offsets, offset) != offsets.end())
            throw BakeError::document("The collection face offsets are invalid or duplicated.");
        offsets.push_back(offset);
        faces.push_back(FontFaces::face(data, offset));
        total += faces.back().size;
        // Checked after each face, so an oversized collection stops before the rest are parsed.
        if (total > maxCollectionBytes)
            throw BakeError::document("The extracted collection exceeds the 128 MB output limit.");
    }
    // Needs every directory's range, so it can only run once all faces are parsed. 128 faces make
    // 8,128 pairs.
    for (std::size_t a = 0; a < faces.size(); ++a)
        for (std::size_t b = a + 1; b < faces.size(); ++b)
            if (faces[a].directory.overlaps(faces[b].directory))
                throw BakeError::document("Collection face directories overlap.");
    // Faces may share tables, but no table may lie in the collection header or in any directory.
    for (const Face& face : faces)
        for (const Record& record : face.records) {
            // An empty table has no bytes that could overlap anything, so its offset doesn't
            // matter.
            if (record.range.empty())
                continue;
            // Testing the start is enough for the header, which begins at 0: a range starting at
            // or after its end can't reach back into it.
            if (record.range.start < headerLength || std::ranges::any_of(faces, [&](const Face& other) {
                    return record.range.overlaps(other.directory);
                }))
                throw BakeError::document("Collection tables overlap a directory.");
        }
    return faces;
}

// Checks the wrapper field by field and returns the font inside, rebuilt as a standalone file.
ContributedFontReader::Bytes ContributedFontReader::eot(std::span<const std::uint8_t> data,
                                                        const BakeJob* job) {
    throwIfCancelled(job);
    const auto size = static_cast<std::int64_t>(data.size());
    // The first field must equal the real length, so a truncated file or one with trailing bytes
    // is refused.
    if (size < 84 || data.size() > maxInputBytes || uint(data, 0, 4, true) != size ||
        uint(data, 34, 2, true) != 0x504C)
        throw BakeError::document("The EOT header or file length is invalid.");
    const std::int64_t fontDataSize = uint(data, 4, 4, true);
    const std::uint32_t version = uint(data, 8, 4, true);
    const std::uint32_t flags = uint(data, 12, 4, true);
    if (flags & 0x4)
        throw BakeError::document("MTX-compressed EOT fonts aren't supported. Export an uncompressed EOT or TrueType font first.");
    // Bit 0x4 was refused above with its own message, so only flags 0 and 1 get through. The upper
    // bound on the font size keeps its start at 84 or later, past the fixed header.
    if ((version != 0x00010000 && version != 0x00020001 && version != 0x00020002) || (flags & ~0x5u) != 0 ||
        fontDataSize < 12 || fontDataSize > size - 84)
        throw BakeError::document("This EOT version or flags aren't supported.");
    if (uint(data, 80, 2, true) != 0)
        throw BakeError::document(damagedTables);

    // The font data is the tail of the file: 800 bytes of font in a 1,000-byte file start at 200.
    const std::int64_t fontStart = size - fontDataSize;
    EOTHeader header(data, fontStart);
    header.name();                // family
    for (int i = 0; i < 3; ++i) { // style, version, full name
        header.padding();
        header.name();
    }
    if (version != 0x00010000) { // root string
        header.padding();
        header.name();
    }
    if (version == 0x00020002) {
        header.skip(8); // root string checksum, EUDC code page
        header.padding();
        // The inner call reads the length and moves past it before `skip` runs, so the count
        // starts at the signature's first byte.
        header.skip(header.field(2)); // the signature is never carried over
        const std::uint32_t eudcFlags = header.field(4);
        const std::uint32_t eudcSize = header.field(4);
        if (eudcFlags != 0 || eudcSize != 0)
            throw BakeError::document("EOT fonts with embedded EUDC data aren't supported.");
    }
    // The fields must end exactly where the font begins. They can't run past it, as EOTHeader
    // throws first, so this catches a gap.
    if (header.position() != fontStart)
        throw BakeError::document("The EOT wrapper has unexpected header data.");

    // Offsets in an embedded font count from its own start, hence the subspan. Faces of a
    // collection use offsets from the start of the whole file and are rebuilt from all of `data`.
    const auto font = data.subspan(static_cast<std::size_t>(fontStart));
    const Face face = FontFaces::face(font, 0);
    if (face.flavor == FontConverter::tag("OTTO"))
        throw BakeError::document("CFF-based EOT fonts aren't supported; use their original OTF file.");
    return FontFaces::rebuild(face, font, job);
}

bool ContributedFontReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                    std::span<const fs::path> urls, const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    // Only code formats are declined with false; other unsuitable outputs throw.
    if (format.category() == OutputFormat::Category::code)
        return false;
    const BakeJob* job = context.job.get();
    throwIfCancelled(job);
    if (urls.size() != 1)
        throw BakeError::document("This font conversion needs one output file.");
    const fs::path& destination = urls.front();
    const Bytes data = load(source.url);

    if (Platform::lowercasedExtension(source.url) == "eot") {
        const Bytes font = eot(data, job);
        if (format == F::sfnt) {
            writeNew(destination, font);
        } else if (format == F::woff || format == F::woff2 || format == F::pdf || format == F::png) {
            // The converters take a source record with a path, so the extracted font must exist as
            // a file. The record is new, so its family and flavour are set by hand.
            const fs::path scratch = context.scratch("embedded.ttf");
            writeNew(scratch, font);
            SourceInfo info(scratch);
            info.family = FileFamily::font;
            info.fontFlavor = "ttf";
            if (format == F::pdf || format == F::png)
                Services::image().creative(info, destination, format, context);
            else
                FontConverter::convert(info, destination, format);
        } else {
            throw BakeError::document("This output isn't supported for embedded TrueType fonts.");
        }
        throwIfCancelled(job);
        return true;
    }

    if (format != F::zip)
        throw BakeError::document(
            "Choose ZIP to split this collection into individual font files, then convert the desired face.");
    const std::vector<Face> faces = collection(data, job);
    const fs::path folder = context.scratch("font-faces");
    fs::create_directories(folder);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        throwIfCancelled(job);
        char name[32];
        // Numbers start at 1 and are zero-padded, so names sort in face order, as in
        // face-0001.ttf. With at most 128 faces the name fits the buffer easily.
        std::snprintf(name, sizeof name, "face-%04zu.%s", i + 1,
                      faces[i].flavor == FontConverter::tag("OTTO") ? "otf" : "ttf");
        writeNew(folder / name, FontFaces::rebuild(faces[i], data, job));
    }
    try {
        BakeEngine::makeArchive(folder, destination, context.job.get());
    } catch (const BakeError& error) {
        // Cancellation must reach the caller unchanged; other BakeErrors are replaced by a message
        // about the archive.
        if (error.isCancelled())
            throw;
        throw BakeError::document("The collection's face archive couldn't be created.");
    }
    // A job cancelled during archiving ends as cancelled instead of being reported as converted.
    throwIfCancelled(job);
    return true;
}

} // namespace KilnhouseCore
