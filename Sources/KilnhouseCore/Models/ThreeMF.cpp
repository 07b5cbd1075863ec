/*
 * Reads and writes 3MF, a ZIP package with an XML model inside. Reading extracts one ".model"
 * member, streams its XML through event handlers and merges the vertices and triangles of its
 * meshes into one list each, which MeshBuilder turns into an asset. Writing goes the other way:
 * the asset is flattened to triangles, printed as a single mesh object and zipped with the two
 * fixed package members. Number parsing is strict, and one bad value condemns the whole model
 * instead of dropping a triangle.
 */
#include "KilnhouseCore/Models/ThreeMF.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "KilnhouseCore/Archives/Packaging.h"
#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Models/MeshBuilder.h"
#include "KilnhouseCore/Models/ModelText.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::ThreeMF {

namespace {

// Used twice: as the extraction limit for the model member and as the limit given to the XML
// parser. It equals 512 MiB.
constexpr std::size_t maxModelBytes = 536'870'912;

// Elements are matched without their namespace prefix: "m:vertex" gives "vertex". A name that ends
// in its colon is returned whole, not as an empty string.
std::string_view localName(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == qualified.size())
        return qualified;
    return qualified.substr(colon + 1);
}

std::optional<float> coordinate(std::optional<std::string_view> text) {
    if (!text || text->empty())
        return std::nullopt;
    std::string_view t = *text;
    // from_chars accepts no leading plus, so one is removed: "+1.5" reads as 1.5. "+-1" keeps its
    // plus and is refused.
    if (t.front() == '+' && t.size() > 1 && t[1] != '-' && t[1] != '+')
        t.remove_prefix(1);
    float value = 0;
    const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be used up, so "1.5mm" fails. isfinite is needed because from_chars also
    // accepts "inf" and "nan".
    if (result.ec != std::errc() || result.ptr != t.data() + t.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Accepts plain decimal digits only. A sign, a blank or a trailing character fails, and so does
// 4294967296, which is one past the 32-bit range.
std::optional<std::uint32_t> vertexNumber(std::optional<std::string_view> text) {
    if (!text || text->empty())
        return std::nullopt;
    std::uint32_t value = 0;
    const auto result = std::from_chars(text->data(), text->data() + text->size(), value);
    if (result.ec != std::errc() || result.ptr != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Compares the last six characters without regard to case, so "3D/Part.MODEL" matches.
bool endsWithModel(std::string_view name) {
    if (name.size() < 6)
        return false;
    std::string tail(name.substr(name.size() - 6));
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return tail == ".model";
}

} // namespace

// Throws on XML that doesn't parse, on any damaged value and on a model without vertices. name is
// used in the message and stem is passed on to MeshBuilder.
ModelAsset readModel(std::string_view xml, const std::string& name, const std::string& stem) {
    std::vector<Float3> positions;
    std::vector<std::uint32_t> indices;
    // Number of vertices collected before the current mesh, added to its local vertex numbers to
    // make them index the merged list.
    std::uint64_t base = 0;
    std::size_t meshIndexStart = 0;
    bool damaged = false;
    // Vertex numbers are local to their mesh: each is checked against its own mesh's vertices once the
    // mesh's elements are all in.
    auto closeMesh = [&] {
        // This must run before the next mesh adds vertices. If the first mesh has 4 vertices and a
        // triangle names number 5, index 5 is past the end now, but would land in the second
        // mesh's vertices later.
        for (std::size_t i = meshIndexStart; i < indices.size(); ++i)
            if (indices[i] >= positions.size())
                damaged = true;
        meshIndexStart = indices.size();
    };
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view qualified, const Platform::XMLEvents::Attributes& attributes) {
        using Platform::XMLEvents::attribute;
        const std::string_view local = localName(qualified);
        if (local == "mesh") {
            // Closes the previous mesh; for the first one there are no indices to check yet. The
            // last mesh is closed after parsing.
            closeMesh();
            base = positions.size();
        } else if (local == "vertex") {
            const auto x = coordinate(attribute(attributes, "x")), y = coordinate(attribute(attributes, "y")),
                       z = coordinate(attribute(attributes, "z"));
            if (x && y && z)
                positions.push_back({*x, *y, *z});
            else
                damaged = true;
        } else if (local == "triangle") {
            const auto a = vertexNumber(attribute(attributes, "v1")), b = vertexNumber(attribute(attributes, "v2")),
                       c = vertexNumber(attribute(attributes, "v3"));
            if (!a || !b || !c) {
                damaged = true;
                return;
            }
            // With 4 vertices in earlier meshes, a triangle 0, 1, 2 is stored as 4, 5, 6. The sum
            // is 64-bit, so it can't wrap before the range check.
            for (std::uint32_t v : {*a, *b, *c}) {
                const std::uint64_t index = base + v;
                if (index >= std::uint64_t(UINT32_MAX)) {
                    damaged = true;
                    return;
                }
                indices.push_back(std::uint32_t(index));
            }
        }
    };
    const bool parsed = Platform::XMLEvents::parse(xml, handlers, maxModelBytes);
    closeMesh();
    if (!parsed || damaged || positions.empty())
        throw BakeError::document(name + " isn't a readable 3MF model.");
    return MeshBuilder::asset(std::move(positions), std::move(indices), stem);
}

// Uses the first member whose name ends in ".model", in the order the walk offers them, without
// consulting the package's relationships.
ModelAsset read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::optional<std::string> model;
    bool chosen = false;
    try {
        ZipMembers::walk(
            path,
            [&](std::string_view member) -> std::size_t {
                // The returned size is the limit for the member, and 0 passes it over. Once one
                // has been chosen the rest get 0, so a later ".model" can't replace it.
                if (chosen || !endsWithModel(member))
                    return 0;
                chosen = true;
                return maxModelBytes;
            },
            [&](std::string_view, std::optional<std::string> bytes) {
                if (bytes)
                    model = std::move(bytes);
            });
    } catch (const BakeError& error) {
        // Only cancellation leaves from here. Other archive errors fall through to the check
        // below, and a member that was already extracted is still used.
        if (error.isCancelled())
            throw;
    }
    if (!model || model->empty())
        throw BakeError::document(name + " has no 3D model inside.");
    return readModel(*model, name, BakeEngine::baseStem(path));
}

// Gives name and content pairs in the order they are to be packed. Fewer than three indices can't
// form a triangle, so that throws before any text is built.
std::vector<std::pair<std::string, std::string>> members(const ModelAsset& asset) {
    const auto [positions, indices] = MeshBuilder::triangles(asset);
    if (indices.size() < 3)
        throw BakeError::document("There are no triangles to save as 3MF.");
    std::string model;
    // A rough estimate to limit reallocation: 1,000 vertices and 6,000 indices reserve 180,512
    // bytes. The string still grows if the text is longer.
    model.reserve(positions.size() * 60 + indices.size() * 20 + 512);
    model += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<model unit=\"millimeter\" xml:lang=\"en-US\" "
             "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
             " <resources>\n  <object id=\"1\" type=\"model\">\n   <mesh>\n    <vertices>\n";
    for (const auto& p : positions) {
        model += "     <vertex x=\"";
        // appendFloat prints the shortest text that reads back as the same float, so coordinates
        // survive a round trip through readModel.
        ModelText::appendFloat(model, p[0]);
        model += "\" y=\"";
        ModelText::appendFloat(model, p[1]);
        model += "\" z=\"";
        ModelText::appendFloat(model, p[2]);
        model += "\"/>\n";
    }
    model += "    </vertices>\n    <triangles>\n";
    // Steps a triangle at a time; the bound leaves out one or two leftover indices.
    for (std::size_t i = 0; i + 3 <= indices.size(); i += 3) {
        model += "     <triangle v1=\"" + std::to_string(indices[i]) + "\" v2=\"" + std::to_string(indices[i + 1]) +
                 "\" v3=\"" + std::to_string(indices[i + 2]) + "\"/>\n";
    }
    model += "    </triangles>\n   </mesh>\n  </object>\n </resources>\n <build>\n  <item objectid=\"1\"/>\n"
             " </build>\n</model>\n";
    // The relationship target "/3D/3dmodel.model" has to match the third member's name, or readers
    // that follow it won't find the model.
    return {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" "
         "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
         "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>"},
        {"3D/3dmodel.model", std::move(model)},
    };
}

void write(const ModelAsset& asset, const std::filesystem::path& path, const BakeJob* job) {
    Packaging::zip(members(asset), path, job);
}

} // namespace KilnhouseCore::ThreeMF
