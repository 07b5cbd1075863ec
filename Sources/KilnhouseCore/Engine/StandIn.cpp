/*
 * Picks a substitute for a source by testing its first 1024 bytes and extension, in order, for a
 * diagram, a VRML scene and a Mac font suitcase; the first match decides. Each branch produces the
 * whole content in memory first, then makes a UUID-named folder under the work folder, writes one
 * file there and inspects that file, so the caller gets a record of the substitute. A diagram
 * wanted as SVG skips the inspection, since the drawing is already the result. The second entry
 * point needs no conversion context and turns every exception into an empty answer.
 */
#include "KilnhouseCore/Engine/StandIn.h"

#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "Platform/Paths.h"
#include "Platform/UUID.h"

namespace KilnhouseCore::StandIn {

namespace {

namespace fs = std::filesystem;

// Substitutes are written plainly: an existing file is replaced.
void writeFile(const fs::path& path, std::string_view bytes) {
    const Platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    const auto failure = [&] {
        throw fs::filesystem_error("Couldn't write the file", path,
                                   std::error_code(errno, std::generic_category()));
    };
    if (!file.valid())
        failure();
    // A single write may take fewer bytes than offered, so the view shrinks by what was taken
    // until nothing is left. Empty content skips the loop and leaves an empty file.
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; otherwise the loop could spin without progress.
        if (written <= 0)
            failure();
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Only builds the name; the caller creates the folder. The UUID keeps files with the same stem
// apart, so the file inside can carry the plain stem.
fs::path uuidFolder(const ConversionContext& context, std::string_view word) {
    return context.work / (Platform::uuidString() + "-" + std::string(word));
}

// A view without a copy: the vector must outlive it.
std::string_view text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

std::optional<SourceInfo> source(const SourceInfo& source, const ConversionContext& context,
                                 const std::optional<fs::path>& output) {
    const std::string ext = Platform::lowercasedExtension(source.url);
    const std::vector<std::uint8_t> head = SourceInspector::header(source.url, 1024);
    const std::string stem = BakeEngine::baseStem(source.url);

    if (Services::image().isDiagram(source.url, head)) {
        // Drawn before any folder is made, so a drawing that fails leaves nothing behind.
        const std::string drawing = Services::image().diagramSVG(source.url);
        if (context.options.format == OutputFormat::svg) {
            const fs::path target =
                output ? *output : context.work / (Platform::uuidString() + "-diagram-direct.svg");
            fs::create_directories(target.parent_path());
            writeFile(target, drawing);
            return std::nullopt;
        }
        const fs::path folder = uuidFolder(context, "diagram");
        fs::create_directories(folder);
        const fs::path file = folder / (stem + ".svg");
        writeFile(file, drawing);
        return SourceInspector::inspect(file);
    }
    if (Services::modelFont().isVRML(head, ext)) {
        // Read before any folder is made, so a scene without faces leaves nothing behind.
        const std::string text = Services::modelFont().vrmlOBJ(source.url);
        const fs::path folder = uuidFolder(context, "model");
        fs::create_directories(folder);
        const fs::path file = folder / (stem + ".obj");
        writeFile(file, text);
        return SourceInspector::inspect(file);
    }
    // The family must already be font; a matching head or extension alone isn't enough.
    if (Services::utility().isDFont(head, ext) && source.family == FileFamily::font) {
        const auto faces = Services::utility().dfontFaces(source.url);
        if (faces.empty())
            return std::nullopt;
        const std::vector<std::uint8_t>& face = faces.front();
        const fs::path folder = uuidFolder(context, "font");
        fs::create_directories(folder);
        // The face's first four bytes choose the extension: OTTO means CFF outlines and gives
        // .otf, anything else .ttf.
        const fs::path file = folder / (stem + (text(face).starts_with("OTTO") ? ".otf" : ".ttf"));
        writeFile(file, text(face));
        return SourceInspector::inspect(file);
    }
    return std::nullopt;
}

std::optional<fs::path> diagramSVG(const SourceInfo& source) {
    const std::string ext = Platform::lowercasedExtension(source.url);
    // Most sources decoded are no diagram; their extension tells without reading them.
    if (ext != "excalidraw" && ext != "drawio" && ext != "dio")
        return std::nullopt;
    // Reading, drawing and writing all sit inside the try, so a failure at any of these steps ends
    // as an empty answer.
    try {
        if (!Services::image().isDiagram(source.url, SourceInspector::header(source.url, 1024)))
            return std::nullopt;
        const std::string drawing = Services::image().diagramSVG(source.url);
        // The temporary folder is shared: the file is made exclusively, for its owner alone.
        std::error_code error;
        const fs::path folder = fs::temp_directory_path(error);
        if (error)
            return std::nullopt;
        const fs::path file = folder / ("calyxa-diagram-" + Platform::uuidString() + ".svg");
        Platform::NewFile out(file, 0600);
        out.write(drawing);
        out.finish();
        return file;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace KilnhouseCore::StandIn
