#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Bitmap.h"

namespace KilnhouseCore {

// A small reader that handles one niche format end to end. Readers are stateless.
class ContributedReader {
  public:
    virtual ~ContributedReader() = default;

    // ext is the lower-cased extension, head the file's first 1024 bytes (empty when unreadable).
    virtual bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                        const std::filesystem::path& path) const = 0;
    virtual void describe(SourceInfo& info, std::string_view ext,
                          std::span<const std::uint8_t> head) const = 0;
    // Formats offered beside the family's own.
    virtual std::vector<OutputFormat> extraRoutes(const SourceInfo&) const { return {}; }
    // When present, the whole route list of the source.
    virtual std::optional<std::vector<OutputFormat>> allowedRoutes(const SourceInfo&) const {
        return std::nullopt;
    }
    // The file decoded to one picture (its first page or frame), or none when the reader has no picture
    // for it; failures throw. Inside a batch the job shares the batch's cancellation but reports no
    // progress; outside one it is a fresh job. Either way nobody hears the job's progress.
    virtual std::optional<Platform::Bitmap> image(const std::filesystem::path&,
                                                  const std::shared_ptr<BakeJob>&) const {
        return std::nullopt;
    }
    // True when the reader wrote every URL; false leaves the source to the rest of the dispatch.
    virtual bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                         std::span<const std::filesystem::path> urls,
                         const ConversionContext& context) const = 0;
};

} // namespace KilnhouseCore
