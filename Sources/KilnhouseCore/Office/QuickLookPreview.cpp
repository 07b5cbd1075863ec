#include "KilnhouseCore/Office/QuickLookPreview.h"

#include <algorithm>

#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "KilnhouseCore/Engine/SourceKinds.h"

namespace KilnhouseCore::QuickLookPreview {
namespace {

using ByteSignatures::startsWith;
using Head = std::span<const std::uint8_t>;

bool isAffinity(std::string_view ext) {
    return ext == "afphoto" || ext == "afdesign" || ext == "afpub" || ext == "af";
}

// SketchUp files open with a UTF-16 byte-order mark and name themselves within the first 40 bytes.
bool isSketchUp(Head head) {
    static constexpr std::uint8_t name[] = {'S', 0, 'k', 0, 'e', 0, 't', 0, 'c', 0, 'h', 0, 'U', 0, 'p', 0};
    const Head start = head.first(std::min<std::size_t>(40, head.size()));
    return startsWith(head, {0xFF, 0xFE, 0xFF}) &&
           std::search(start.begin(), start.end(), std::begin(name), std::end(name)) != start.end();
}

// Whether the content fits files of that extension; the extension is one of apps().
bool accepts(std::string_view ext, Head head, bool isDirectory) {
    // Only these two are written as packages; a folder with any other of the extensions isn't theirs.
    if (isDirectory)
        return ext == "pxd" || ext == "graffle";
    if (ext == "blend")
        return startsWith(head, "BLENDER");
    if (isAffinity(ext))
        return startsWith(head, {0x00, 0xFF, 0x4B, 0x41});
    if (ext == "skp")
        return isSketchUp(head);
    if (ext == "indd")
        return startsWith(head, {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5});
    // The others have no fixed signature; text with their extension is something else.
    return !SourceInspector::isText(head);
}

} // namespace

const std::map<std::string, std::string, std::less<>>& apps() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"afphoto", "Affinity Photo"},
        {"afdesign", "Affinity Designer"},
        {"afpub", "Affinity Publisher"},
        {"af", "Affinity"},
        {"pxd", "Pixelmator Pro"},
        {"pxm", "Pixelmator"},
        {"graffle", "OmniGraffle"},
        {"blend", "Blender"},
        {"skp", "SketchUp"},
        {"indd", "InDesign"},
        {"xd", "Adobe XD"},
        {"c4d", "Cinema 4D"},
    };
    return table;
}

std::optional<std::string> app(std::string_view ext, std::span<const std::uint8_t> head, bool isDirectory) {
    const auto found = apps().find(ext);
    if (found == apps().end() || !accepts(ext, head, isDirectory))
        return std::nullopt;
    return found->second;
}

} // namespace KilnhouseCore::QuickLookPreview
