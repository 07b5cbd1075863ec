#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Models/ModelAsset.h"

namespace KilnhouseCore {

using Double3 = std::array<double, 3>;

// Plain geometry decoded by a registry reader, written as OBJ or PLY text by itself and in every other
// mesh format through a scratch PLY and the model converter.
struct ContributedMesh {
    std::vector<Float3> positions;
    // Three vertex numbers per triangle; empty for a point cloud.
    std::vector<std::uint32_t> triangles;
    // One colour per vertex: red in the low byte, then green, blue and alpha.
    std::optional<std::vector<std::uint32_t>> colors;
    // The same vertices at full precision; printed instead of `positions` when present.
    std::optional<std::vector<Double3>> precisePositions;

    static constexpr std::size_t maxPositions = 1'000'000;
    static constexpr std::size_t maxIndices = 6'000'000;

    // The mesh formats offered for a source with faces.
    static const std::vector<OutputFormat> routes;

    // Throws BakeError.document unless the record is within its limits and consistent.
    void validate() const;
    // The record as ASCII PLY, written to a new file; polls the job every 4096 vertices and triangles.
    void writePLY(const std::filesystem::path& path, const BakeJob* job) const;
    // The record in `format` at `path`. Named so because `export` is a reserved word.
    void exportTo(OutputFormat format, const std::filesystem::path& path,
                  const ConversionContext& context) const;

    // The two texts, validated; for tests and the writers above.
    std::string plyText(const BakeJob* job) const;
    std::string objText(const BakeJob* job) const;
};

} // namespace KilnhouseCore
