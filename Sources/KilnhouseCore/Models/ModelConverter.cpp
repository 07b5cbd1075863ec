/*
 * Turns a model file into a ModelAsset and writes that asset in the requested mesh format. The
 * extension alone picks the reader: glTF, 3MF and FBX have readers called directly, while DAE,
 * OBJ, STL and PLY go through a separate helper process whose output MeshStream decodes. PLY
 * headers are screened before the helper is started. Whatever the route, open refuses an asset
 * without meshes, so convert hands its writers at least one mesh. Failures reach the caller as
 * exceptions, mostly BakeError messages that name the file.
 */
#include "KilnhouseCore/Models/ModelConverter.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "Helpers/calyxa-meshimport/MeshStreamFormat.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Models/FBX.h"
#include "KilnhouseCore/Models/GLTFReader.h"
#include "KilnhouseCore/Models/GLTFWriter.h"
#include "KilnhouseCore/Models/MeshFiles.h"
#include "KilnhouseCore/Models/MeshStream.h"
#include "KilnhouseCore/Models/ThreeMF.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore::ModelConverter {

namespace fs = std::filesystem;

namespace {

#ifndef CALYXA_BUILD_HELPERS_DIR
#define CALYXA_BUILD_HELPERS_DIR ""
#endif

// What assimp reads for us; never assimp's own list, which would quietly widen what we accept.
constexpr std::string_view genericImports[] = {"obj", "stl", "ply"};

// The mesh stream of a source holds geometry and little else; 20 million vertices with normals and
// colours stay below this.
constexpr std::size_t streamLimit = std::size_t(1) << 30;
// Upper bound on one run of the helper, after which the import counts as failed.
constexpr double importSeconds = 120;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A helper found by ProcessRunner wins over the one in the build tree.
std::optional<fs::path> importer() {
    if (auto found = ProcessRunner::tool("calyxa-meshimport"))
        return found;
    // Tests and the harness run from the build tree.
    const fs::path built = fs::path(CALYXA_BUILD_HELPERS_DIR) / "calyxa-meshimport";
    // Requiring an absolute path keeps the lookup from depending on the current directory, and
    // X_OK skips a file that couldn't be started.
    if (built.is_absolute() && ::access(built.c_str(), X_OK) == 0)
        return built;
    return std::nullopt;
}

// The helper's import, or none when it fails, crashes, runs out of time or writes nonsense.
std::optional<ModelAsset> imported(const fs::path& path, bool scene, const std::string& name,
                                   const std::shared_ptr<BakeJob>& job) {
    const auto helper = importer();
    if (!helper)
        return std::nullopt;
    ProcessRunner::RunOptions options;
    options.job = job;
    options.indeterminate = true;
    options.timeout = importSeconds;
    options.outputLimit = streamLimit;
    options.terminateGrace = std::chrono::milliseconds(500);
    ProcessRunner::RunResult result;
    try {
        // The path is made absolute, so the argument means the same file whatever directory the
        // helper runs in and can't start with a dash. The second argument selects the helper's
        // mode.
        result =
            ProcessRunner::run(*helper, {fs::absolute(path).string(), scene ? "scene" : "generic"}, options);
    } catch (const BakeError& error) {
        // Cancellation has to reach the caller as itself; swallowed here, it would be reported as
        // an unreadable file.
        if (error.isCancelled())
            throw;
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // This status is tested before the general failure below, because it is the one helper exit
    // that gets its own message.
    if (result.status == MeshStreamFormat::exitTooManyVertices)
        throw BakeError::document(name + " has more than 20 million vertices.");
    if (result.status != 0)
        return std::nullopt;
    // The view borrows result.output, which lives until read has returned an asset that owns its
    // data.
    return MeshStream::read(
        std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
}

// The importer spins on a PLY header it can't make sense of until its time runs out, so the header
// is checked here first: "ply", a known format line, then comments, elements with a count and their
// properties of known types, up to "end_header" within the first megabyte.
bool soundPLYHeader(const fs::path& path) {
    constexpr std::size_t headerLimit = std::size_t(1) << 20;
    const std::vector<std::uint8_t> head = SourceInspector::header(path, headerLimit);
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    static const std::set<std::string_view> scalars = {"char",  "uchar",  "short",   "ushort",  "int",
                                                       "uint",  "float",  "double",  "int8",    "uint8",
                                                       "int16", "uint16", "int32",   "uint32",  "float32",
                                                       "float64"};
    // Eighteen digits at most, so a count stays below 10^18 and fits a signed 64-bit integer.
    const auto digits = [](std::string_view word) {
        return !word.empty() && word.size() <= 18 &&
               std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    bool inElement = false;
    std::size_t number = 0;
    // start moves past each newline inside the loop, while number counts lines so that the first
    // two can be held to fixed content.
    for (std::size_t start = 0; start < text.size(); ++number) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            return false; // no end_header within the limit
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Drops the carriage return of a CRLF line, which would otherwise stick to the last word
        // and turn "ply" into a mismatch.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::vector<std::string_view> words;
        // Splits on runs of spaces and tabs: "property  float x" gives the three words "property",
        // "float" and "x". Trailing blanks add no empty word.
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t from = line.find_first_not_of(" \t", at);
            if (from == std::string_view::npos)
                break;
            // find_first_of gives npos for the last word of a line, and min turns that into the
            // line's end.
            const std::size_t to = std::min(line.find_first_of(" \t", from), line.size());
            words.push_back(line.substr(from, to - from));
            at = to;
        }
        if (number == 0) {
            if (words.size() != 1 || words[0] != "ply")
                return false;
        } else if (number == 1) {
            if (words.size() != 3 || words[0] != "format" ||
                (words[1] != "ascii" && words[1] != "binary_little_endian" && words[1] != "binary_big_endian"))
                return false;
        } else if (words.empty() || words[0] == "comment" || words[0] == "obj_info") {
            // The increment of number still runs after continue, and start has already moved on,
            // so skipped lines can't stall the loop.
            continue;
        } else if (words[0] == "element") {
            if (words.size() != 3 || !digits(words[2]))
                return false;
            inElement = true;
        } else if (words[0] == "property") {
            // A scalar is "property float x", three words; a list is "property list uchar int
            // vertex_indices", five words with a type for the length and one for the items.
            const bool scalar = words.size() == 3 && scalars.contains(words[1]);
            const bool list = words.size() == 5 && words[1] == "list" && scalars.contains(words[2]) &&
                              scalars.contains(words[3]);
            if (!inElement || (!scalar && !list))
                return false;
        } else {
            // The first line with any other keyword decides the result: it must be a lone
            // "end_header" after at least one element. The body behind it is not looked at.
            return words.size() == 1 && words[0] == "end_header" && inElement;
        }
    }
    return false;
}

} // namespace

// Returns an asset with at least one mesh and a count of one or more, or throws. The job matters
// only to formats that go through the helper; the other readers are called without it.
ModelAsset open(const fs::path& path, const std::shared_ptr<BakeJob>& job) {
    const std::string name = path.filename().string();
    // For "Vase.GLB" the extension is ".GLB", substr(1) drops the dot and lowered gives "glb". A
    // name without an extension yields an empty string, since substr(1) on one would throw.
    const std::string ext =
        lowered(path.extension().string().empty() ? "" : path.extension().string().substr(1));
    ModelAsset asset;
    if (ext == "gltf" || ext == "glb") {
        asset = GLTFReader::read(path);
    } else if (ext == "3mf") {
        asset = ThreeMF::read(path);
    } else if (ext == "fbx") {
        asset = FBX::read(path);
    } else if (ext == "dae" || ext == "scn") {
        // SceneKit archives can only be read on the platform that writes them.
        auto loaded = ext == "dae" ? imported(path, true, name, job) : std::nullopt;
        // A scene that fails to import is reported as unreadable, unlike the generic formats
        // below, where a failed import becomes an empty asset.
        if (!loaded)
            throw BakeError::document(name + " couldn't be read as a 3D scene.");
        asset = std::move(*loaded);
    } else if (std::find(std::begin(genericImports), std::end(genericImports), ext) != std::end(genericImports)) {
        // A damaged file the importer can't make sense of is an empty scene.
        if (ext != "ply" || soundPLYHeader(path))
            asset = imported(path, false, name, job).value_or(ModelAsset{});
    } else {
        throw BakeError::document(name + " isn't a supported 3D format.");
    }
    // An asset left at its defaults has a count of 0 and stops here, which is how a rejected PLY
    // header or a failed generic import gets its message.
    if (asset.count < 1 || asset.meshes.empty())
        throw BakeError::document(name + " has no meshes to convert.");
    return asset;
}

void convert(const SourceInfo& source, const fs::path& output, OutputFormat format,
             const std::shared_ptr<BakeJob>& job) {
    // Reading completes before any writer is called, so a source that can't be opened throws
    // without touching the output path.
    const ModelAsset asset = open(source.url, job);
    const std::string outputName = output.filename().string();
    switch (format) {
    case OutputFormat::glb:
        GLTFWriter::write(asset, output);
        return;
    case OutputFormat::threeMF:
        ThreeMF::write(asset, output, nullptr);
        return;
    case OutputFormat::usdz:
        // The output's own stem names the layer inside the package.
        Platform::writeNewFile(output, MeshFiles::usdz(asset, BakeEngine::baseStem(output)));
        return;
    case OutputFormat::usda:
        Platform::writeNewFile(output, MeshFiles::usda(asset));
        return;
    case OutputFormat::obj:
        Platform::writeNewFile(output, MeshFiles::obj(asset));
        return;
    case OutputFormat::stl:
        Platform::writeNewFile(output, MeshFiles::stl(asset));
        return;
    case OutputFormat::ply:
        Platform::writeNewFile(output, MeshFiles::ply(asset));
        return;
    // Formats without a writer here end in an error, so returning normally means that a writer was
    // called.
    default:
        throw BakeError::document(std::string(format.title()) + " export isn't available on this computer.");
    }
}

} // namespace KilnhouseCore::ModelConverter
