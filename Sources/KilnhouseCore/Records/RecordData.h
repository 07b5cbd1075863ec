#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore {
class BakeJob;
struct ConversionContext;
struct SourceInfo;
} // namespace KilnhouseCore

// The record formats as the data hub (Data/DataConverter) reaches them through the record services.
namespace KilnhouseCore::RecordData {

// The value of a record or statistics file, by its extension; none for other files.
std::optional<DataValue> read(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The value written as contacts (vcf) or a calendar (ics); false, nothing written, for other formats.
bool write(const DataValue& value, OutputFormat format, const std::filesystem::path& target);

// Linked data, variant calls, alignments and statistics tables written to CSV or TSV as they are read
// where their columns allow; false when the source isn't one of them and the hub's general path applies.
bool streamTable(const std::filesystem::path& source, OutputFormat format, const std::filesystem::path& target,
                 BakeJob* job);

// Contacts and calendars, read as tables of their own, to any data output; any data source to SQLite.
void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context);

} // namespace KilnhouseCore::RecordData
