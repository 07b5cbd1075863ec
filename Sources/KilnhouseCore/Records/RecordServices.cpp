#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Records/Database.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "KilnhouseCore/Records/StatsData.h"

// Databases export their tables; the statistics probe is the statistics readers' own.
namespace KilnhouseCore {

void RecordServices::convert(const SourceInfo& s, Pages tables, Targets targets, OutputFormat f,
                             const ConversionContext& c) {
    if (s.family == FileFamily::database)
        return Database::exportTables(s, tables, targets, f, c);
    NotYet::convert(s.url, f);
}
std::optional<std::string> RecordServices::statsDetail(std::string_view ext, Bytes head) {
    return StatsData::detail(ext, head);
}
std::optional<std::string> RecordServices::recordDetail(std::string_view ext, Bytes head) {
    return MoreRecords::detail(ext, head);
}

std::vector<std::string> RecordServices::databaseTables(const Path& url) {
    return Database::tables(url);
}

} // namespace KilnhouseCore
