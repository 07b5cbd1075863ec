/*
 * Serialises a decoded mesh as PLY or OBJ text and uses the PLY as the bridge to the remaining
 * formats. Both text builders validate first, so their loops index positions, colours and
 * triangles without further checks. Each text is built whole in memory before its file is written,
 * so a cancel or a bad mesh found while building leaves no partial text file behind.
 */
#include "KilnhouseCore/Models/ContributedMesh.h"

#include <cmath>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Models/ModelConverter.h"
#include "KilnhouseCore/Models/ModelText.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore {

namespace fs = std::filesystem;
using F = OutputFormat;

// Binary USD is left out, as for every model: nothing here writes it.
const std::vector<OutputFormat> ContributedMesh::routes = {F::usdz, F::glb, F::threeMF, F::usda,
                                                           F::obj,  F::stl, F::ply};

namespace {

[[noreturn]] void invalid() {
    throw BakeError::document("This model has invalid coordinates, faces or too much geometry.");
}

// A null job means there is nothing to cancel. Index 0 is checked too, so a job cancelled
// beforehand stops at the first vertex, and the step of 4096 keeps the query out of most rounds.
void poll(const BakeJob* job, std::size_t i) {
    if (job && i % 4096 == 0 && job->isCancelled())
        throw BakeError::cancelled();
}

// A 64-bit value has at most 20 digits, so the buffer can't run out and the error code needs no
// check.
void appendNumber(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// x y z of vertex i, at the width the record carries it.
void appendVertex(std::string& out, const ContributedMesh& mesh, std::size_t i) {
    if (mesh.precisePositions) {
        const Double3& p = (*mesh.precisePositions)[i];
        for (int axis = 0; axis < 3; ++axis) {
            if (axis)
                out += ' ';
            ModelText::appendDouble(out, p[axis]);
        }
    } else {
        const Float3& p = mesh.positions[i];
        for (int axis = 0; axis < 3; ++axis) {
            if (axis)
                out += ' ';
            ModelText::appendFloat(out, p[axis]);
        }
    }
}

} // namespace

void ContributedMesh::validate() const {
    if (positions.empty() || positions.size() > maxPositions)
        invalid();
    // An empty list passes, since 0 is a multiple of 3; that is how a point cloud gets through.
    // The limit of 6,000,000 indices allows 2,000,000 triangles.
    if (triangles.size() > maxIndices || triangles.size() % 3 != 0)
        invalid();
    for (const Float3& p : positions)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            invalid();
    const std::size_t count = positions.size();
    // With 8 positions the valid indices are 0 to 7, so an index equal to the count is refused.
    for (const std::uint32_t index : triangles)
        if (index >= count)
            invalid();
    if (colors && colors->size() != count)
        invalid();
    // The sizes must match because appendVertex uses one index for either list.
    if (precisePositions) {
        if (precisePositions->size() != count)
            invalid();
        for (const Double3& p : *precisePositions)
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                invalid();
    }
}

std::string ContributedMesh::plyText(const BakeJob* job) const {
    validate();
    const std::size_t count = positions.size();
    // The declared type has to agree with the width appendVertex prints, which hangs on the same
    // optional.
    const char* type = precisePositions ? "double" : "float";
    std::string out;
    // Only an estimate that saves reallocations; longer text still fits because the string grows.
    out.reserve(count * (precisePositions ? 64 : 40) + triangles.size() * 8 + 256);
    out += "ply\nformat ascii 1.0\nelement vertex ";
    appendNumber(out, count);
    out += '\n';
    for (const char axis : {'x', 'y', 'z'}) {
        out += "property ";
        out += type;
        out += ' ';
        out += axis;
        out += '\n';
    }
    if (colors)
        out += "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n";
    out += "element face ";
    appendNumber(out, triangles.size() / 3);
    // A signed int is wide enough, as validate caps the positions at 1,000,000.
    out += "\nproperty list uchar int vertex_indices\nend_header\n";
    for (std::size_t i = 0; i < count; ++i) {
        poll(job, i);
        appendVertex(out, *this, i);
        if (colors) {
            const std::uint32_t color = (*colors)[i];
            // Starting at the low byte gives the order the header declares: 0xFF0000FF prints as
            // 255 0 0 255.
            for (int shift = 0; shift < 32; shift += 8) {
                out += ' ';
                appendNumber(out, (color >> shift) & 0xFF);
            }
        }
        out += '\n';
    }
    for (std::size_t t = 0; t * 3 < triangles.size(); ++t) {
        poll(job, t);
        out += '3';
        for (int corner = 0; corner < 3; ++corner) {
            out += ' ';
            appendNumber(out, triangles[t * 3 + corner]);
        }
        out += '\n';
    }
    return out;
}

std::string ContributedMesh::objText(const BakeJob* job) const {
    validate();
    const std::size_t count = positions.size();
    std::string out;
    out.reserve(count * (precisePositions ? 64 : 40) + triangles.size() * 9 + 64);
    out += "# Calyxa geometry export\n";
    for (std::size_t i = 0; i < count; ++i) {
        poll(job, i);
        out += "v ";
        appendVertex(out, *this, i);
        if (colors) {
            const std::uint32_t color = (*colors)[i];
            // Stops before alpha and scales each byte to the range 0 to 1, so 51 becomes 0.2.
            for (int shift = 0; shift < 24; shift += 8) {
                out += ' ';
                ModelText::appendFloat(out, float((color >> shift) & 0xFF) / 255.0f);
            }
        }
        out += '\n';
    }
    for (std::size_t t = 0; t * 3 < triangles.size(); ++t) {
        poll(job, t);
        out += 'f';
        for (int corner = 0; corner < 3; ++corner) {
            out += ' ';
            // OBJ counts vertices from 1, so the triangle 0 1 2 is written as "f 1 2 3".
            appendNumber(out, std::uint64_t(triangles[t * 3 + corner]) + 1);
        }
        out += '\n';
    }
    return out;
}

void ContributedMesh::writePLY(const fs::path& path, const BakeJob* job) const {
    Platform::writeNewFile(path, plyText(job));
}

void ContributedMesh::exportTo(OutputFormat format, const fs::path& path,
                               const ConversionContext& context) const {
    const BakeJob* job = context.job.get();
    if (job && job->isCancelled())
        throw BakeError::cancelled();
    validate();
    if (format == F::obj) {
        Platform::writeNewFile(path, objText(job));
        return;
    }
    if (format == F::ply) {
        writePLY(path, job);
        return;
    }
    // Tested only after OBJ and PLY have returned, because those two can hold bare points.
    if (triangles.empty())
        throw BakeError::document(
            "This is a point cloud without faces. Choose PLY or OBJ; mesh formats need a surface.");
    const fs::path scratch = context.scratch("mesh.ply");
    writePLY(scratch, job);
    SourceInfo info(scratch);
    info.family = FileFamily::model3D;
    ModelConverter::convert(info, path, format, context.job);
    // A cancel that arrives during the conversion is still reported as one, even when convert
    // returns normally.
    if (job && job->isCancelled())
        throw BakeError::cancelled();
}

} // namespace KilnhouseCore
