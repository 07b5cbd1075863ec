/*
 * Decodes FITS pictures and single-file NIfTI-1 volumes into a Volume of doubles and renders its
 * slices as 16-bit grayscale. read loads the file and chooses fits or nifti by extension; both
 * check the header and the length of the sample block before allocating, then apply the file's own
 * scaling. Volume::image maps samples to grey levels through a range that finiteRange takes from
 * the whole volume. A single picture shows the middle slice, while a ZIP holds one PNG per slice,
 * all sharing one range.
 */
#include "KilnhouseCore/Contributed/ScientificImageReader.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/ByteCursor.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/UUID.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;
using ByteSpan = ScientificImageReader::ByteSpan;
using Volume = ScientificImageReader::Volume;

const ScientificImageReader ScientificImageReader::shared;

namespace {

const char* const formatSentence = "The scientific image has damaged or unsupported dimensions or samples.";

[[noreturn]] void failFormat() {
    throw BakeError::image(formatSentence);
}

struct FormatFailure {
    [[noreturn]] void operator()() const { failFormat(); }
};
using Cursor = Platform::ByteCursor<FormatFailure>;

// `count` bytes at `offset`, least significant first when `little`.
std::uint64_t uint(ByteSpan bytes, std::int64_t offset, int count, bool little) {
    // A negative offset must stop here, since the cast to unsigned below would make it a huge
    // position. The result holds eight bytes at most.
    if (count < 1 || count > 8 || offset < 0)
        failFormat();
    const Cursor cursor(bytes);
    return little ? cursor.leAt(static_cast<std::uint64_t>(offset), std::size_t(count))
                  : cursor.beAt(static_cast<std::uint64_t>(offset), std::size_t(count));
}

// Takes an optional sign and then decimal digits only, so an empty text, a lone sign or "16.0"
// gives nullopt. fits relies on this by passing an empty text for a missing card.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    if (at == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        // The bound is tested before each multiplication: the largest value let through, times ten
        // plus 9, still fits in 64 bits.
        if (text[at] < '0' || text[at] > '9' || value > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
            return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

// A double in the C locale's form, the whole text consumed.
std::optional<double> realNumber(std::string text) {
    // Fortran-style exponents use D, which strtod doesn't know: "1.5D3" becomes "1.5E3" and reads
    // as 1500.
    for (char& c : text)
        if (c == 'D')
            c = 'E';
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        return std::nullopt;
    // Hexadecimal floats, infinities and NaN aren't numbers of a header.
    for (char c : text)
        if (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'i' || c == 'I')
            return std::nullopt;
    return value;
}

} // namespace

// ---- FITS ----

Volume ScientificImageReader::fits(ByteSpan bytes, const std::shared_ptr<BakeJob>& job) {
    std::map<std::string, std::string, std::less<>> cards;
    std::int64_t offset = 0;
    std::int64_t headerEnd = -1;
    while (headerEnd < 0) {
        // END has to turn up in a card that begins within the first mebibyte, and each 80-byte
        // card must lie wholly inside the file.
        if (offset >= 1048576 || offset + 80 > static_cast<std::int64_t>(bytes.size()))
            failFormat();
        const std::string card =
            Platform::lossyUTF8(std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, 80));
        // Replacement characters may make the card longer than 80 bytes; fields are cut by bytes of the
        // decoded text, which for the ASCII that headers are made of is the same.
        const std::string keyword(Platform::trimmedWithBreaks(std::string_view(card).substr(0, 8)));
        offset += 80;
        if (keyword == "END") {
            headerEnd = offset;
            break;
        }
        // Cards without = in the ninth column, such as comments, are skipped. For a repeated
        // keyword the first card wins.
        if (card.size() < 9 || card[8] != '=' || cards.contains(keyword))
            continue;
        std::string_view value = card.size() > 10 ? std::string_view(card).substr(10) : std::string_view();
        // The comment after the slash is cut off, so "512 / columns" leaves "512" once trimmed.
        value = value.substr(0, value.find('/'));
        cards.emplace(keyword, std::string(Platform::trimmedWithBreaks(value)));
    }
    const auto card = [&cards](std::string_view key) -> std::optional<std::string> {
        const auto found = cards.find(key);
        return found == cards.end() ? std::nullopt : std::optional(found->second);
    };
    // An absent card is an empty optional, which never equals a text, so it fails here like a
    // wrong value.
    if (card("SIMPLE") != "T" || card("NAXIS") != "2")
        failFormat();
    const auto width = wholeNumber(card("NAXIS1").value_or("")),
               height = wholeNumber(card("NAXIS2").value_or(""));
    const auto bitpix = wholeNumber(card("BITPIX").value_or(""));
    if (!width || !height || !bitpix ||
        (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != 64 && *bitpix != -32 && *bitpix != -64))
        failFormat();
    // Dividing the limit by the height, rather than multiplying the sides, avoids overflow with
    // huge header values.
    if (*width < 1 || *height < 1 || *height > ContributedRaster::maxPixels ||
        *width > ContributedRaster::maxPixels / *height)
        throw BakeError::image(ContributedRaster::megapixelSentence);

