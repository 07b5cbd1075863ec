/*
 * Routes a file to the one reader that should handle it, using a single ordered list shared by
 * inspection and conversion. Both ask the readers in turn, and the first claim wins, so moving an
 * entry can change who gets a file. Conversion doesn't remember who described the source: it looks
 * at the extension and leading bytes again and picks the owner afresh.
 */
#include "KilnhouseCore/Contributed/Contributed.h"

#include "KilnhouseCore/Contributed/ContributedAsepriteReader.h"
#include "KilnhouseCore/Contributed/ContributedCursorReader.h"
#include "KilnhouseCore/Contributed/ContributedFontReader.h"
#include "KilnhouseCore/Contributed/ContributedPCXReader.h"
#include "KilnhouseCore/Contributed/ContributedStudioReader.h"
#include "KilnhouseCore/Contributed/ContributedVoxelReader.h"
#include "KilnhouseCore/Contributed/DXFReader.h"
#include "KilnhouseCore/Contributed/GCodeReader.h"
#include "KilnhouseCore/Contributed/PointModelReader.h"
#include "KilnhouseCore/Contributed/ScienceRecordReader.h"
#include "KilnhouseCore/Contributed/ScientificImageReader.h"
#include "KilnhouseCore/Contributed/SmallRasterReader.h"
#include "KilnhouseCore/Geo/FITReader.h"
#include "KilnhouseCore/Geo/NMEAReader.h"
#include "KilnhouseCore/Geo/OSMXMLReader.h"
#include "KilnhouseCore/Geo/ShapeGeometry.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"

namespace KilnhouseCore::Contributed {

namespace {

// The list is built on first use and holds only addresses, so it doesn't depend on the order in
// which the readers themselves are constructed. It is mutable because FirstReader edits it.
std::vector<const ContributedReader*>& list() {
    // Readers join this list in their fixed positions as they are written.
    // Location readers come first (1 to 5); drawings sit at positions 9 and 10, after the scene and voxel
    // readers; the scientific and legacy raster readers at 11 and 13 to 16, around the science records reader.
    static std::vector<const ContributedReader*> readers = {
        &FITReader::shared,
        &NMEAReader::shared,
        &OSMXMLReader::shared,
        &ContributedShapeReader::shared,
        &ContributedGeoPackageReader::shared,
        &PointModelReader::shared,
        &ContributedStudioReader::shared,
        &ContributedVoxelReader::shared,
        &DXFReader::shared,
        &GCodeReader::shared,
        &ScientificImageReader::shared,
        &ScienceRecordReader::shared,
        &ContributedPCXReader::shared,
        &ContributedCursorReader::shared,
        &ContributedAsepriteReader::shared,
        &SmallRasterReader::shared,
        &ContributedFontReader::shared,
    };
    return readers;
}

} // namespace

const std::vector<const ContributedReader*>& readers() {
    return list();
}

const ContributedReader* reader(const SourceInfo& source) {
    const auto& list = readers();
    if (list.empty())
        return nullptr;
    const std::string ext = Platform::lowercasedExtension(source.url);
    const auto head = SourceInspector::header(source.url, 1024);
    for (const ContributedReader* candidate : list)
        if (candidate->claims(ext, head, source.url))
            return candidate;
    return nullptr;
}

// Works from the extension and bytes it is handed; the readers compare against lower-case text, so
// `ext` must already be lower-cased.
bool inspect(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) {
    for (const ContributedReader* candidate : readers()) {
        if (candidate->claims(ext, head, info.url)) {
            candidate->describe(info, ext, head);
            return true;
        }
    }
    return false;
}

bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
             std::span<const std::filesystem::path> urls, const ConversionContext& context) {
    // The metadata report is always the dispatch's own.
    if (context.options.format == OutputFormat::metadata)
        return false;
    const ContributedReader* owner = reader(source);
    // False covers both no owner and an owner that declines, as the cursor reader does for code
    // formats.
    return owner && owner->convert(source, outputs, urls, context);
}

// Only the address is stored, so `reader` must outlive this object. Inserting invalidates
// iterators, so no loop over the list may be running.
testing::FirstReader::FirstReader(const ContributedReader& reader) {
    list().insert(list().begin(), &reader);
}

// Removes whatever is in front, so nested instances must be destroyed in reverse order of
// creation.
testing::FirstReader::~FirstReader() {
    list().erase(list().begin());
}

} // namespace KilnhouseCore::Contributed
