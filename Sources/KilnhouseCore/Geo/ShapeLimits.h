#pragma once

// What the Shapefile and GeoPackage readers share: their limits and the bounded reader of geometry
// bytes, with one sentence for geometry cut short.
#include <cstdint>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/ByteCursor.h"

namespace KilnhouseCore::ShapeGeometry {

inline constexpr std::uint64_t maxPoints = 1'000'000;
inline constexpr std::uint64_t maxParts = 100'000;
inline constexpr std::uint64_t maxCells = 1'000'000;

struct Truncated {
    [[noreturn]] void operator()() const { throw BakeError::document("The map geometry is truncated or damaged."); }
};
using Bytes = Platform::ByteCursor<Truncated>;

inline const std::string tooMany = "The map has too many geometry elements to convert safely.";

} // namespace KilnhouseCore::ShapeGeometry
