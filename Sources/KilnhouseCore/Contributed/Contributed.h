#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ContributedReader.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace KilnhouseCore {

namespace Contributed {

// The readers in their fixed order; the first that claims a file owns it.
const std::vector<const ContributedReader*>& readers();

// The first reader that claims the source, asked with its lower-cased extension and first 1024 bytes.
const ContributedReader* reader(const SourceInfo& source);

// Lets the first reader that claims the file describe it; false leaves the record unchanged.
bool inspect(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head);

// The claiming reader's conversion; false when none claims the source or the format is metadata.
bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
             std::span<const std::filesystem::path> urls, const ConversionContext& context);

namespace testing {
// Puts a reader ahead of the built-in ones for as long as it lives; tests only.
class FirstReader {
  public:
    explicit FirstReader(const ContributedReader& reader);
    ~FirstReader();
    FirstReader(const FirstReader&) = delete;
    FirstReader& operator=(const FirstReader&) = delete;
};
} // namespace testing

} // namespace Contributed

} // namespace KilnhouseCore
