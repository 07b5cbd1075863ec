#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "KilnhouseCore/Records/StatsData.h"

// Databases are stand-ins until they are built: every conversion refuses with a plain sentence. The
// statistics probe is the statistics readers' own.
namespace KilnhouseCore {

void RecordServices::convert(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
std::optional<std::string> RecordServices::statsDetail(std::string_view ext, Bytes head) {
    return StatsData::detail(ext, head);
}
std::optional<std::string> RecordServices::recordDetail(std::string_view ext, Bytes head) {
    return MoreRecords::detail(ext, head);
}

} // namespace KilnhouseCore
