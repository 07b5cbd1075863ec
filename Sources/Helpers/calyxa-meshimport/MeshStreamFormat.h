#pragma once

#include <cstdint>

// What calyxa-meshimport writes on standard output and how it ends, shared with the core's reader.
// The stream, little-endian: the 8 bytes "CXMESH1\n"; then records, each starting with a tag byte:
//   'M' a mesh: u32 name length, name; u32 vertex count; u8 flags (1 normals, 2 colours);
//       16 floats of the world transform (column-major); positions (3 floats each); normals (3 floats
//       each) and colours (4 floats each) when flagged; u32 submesh count, and per submesh u8 geometry
//       type (2 triangles, 1 lines, 0 points), u32 index count, the u32 indices, u8 material flag and,
//       when set, u32 name length, name, 4 floats of base colour and u8 alpha flag;
//   'E' the end: u64 count of top-level objects.
namespace MeshStreamFormat {
inline constexpr char magic[] = "CXMESH1\n";
inline constexpr int exitUnreadable = 2;
inline constexpr int exitTooManyVertices = 3;
inline constexpr std::uint64_t maxVertices = 20'000'000;
} // namespace MeshStreamFormat
