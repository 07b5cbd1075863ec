#pragma once

#include <array>
#include <filesystem>
#include <memory>

#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Data/DataValue.h"

namespace KilnhouseCore {

// EDF signal recordings, MATLAB level-5 matrices and FASTA/FASTQ sequences, each read into one table
// that every table and data writer can take.
class ScienceRecordReader final : public ContributedReader {
  public:
    // Inputs larger than this are refused before parsing.
    static constexpr std::uintmax_t maxBytes = 8388608;

    static constexpr std::array<OutputFormat::Case, 15> supported = {
        OutputFormat::json, OutputFormat::csv,   OutputFormat::tsv,  OutputFormat::jsonl, OutputFormat::yaml,
        OutputFormat::xml,  OutputFormat::xlsx,  OutputFormat::html, OutputFormat::pdf,   OutputFormat::md,
        OutputFormat::sql,  OutputFormat::plist, OutputFormat::toml, OutputFormat::ini,   OutputFormat::env};

    bool claims(std::string_view ext, std::span<const std::uint8_t> head,
                const std::filesystem::path& path) const override;
    void describe(SourceInfo& info, std::string_view ext, std::span<const std::uint8_t> head) const override;
    std::optional<std::vector<OutputFormat>> allowedRoutes(const SourceInfo& info) const override;
    bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                 std::span<const std::filesystem::path> urls,
                 const ConversionContext& context) const override;

    // The file's table, its parser chosen by the lower-cased extension.
    static DataValue read(const std::filesystem::path& path, const std::shared_ptr<BakeJob>& job);

    static const ScienceRecordReader shared;
};

} // namespace KilnhouseCore
