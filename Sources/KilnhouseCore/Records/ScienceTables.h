#pragma once

#include <cstdint>
#include <span>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/BakeJob.h"

// Tables of scientific record files: EDF signal recordings, MATLAB level-5 matrices and FASTA/FASTQ
// sequences. Each parser takes the whole file, returns one row object per row and throws
// BakeError::document with one sentence per cause (BakeError::cancelled when the job is cancelled).
namespace KilnhouseCore::ScienceTables {

using Bytes = std::span<const std::uint8_t>;

// One row per sample instant: "time_seconds", then one column per signal headed "1: label [unit]".
DataValue edf(Bytes bytes, const BakeJob* job);

// One row per numeric value ("variable", "row", "column", "value") and one per text row of a
// character matrix (with a null column).
DataValue mat(Bytes bytes, const BakeJob* job);

// One row per record: "id", "description", "sequence" and "quality" (null for FASTA).
DataValue sequences(Bytes bytes, bool fastq, const BakeJob* job);

// Cells an EDF table holds at most, the time column included.
inline constexpr std::int64_t maxEDFCells = 200000;

} // namespace KilnhouseCore::ScienceTables
