#pragma once

#include <filesystem>

#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Models/ModelAsset.h"

// The one 3D converter: opens a model by its extension and writes it in a mesh format.
namespace KilnhouseCore::ModelConverter {

void convert(const SourceInfo& source, const std::filesystem::path& output, OutputFormat format);

// The reading half alone: the asset of a source, checked to hold a mesh.
ModelAsset open(const std::filesystem::path& url);

} // namespace KilnhouseCore::ModelConverter