    // Samples begin at the next multiple of 2880 bytes: a header ending at 400 gives 3279 / 2880 *
    // 2880 = 2880, and one ending exactly at 2880 stays there.
    const std::int64_t start = (headerEnd + 2879) / 2880 * 2880;
    const std::int64_t size = std::abs(*bitpix) / 8;
    const std::int64_t count = *width * *height;
    if (static_cast<std::int64_t>(bytes.size()) < start ||
        (static_cast<std::int64_t>(bytes.size()) - start) / size < count)
        failFormat();
    const auto scale = realNumber(card("BSCALE").value_or("1"));
    const auto zero = realNumber(card("BZERO").value_or("0"));
    if (!scale || !zero || !std::isfinite(*scale) || !std::isfinite(*zero))
        failFormat();
    // An unreadable BLANK leaves this unset, and for the two floating-point types it isn't
    // consulted.
    const std::optional<std::int64_t> blank = card("BLANK") ? wholeNumber(*card("BLANK")) : std::nullopt;

    Volume volume{*width, *height, 1, std::vector<double>(static_cast<std::size_t>(count))};
    const std::uint8_t* at = bytes.data() + start;
    // FITS stores the bottom row first, as a plot's y axis runs: the picture draws it at the bottom.
    std::int64_t row = *height - 1, column = 0;
    for (std::int64_t i = 0; i < count; ++i, at += size) {
        if (i % 4096 == 0)
            checkCancelled(job);
        std::uint64_t raw = 0;
        // Bytes come most significant first: 0xFF 0xFE gives 0xFFFE, which the 16-bit cast below
        // turns into -2.
        for (std::int64_t k = 0; k < size; ++k)
            raw = raw << 8 | at[k];
        double value;
        std::optional<std::int64_t> integer;
        switch (*bitpix) {
        case 8:
            integer = static_cast<std::int64_t>(raw);
            break;
        case 16:
            integer = static_cast<std::int16_t>(raw);
            break;
        case 32:
            integer = static_cast<std::int32_t>(raw);
            break;
        case 64:
            integer = static_cast<std::int64_t>(raw);
            break;
        case -32:
            value = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            break;
        default:
            value = std::bit_cast<double>(raw);
        }
        // BLANK names a stored value, so it is compared before scaling. The NaN survives the
        // scaling, is left out by finiteRange and is drawn as level 0.
        if (integer)
            value = blank && *integer == *blank ? std::nan("") : static_cast<double>(*integer);
        // With BZERO 32768 and BSCALE 1, a stored -32768 becomes 0, the usual way to hold unsigned
        // 16-bit data.
        volume.samples[static_cast<std::size_t>(row * *width + column)] = value * *scale + *zero;
        // In a picture 3 wide and 2 high, the first three samples land at indices 3 to 5 and the
        // next three at 0 to 2.
        if (++column == *width) {
            column = 0;
            --row;
        }
    }
    return volume;
}

