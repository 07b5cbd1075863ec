/*
 * Turns EDF, MATLAB and FASTA/FASTQ files into one in-memory table and writes it in the requested
 * data format. claims pairs an extension with an opening byte signature, while describe and
 * allowedRoutes say how such a file is presented and where it can go. convert calls read, which
 * loads the whole file, picks a ScienceTables parser by extension and returns a DataValue for
 * DataConverter to write. The class has no fields of its own, and one shared instance is provided.
 */
#include "KilnhouseCore/Contributed/ScienceRecordReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "KilnhouseCore/Contributed/ContributedRaster.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"
#include "Platform/Paths.h"

namespace KilnhouseCore {

const ScienceRecordReader ScienceRecordReader::shared;

namespace {

bool isFASTA(std::string_view ext) {
    return ext == "fa" || ext == "fasta" || ext == "fna" || ext == "faa";
}
bool isFASTQ(std::string_view ext) {
    return ext == "fq" || ext == "fastq";
}

// The length is tested first, so a head shorter than the prefix gives false and memcmp never reads
// past its end.
bool begins(std::span<const std::uint8_t> head, std::string_view prefix) {
    return head.size() >= prefix.size() && std::memcmp(head.data(), prefix.data(), prefix.size()) == 0;
}

} // namespace

bool ScienceRecordReader::claims(std::string_view ext, std::span<const std::uint8_t> head,
                                 const std::filesystem::path&) const {
    // Eight bytes must match: the digit 0 and seven spaces.
    if (ext == "edf")
        return begins(head, "0       ");
    if (ext == "mat")
        return begins(head, "MATLAB 5.0 MAT-file");
    if (isFASTA(ext))
        return begins(head, ">");
    if (isFASTQ(ext))
        return begins(head, "@");
    return false;
}

void ScienceRecordReader::describe(SourceInfo& info, std::string_view ext,
                                   std::span<const std::uint8_t>) const {
    info.family = FileFamily::data;
    info.isText = ext != "edf" && ext != "mat";
    info.detail = ext == "mat"   ? "MATLAB v5 · coordinate records, one-based indices"
                  : ext == "edf" ? "EDF signals · equal sample rates only; physical units in headings"
                                 : "Sequence records · id, description, sequence and quality";
}

// Narrower than supported: plist, toml, ini and env are absent here, though convert would write
// them if asked.
std::optional<std::vector<OutputFormat>> ScienceRecordReader::allowedRoutes(const SourceInfo&) const {
    return std::vector<OutputFormat>{OutputFormat::csv, OutputFormat::json,  OutputFormat::xlsx,
                                     OutputFormat::tsv, OutputFormat::jsonl, OutputFormat::yaml,
                                     OutputFormat::xml, OutputFormat::html,  OutputFormat::pdf,
                                     OutputFormat::md,  OutputFormat::sql};
}

bool ScienceRecordReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                                  std::span<const std::filesystem::path> urls,
                                  const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    // Refusing before read means an unsupported format costs no file access or parsing.
    if (std::find(supported.begin(), supported.end(), format) == supported.end())
        return false;
    // Parsed once, outside the loop, so each output gets the same table.
    const DataValue value = read(source.url, context.job);
    for (const std::filesystem::path& url : urls) {
        checkCancelled(context.job.get());
        DataConverter::write(value, format, url, context.job.get());
    }
    return true;
}

DataValue ScienceRecordReader::read(const std::filesystem::path& path, const std::shared_ptr<BakeJob>& job) {
    checkCancelled(job.get());
    // A limit one byte higher lets an oversized file be told by its length, with this reader's sentence.
    const std::vector<std::uint8_t> bytes =
        ContributedRaster::load(path, static_cast<std::int64_t>(maxBytes) + 1);
    if (bytes.size() > maxBytes)
        throw BakeError::document("Scientific inputs must be at most 8 MB.");
    const std::string ext = Platform::lowercasedExtension(path);
    if (ext == "edf")
        return ScienceTables::edf(bytes, job.get());
    if (ext == "mat")
        return ScienceTables::mat(bytes, job.get());
    // Whatever isn't edf or mat ends here; the flag tells FASTQ from FASTA.
    return ScienceTables::sequences(bytes, isFASTQ(ext), job.get());
}

} // namespace KilnhouseCore
