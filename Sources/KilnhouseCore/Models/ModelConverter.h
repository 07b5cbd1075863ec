#pragma once

#include <filesystem>
#include <memory>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Models/ModelAsset.h"

// The one 3D converter: opens a model by its extension and writes it in a mesh format.
namespace KilnhouseCore::ModelConverter {

// Cancelling the job ends an import running in the helper.
void convert(const SourceInfo& source, const std::filesystem::path& output, OutputFormat format,
             const std::shared_ptr<BakeJob>& job = nullptr);

// The reading half alone: the asset of a source, checked to hold a mesh.
ModelAsset open(const std::filesystem::path& path, const std::shared_ptr<BakeJob>& job = nullptr);

} // namespace KilnhouseCore::ModelConverter