// ---- NIfTI-1 ----

Volume ScientificImageReader::nifti(ByteSpan bytes, const std::shared_ptr<BakeJob>& job) {
    const std::int64_t fileSize = static_cast<std::int64_t>(bytes.size());
    // With 352 bytes assured, the fixed header fields read below lie inside the file. This magic
    // marks header and voxels kept in one file.
    if (fileSize < 352 || std::memcmp(bytes.data() + 344, "n+1\0", 4) != 0)
        failFormat();
    bool little = true;
    // The first field is the header length, 348, and shows the byte order: 5C 01 00 00 is
    // little-endian, 00 00 01 5C big-endian.
    if (uint(bytes, 0, 4, true) != 348) {
        if (uint(bytes, 0, 4, false) != 348)
            failFormat();
        little = false;
    }
    std::array<std::int64_t, 8> dim{};
    // Read as unsigned, so a negative 16-bit size appears above 32767 and fails the checks on the
    // dimensions in use.
    for (std::size_t i = 0; i < 8; ++i)
        dim[i] = static_cast<std::int64_t>(uint(bytes, 40 + 2 * static_cast<std::int64_t>(i), 2, little));
    const std::int64_t width = dim[1], height = dim[2];
    if (dim[0] < 2 || dim[0] > 7 || width < 1 || width > 32767 || height < 1 || height > 32767 ||
        width > ContributedRaster::maxPixels / height)
        failFormat();
    std::int64_t depth = 1;
    // dim[0] counts the dimensions in use. Those past the third must be 1, so 64 by 64 by 30 by 1
    // is read as 30 slices, whereas several time points are refused.
    if (dim[0] >= 4)
        for (std::int64_t i = 4; i <= dim[0]; ++i)
            if (dim[static_cast<std::size_t>(i)] != 1)
                failFormat();
    if (dim[0] >= 3) {
        depth = dim[3];
        if (depth < 1 || depth > 2000 || width * height > ContributedRaster::maxPixels / depth)
            failFormat();
    }

    const std::int64_t datatype = static_cast<std::int64_t>(uint(bytes, 70, 2, little));
    const std::int64_t bitpix = static_cast<std::int64_t>(uint(bytes, 72, 2, little));
    // Bytes per sample for each datatype code. Keep it in step with the switch below, whose
    // default decodes any code not named there as a double. The header's bitpix must agree too:
    // code 512 needs 16.
    static const std::map<std::int64_t, int> sizes = {{2, 1},   {4, 2},   {8, 4},   {16, 4},   {64, 8},
                                                      {256, 1}, {512, 2}, {768, 4}, {1024, 8}, {1280, 8}};
    const auto kind = sizes.find(datatype);
    if (kind == sizes.end() || bitpix != 8 * kind->second)
        failFormat();
    const int size = kind->second;

    const auto single = [&](std::int64_t at) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(uint(bytes, at, 4, little)));
    };
    const double voxOffset = single(108);
    // The offset is stored as a float. It must be whole and lie within the file before the cast,
    // which is undefined for NaN or values out of range.
    if (!std::isfinite(voxOffset) || voxOffset < 352 || voxOffset > static_cast<double>(fileSize) ||
        voxOffset != std::floor(voxOffset))
        failFormat();
    const std::int64_t start = static_cast<std::int64_t>(voxOffset);
    const std::int64_t count = width * height * depth;
    if ((fileSize - start) / size < count)
        failFormat();
    double slope = single(112), intercept = single(116);
    // A slope of 0 means no scaling, so the stored intercept is dropped as well, before the finite
    // check looks at either.
    if (slope == 0) {
        slope = 1;
        intercept = 0;
    }
    if (!std::isfinite(slope) || !std::isfinite(intercept))
        failFormat();

    Volume volume{width, height, depth, std::vector<double>(static_cast<std::size_t>(count))};
    const std::uint8_t* at = bytes.data() + start;
    for (std::int64_t i = 0; i < count; ++i, at += size) {
        if (i % 4096 == 0)
            checkCancelled(job);
        std::uint64_t raw = 0;
        // k counts from the least significant byte, so big-endian samples are read from their far
        // end: 258 is stored as 02 01 or 01 02, and raw is 258 either way.
        for (int k = 0; k < size; ++k)
            raw |= std::uint64_t(at[little ? k : size - 1 - k]) << (8 * k);
        double value = 0;
        switch (datatype) {
        case 2:
        case 512:
        case 768:
        case 1280:
            value = static_cast<double>(raw);
            break;
        case 4:
            value = static_cast<std::int16_t>(raw);
            break;
        case 8:
            value = static_cast<std::int32_t>(raw);
            break;
        case 256:
            value = static_cast<std::int8_t>(raw);
            break;
        case 1024:
            value = static_cast<double>(static_cast<std::int64_t>(raw));
            break;
        case 16:
            value = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
            break;
        default:
            value = std::bit_cast<double>(raw);
        }
        // Samples keep the file's order, so slice s starts at s * width * height, where
        // Volume::image looks for it. Rows aren't flipped as they are in fits.
        volume.samples[static_cast<std::size_t>(i)] = value * slope + intercept;
    }
    return volume;
}

