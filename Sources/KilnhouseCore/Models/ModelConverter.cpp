#include "KilnhouseCore/Models/ModelConverter.h"

#include <algorithm>
#include <unistd.h>

#include "Helpers/calyxa-meshimport/MeshStreamFormat.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/MediaTools.h"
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
constexpr double importSeconds = 120;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::optional<fs::path> importer() {
    if (auto found = MediaTools::tool("calyxa-meshimport"))
        return found;
    // Tests and the harness run from the build tree.
    const fs::path built = fs::path(CALYXA_BUILD_HELPERS_DIR) / "calyxa-meshimport";
    if (built.is_absolute() && ::access(built.c_str(), X_OK) == 0)
        return built;
    return std::nullopt;
}

// The helper's import, or none when it fails, crashes, runs out of time or writes nonsense.
std::optional<ModelAsset> imported(const fs::path& url, bool scene, const std::string& name,
                                   const std::shared_ptr<BakeJob>& job) {
    const auto helper = importer();
    if (!helper)
        return std::nullopt;
    MediaTools::RunOptions options;
    options.job = job;
    options.timeout = importSeconds;
    options.outputLimit = streamLimit;
    options.terminateGrace = std::chrono::milliseconds(500);
    MediaTools::RunResult result;
    try {
        result = MediaTools::run(*helper, {fs::absolute(url).string(), scene ? "scene" : "generic"}, options);
    } catch (const BakeError& error) {
        if (error.isCancelled())
            throw;
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (result.status == MeshStreamFormat::exitTooManyVertices)
        throw BakeError::document(name + " has more than 20 million vertices.");
    if (result.status != 0)
        return std::nullopt;
    return MeshStream::read(
        std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
}

} // namespace

ModelAsset open(const fs::path& url, const std::shared_ptr<BakeJob>& job) {
    const std::string name = url.filename().string();
    const std::string ext = lowered(url.extension().string().empty() ? "" : url.extension().string().substr(1));
    ModelAsset asset;
    if (ext == "gltf" || ext == "glb") {
        asset = GLTFReader::read(url);
    } else if (ext == "3mf") {
        asset = ThreeMF::read(url);
    } else if (ext == "fbx") {
        asset = FBX::read(url);
    } else if (ext == "dae" || ext == "scn") {
        // SceneKit archives can only be read on the platform that writes them.
        auto loaded = ext == "dae" ? imported(url, true, name, job) : std::nullopt;
        if (!loaded)
            throw BakeError::document(name + " couldn't be read as a 3D scene.");
        asset = std::move(*loaded);
    } else if (std::find(std::begin(genericImports), std::end(genericImports), ext) != std::end(genericImports)) {
        // A damaged file the importer can't make sense of is an empty scene.
        asset = imported(url, false, name, job).value_or(ModelAsset{});
    } else {
        throw BakeError::document(name + " isn't a supported 3D format.");
    }
    if (asset.count < 1 || asset.meshes.empty())
        throw BakeError::document(name + " has no meshes to convert.");
    return asset;
}

void convert(const SourceInfo& source, const fs::path& output, OutputFormat format,
             const std::shared_ptr<BakeJob>& job) {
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
    default:
        throw BakeError::document(std::string(format.title()) + " export isn't available on this computer.");
    }
}

} // namespace KilnhouseCore::ModelConverter
