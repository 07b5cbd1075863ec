#pragma once

#include <filesystem>
#include <span>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// PDFs whose pages are pictures with the recognised text laid over them invisibly, so they can be searched.
namespace KilnhouseCore::SearchablePDF {

// Pages of PDFs (at 200 dpi, upright crop-box size) and every frame of pictures (at 150 ppi), in order.
void convert(std::span<const SourceInfo> sources, const std::filesystem::path& output,
             const ConversionContext& context);

} // namespace KilnhouseCore::SearchablePDF