// ---- Rendering ----

std::pair<double, double> Volume::finiteRange(const std::shared_ptr<BakeJob>& job) const {
    // Starting from reversed infinities lets the first finite sample set both ends. NaN and
    // infinite samples are skipped, as they would spoil the scaling.
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    bool any = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (job && i % 4096 == 0)
            checkCancelled(job);
        const double sample = samples[i];
        if (!std::isfinite(sample))
            continue;
        any = true;
        lowest = std::min(lowest, sample);
        highest = std::max(highest, sample);
    }
    if (!any)
        throw BakeError::image("This image has no finite sample values.");
    return {lowest, highest};
}

// Spreads the range over 16 bits for one slice. Without a given range the whole volume is scanned,
// not just this slice, so a caller drawing many slices should pass one in.
Platform::Bitmap Volume::image(std::int64_t slice, std::optional<std::pair<double, double>> range,
                               const std::shared_ptr<BakeJob>& job) const {
    if (slice < 0 || slice >= depth)
        throw BakeError::image("That volume slice doesn't exist.");
    const auto [lowest, highest] = range ? *range : finiteRange(job);
    const std::int64_t count = width * height;
    const std::int64_t first = slice * count;
    std::vector<std::uint16_t> levels(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        if (job && (first + i) % 4096 == 0)
            checkCancelled(job);
        const double sample = samples[static_cast<std::size_t>(first + i)];
        double level = 0;
        if (std::isfinite(sample)) {
            if (lowest != highest) {
                // For a range of 100 to 300, a sample of 150 gives t = 0.25 and level 16383.75,
                // rounded to 16384. Samples outside a given range are pinned to its ends, so the
                // level fits 16 bits.
                const double t = (sample - lowest) / (highest - lowest);
                level = t >= 1 ? 65535 : std::max(t, 0.0) * 65535;
            } else {
                // Equal ends would mean dividing by zero; the slice gets a middle grey instead,
                // 32767.5 rounding to 32768.
                level = 32767.5;
            }
        }
        levels[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::round(level));
    }
    try {
        return Platform::Bitmap::fromSamples(
            static_cast<int>(width), static_cast<int>(height), 1, 16,
            {reinterpret_cast<const std::uint8_t*>(levels.data()), levels.size() * 2});
    } catch (const Platform::Failure&) {
        throw BakeError::image("The grayscale image couldn't be allocated.");
    }
}

// ---- The reader ----

