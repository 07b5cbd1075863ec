#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Records/Database.h"
#include "KilnhouseCore/Records/RecordFormats.h"

// Databases export their tables; statistics are stand-ins until they are built: their conversions
// refuse with a plain sentence and the statistics probe answers no.
namespace KilnhouseCore {

void RecordServices::convert(const SourceInfo& s, Pages tables, Targets targets, OutputFormat f,
                             const ConversionContext& c) {
    if (s.family == FileFamily::database)
        return Database::exportTables(s, tables, targets, f, c);
    NotYet::convert(s.url, f);
}
std::optional<std::string> RecordServices::statsDetail(std::string_view, Bytes) {
    return std::nullopt;
}
std::optional<std::string> RecordServices::recordDetail(std::string_view ext, Bytes head) {
    return MoreRecords::detail(ext, head);
}

} // namespace KilnhouseCore
