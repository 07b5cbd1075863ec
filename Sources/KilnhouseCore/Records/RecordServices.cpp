/*
 * Connects the service interface used by the rest of the engine to the record, statistics and
 * database code. The methods hold no logic beyond forwarding their arguments, apart from the
 * conversion entry, which accepts the database family and hands other sources to NotYet. Results
 * and exceptions pass through unchanged.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Records/Database.h"
#include "KilnhouseCore/Records/RecordData.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "KilnhouseCore/Records/StatsData.h"

// Databases export their tables; the statistics probe is the statistics readers' own; the data hub
// reaches the record formats here.
namespace KilnhouseCore {

// Only database sources are exported here. Contacts, calendars and other data sources are
// converted through dataConvert instead.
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
std::optional<DataValue> RecordServices::readData(const Path& path, Bytes data) {
    return RecordData::read(path, data);
}
bool RecordServices::writeData(const DataValue& value, OutputFormat f, const Path& target) {
    return RecordData::write(value, f, target);
}
// False has to reach the caller as it is: it means the general path still has to produce the
// target.
bool RecordServices::streamData(const Path& source, OutputFormat f, const Path& target, BakeJob* job) {
    return RecordData::streamTable(source, f, target, job);
}
void RecordServices::dataConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                 const ConversionContext& c) {
    RecordData::convert(s, target, f, c);
}

std::vector<std::string> RecordServices::databaseTables(const Path& path) {
    return Database::tables(path);
}

} // namespace KilnhouseCore