bool ScientificImageReader::claims(std::string_view ext, ByteSpan head, const fs::path&) const {
    if (ext == "fits" || ext == "fit" || ext == "fts")
        return head.size() >= 9 && std::memcmp(head.data(), "SIMPLE  =", 9) == 0;
    // The magic sits at the end of the 348-byte header, so a shorter head can't be claimed.
    if (ext == "nii")
        return head.size() >= 348 && std::memcmp(head.data() + 344, "n+1\0", 4) == 0;
    return false;
}

void ScientificImageReader::describe(SourceInfo& info, std::string_view ext, ByteSpan) const {
    info.family = FileFamily::image;
    info.detail = ext == "nii" ? "NIfTI · middle voxel-Z slice; ZIP exports slices · display-scaled"
                               : "FITS · primary array order · 16-bit display scaling; WCS not applied";
}

std::vector<OutputFormat> ScientificImageReader::extraRoutes(const SourceInfo& info) const {
    if (Platform::lowercasedExtension(info.url) == "nii")
        return {OutputFormat::zip};
    return {};
}

Volume ScientificImageReader::read(const fs::path& path, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job);
    const std::vector<std::uint8_t> bytes =
        ContributedRaster::load(path, ContributedRaster::scientificByteLimit);
    // Every extension other than nii is parsed as FITS, which suits the three others that claims
    // accepts.
    return Platform::lowercasedExtension(path) == "nii" ? nifti(bytes, job) : fits(bytes, job);
}

std::optional<Platform::Bitmap> ScientificImageReader::image(const fs::path& path,
                                                             const std::shared_ptr<BakeJob>& job) const {
    const Volume volume = read(path, job);
    // Integer division picks the middle: depth 1 gives slice 0, and depth 4 or 5 gives slice 2.
    return volume.image(volume.depth / 2, std::nullopt, job);
}

bool ScientificImageReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                    std::span<const fs::path> urls, const ConversionContext& context) const {
    if (context.options.format.category() == OutputFormat::Category::code)
        return false;
    checkCancelled(context.job);
    const Volume volume = read(source.url, context.job);
    if (urls.size() != 1)
        throw BakeError::image("This scientific image needs one output file.");
    if (context.options.format != OutputFormat::zip) {
        ContributedRaster::exportImage(volume.image(volume.depth / 2, std::nullopt, context.job),
                                       urls.front(), context);
        return true;
    }

    // A fresh name keeps these slices apart from anything else in the work folder, as this folder
    // is what gets archived.
    const fs::path folder = context.work / (Platform::uuidString() + "-slices");
    fs::create_directories(folder);
    // One range, computed once for the volume, gives equal samples the same grey in all the PNGs.
    const std::pair<double, double> range = volume.finiteRange(context.job);
    // The caller's options say zip, but each slice is exported as PNG, hence the copy.
    ConversionContext png = context;
    png.options.format = OutputFormat::png;
    for (std::int64_t s = 0; s < volume.depth; ++s) {
        checkCancelled(context.job);
        char name[32];
        // Numbered from 1 and padded: nifti caps the depth at 2000, so four digits suffice and
        // sorting by name keeps slice order.
        std::snprintf(name, sizeof name, "slice-%04lld.png", static_cast<long long>(s + 1));
        ContributedRaster::exportImage(volume.image(s, range, context.job), folder / name, png);
        if (context.job)
            context.job->report(
                std::min(1.0, static_cast<double>(s + 1) / static_cast<double>(volume.depth)));
    }
    // Packed in-process, so no outside program sees a path of the batch.
    try {
        BakeEngine::makeArchive(folder, urls.front(), context.job.get());
    } catch (const BakeError& error) {
        // Cancellation passes through unchanged, so callers can tell it from a failed archive.
        if (error.isCancelled())
            throw;
        throw BakeError::archive("The slice archive couldn't be created.");
    }
    return true;
}

} // namespace KilnhouseCore
