/*
 * Handles still and animated cursors as single pictures. Claiming relies on the extension together
 * with the signature, and decoding first unwraps an animated file so that both kinds end in the
 * same cursor decoder. Conversion decodes once through `image` and exports that one bitmap to each
 * destination.
 */
#include "KilnhouseCore/Contributed/ContributedCursorReader.h"

#include <cstring>

#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Contributed/LegacyRaster.h"
#include "Platform/Paths.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;

const ContributedCursorReader ContributedCursorReader::shared;

// Icon files (type 1) are left to the image path; inside an animated cursor they are read here.
bool ContributedCursorReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                     const fs::path&) const {
    // The third and fourth bytes are a little-endian type, so 02 00 means 2, a cursor.
    if (ext == "cur")
        return head.size() >= 6 && head[0] == 0 && head[1] == 0 && head[2] == 2 && head[3] == 0;
    if (ext == "ani")
        return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
               std::memcmp(head.data() + 8, "ACON", 4) == 0;
    return false;
}

void ContributedCursorReader::describe(SourceInfo& info, std::string_view ext,
                                       std::span<const std::uint8_t>) const {
    info.family = FileFamily::image;
    info.detail = ext == "ani" ? "Animated cursor · first icon only; timing and hotspots omitted"
                               : "Windows cursor · first icon; hotspot omitted";
}

std::optional<Platform::Bitmap> ContributedCursorReader::image(const fs::path& path,
                                                               const std::shared_ptr<BakeJob>& job) const {
    checkCancelled(job);
    const std::vector<std::uint8_t> data = ContributedRaster::load(path, LegacyRaster::fileLimit);
    // The choice goes by the extension alone, since `claims` has already matched it to the
    // signature.
    if (Platform::lowercasedExtension(path) == "ani")
        return LegacyRaster::cursor(LegacyRaster::ani(data, job));
    return LegacyRaster::cursor(data);
}

bool ContributedCursorReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                      std::span<const fs::path> urls,
                                      const ConversionContext& context) const {
    // Declining before decoding leaves code formats to the caller without reading the file.
    if (context.options.format.category() == OutputFormat::Category::code)
        return false;
    const std::optional<Platform::Bitmap> picture = image(source.url, context.job);
    // A cursor that yields no bitmap is also reported as not handled, and nothing has been written
    // by then.
    if (!picture)
        return false;
    for (const fs::path& url : urls)
        ContributedRaster::exportImage(*picture, url, context);
    return true;
}

} // namespace KilnhouseCore
