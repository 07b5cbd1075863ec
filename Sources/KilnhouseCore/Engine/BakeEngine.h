#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// The batch engine: stateless operations that inspect, validate, plan, stage, convert, verify and pack.
namespace KilnhouseCore::BakeEngine {

using Path = std::filesystem::path;

// Batch limits.
inline constexpr std::int64_t maxInputs = 10000;
inline constexpr std::int64_t maxInputBytes = 536870912;       // shown as "512 MB"
inline constexpr std::int64_t maxMediaInputBytes = 17179869184; // shown as "16 GB"
inline constexpr std::int64_t spareBytes = 1073741824;
inline constexpr std::int64_t maxOutputs = 20000;
inline constexpr std::int64_t maxPages = 2000;
// Pictures converted at once, at most; each holds its own decoded picture.
inline constexpr std::size_t maxConcurrentConversions = 8;

// --- The pipeline ---

// One record per URL, in order. Never fails. With a job, stops early once it is cancelled
// (the remaining records stay uninspected).
std::vector<SourceInfo> inspect(std::span<const Path> urls, const BakeJob* job = nullptr);

// Checks the options and the batch size; returns the rename prefix trimmed of blanks.
std::string validate(std::int64_t count, std::span<const Path> urls, const BakeOptions& options);

// Runs one batch end to end on the calling thread and returns what it staged below outputRoot.
BakeResult process(std::span<const Path> inputs, const BakeOptions& options, const Path& outputRoot,
                   const std::shared_ptr<BakeJob>& job);
// The same batch over sources already inspected (the ones the plan was made from), in input order;
// kinds and sizes are still checked afresh on the files themselves.
BakeResult process(std::span<const SourceInfo> sources, const BakeOptions& options, const Path& outputRoot,
                   const std::shared_ptr<BakeJob>& job);

// --- Planning and naming ---

BakePlan plan(std::span<const SourceInfo> sources, const BakeOptions& options);
// The file name without its extension; "x.tar.gz" gives "x".
std::string baseStem(const Path& path);
// A file name as numbering splits it: the stem, and the extension (no dot), which is two parts for a
// compressed tar and for the outputs whose extension has a dot, so that a second "a.tar.gz" becomes
// "a-2.tar.gz". A name ending in a dot or with only a leading dot has no extension.
struct NameParts {
    std::string stem;
    std::string ext;
};
NameParts partsForNumbering(const std::string& name);
// The first name free in `used` (keys compare composed and lower-cased), at most 255 UTF-8 bytes.
std::string uniqueName(const std::string& stem, const std::string& ext, std::unordered_set<std::string>& used);
// Selected 1-based pages, ascending, from text like "1-3, 5".
std::vector<std::int64_t> pageNumbers(const std::string& text, std::int64_t count);
bool canCombine(std::span<const SourceInfo> sources, OutputFormat format);
bool isVideoWithSubtitles(std::span<const SourceInfo> sources);
// The formats every source can become, in display order.
std::vector<OutputFormat> commonRoutes(std::span<const SourceInfo> sources);
// Packs the folder's contents into a ZIP archive.
void makeArchive(const Path& folder, const Path& archive, BakeJob* job);

// --- Per-source dispatch ---

// Writes every URL of one source's planned outputs; adds one progress unit per output on every exit.
void convert(const SourceInfo& source, std::span<const PlannedOutput> outputs, std::span<const Path> urls,
             const ConversionContext& context);
// True when the source's conversion is the image library's work alone, which may run beside others.
bool convertsConcurrently(const SourceInfo& source, const BakeOptions& options);
// Throws the sentence that says why the source can't become the format.
void requireRoute(const SourceInfo& source, OutputFormat format);
// jpeg or png: the format a resized original keeps.
OutputFormat originalResizeFormat(const SourceInfo& source);

} // namespace KilnhouseCore::BakeEngine
