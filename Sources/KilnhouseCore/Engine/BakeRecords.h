#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore {

// The options of one batch; the engine validates them before any work. The defaults are those
// of a new batch in the application.
struct BakeOptions {
    OutputFormat format = OutputFormat::original;
    std::optional<std::int64_t> maxPixelSize;
    std::string renamePrefix;
    bool makeZIP = false;
    double jpegQuality = 0.9;
    std::int64_t pdfDPI = 150;
    std::string pageRange;
    bool combine = false;
    std::int64_t frameRate = 1;
};

struct PlannedOutput {
    std::optional<std::int64_t> sourceIndex; // absent for one output made from all sources
    std::optional<std::int64_t> page;        // 1-based page, slide, sheet or message
    std::string name;

    bool operator==(const PlannedOutput&) const = default;
};

struct BakePlan {
    std::vector<SourceInfo> sources;
    std::vector<PlannedOutput> outputs;

    std::vector<std::string> names() const;
};

struct StagedFile {
    std::filesystem::path url;
    std::optional<std::int64_t> sourceIndex; // absent for a combined output and the ZIP archive
};

struct BakeResult {
    std::filesystem::path directory; // the batch's Bake-<UUID> folder
    std::vector<StagedFile> items;   // what the batch delivers; the archive alone when zipped
    std::vector<std::filesystem::path> outputs;

    std::vector<std::filesystem::path> files() const;
};

// What every converter is handed.
struct ConversionContext {
    BakeOptions options;
    std::shared_ptr<BakeJob> job;
    std::filesystem::path work;

    // A fresh, never-repeated place for a temporary file or folder in the work folder; nothing is created.
    std::filesystem::path scratch(const std::string& name) const;
};

inline void checkCancelled(const ConversionContext& context) {
    checkCancelled(context.job);
}

} // namespace KilnhouseCore

template <> struct std::hash<KilnhouseCore::PlannedOutput> {
    std::size_t operator()(const KilnhouseCore::PlannedOutput& output) const noexcept;
};
