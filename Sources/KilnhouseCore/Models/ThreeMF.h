#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "KilnhouseCore/Models/ModelAsset.h"

namespace KilnhouseCore {
class BakeJob;
}

// 3D Manufacturing Format packages: the triangle geometry of the first model part in, one object with
// one build item out.
namespace KilnhouseCore::ThreeMF {

ModelAsset read(const std::filesystem::path& path);
void write(const ModelAsset& asset, const std::filesystem::path& path, const BakeJob* job);

// The model part alone: for tests and fuzzing. `name` begins the failure sentence, `stem` names the mesh.
ModelAsset readModel(std::string_view xml, const std::string& name, const std::string& stem);
// The package's members, in order, as the writer hands them to the packager.
std::vector<std::pair<std::string, std::string>> members(const ModelAsset& asset);

} // namespace KilnhouseCore::ThreeMF
