#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Data/TypeGenerator.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Records/CalendarFile.h"
#include "KilnhouseCore/Records/Contacts.h"
#include "KilnhouseCore/Records/Database.h"

// What the engine asks of the data formats.
namespace KilnhouseCore {

void DataServices::convert(const SourceInfo& s, const Path& target, OutputFormat f,
                           const ConversionContext& c) {
    if (f == OutputFormat::sqlite)
        return Database::create(s.family == FileFamily::contacts   ? Contacts::read(s.url)
                                : s.family == FileFamily::calendar ? CalendarFile::read(s.url)
                                                                   : DataConverter::read(s.url),
                                BakeEngine::baseStem(s.url), target, c.job);
    // Contacts and calendars read as tables of their own; the "vcf" and "ics" keys mean other things to the hub.
    if (s.family == FileFamily::contacts)
        return DataConverter::write(Contacts::read(s.url), f, target, c.job.get());
    if (s.family == FileFamily::calendar)
        return DataConverter::write(CalendarFile::read(s.url), f, target, c.job.get());
    DataConverter::convert(s.url, f, target, c.job.get());
}
void DataServices::generateTypes(const SourceInfo& s, const Path& target, OutputFormat f,
                                 const ConversionContext& c) {
    TypeGenerator::convert(s.url, target, f, c.job.get());
}
void DataServices::localizationConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                       const ConversionContext& c) {
    Localization::convert(s, target, f, c);
}
bool DataServices::isLocalization(const Path& url, std::string_view head) {
    return Localization::detect(url, head);
}

bool DataServices::isBinaryDataExtension(const std::string& ext) {
    return BinaryData::binaryExtensions().contains(ext);
}
bool DataServices::isTextDataExtension(const std::string& ext) {
    return BinaryData::textExtensions().contains(ext);
}

} // namespace KilnhouseCore
