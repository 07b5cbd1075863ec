#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore {

class BakeJob;

// The hub of the data formats: any data file in, any data output out, through DataValue.
namespace DataConverter {

// The largest data file read, in bytes (64 MiB is accepted).
inline constexpr std::uintmax_t maxFileBytes = 67'108'864;

// The whole file's bytes; past maxFileBytes it fails with "<name> is larger than 64 MB.". Throws
// BakeError, and filesystem errors when it can't be read.
std::string readBytes(const std::filesystem::path& path);

// The whole file as one value, its reader chosen by the lower-cased extension; throws BakeError.
DataValue read(const std::filesystem::path& path);

// The value written in a data, table or document format to a file that must not exist yet;
// the job reaches the spreadsheet writer only. Throws BakeError.
void write(const DataValue& value, OutputFormat format, const std::filesystem::path& path,
           BakeJob* job = nullptr);

// The source file converted to a new file at `target`: read, then written, except that a CSV or TSV
// table goes to JSON and JSON Lines one record at a time, and JSON to JSON is rewritten while it is
// read, so neither is held whole. Throws BakeError.
void convert(const std::filesystem::path& source, OutputFormat format, const std::filesystem::path& target,
             BakeJob* job = nullptr);

// The SQL script creating table `table` and inserting the value's rows; throws BakeError::document.
std::string sqlScript(const DataValue& value, std::string_view table);

// An array of the JSON documents of a JSON Lines text; `name` is the file's name for the sentence.
DataValue readJSONLines(std::string_view text, std::string_view name);

// One JSON document per line, each line ending with a line feed.
std::string writeJSONLines(const DataValue& value);

} // namespace DataConverter

} // namespace KilnhouseCore
