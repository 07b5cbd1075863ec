/*
 * Routes the engine's data requests to the code that does the work and keeps no state of its own.
 * Conversion and type generation pass on the source's location and the bare job pointer, while
 * localization and the records service receive the whole source info and context.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Data/TypeGenerator.h"

// What the engine asks of the data formats.
namespace KilnhouseCore {

// Output to sqlite goes to the records service whatever the source, and a contacts or calendar
// source goes there whatever the output format.
void DataServices::convert(const SourceInfo& s, const Path& target, OutputFormat f,
                           const ConversionContext& c) {
    // Contacts and calendars read as tables of their own, and SQLite databases, are the records' work.
    if (f == OutputFormat::sqlite || s.family == FileFamily::contacts || s.family == FileFamily::calendar)
        return Services::records().dataConvert(s, target, f, c);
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
bool DataServices::isLocalization(const Path& path, std::string_view head) {
    return Localization::detect(path, head);
}

// The extension is looked up as given, with no lower-casing or dot removal here.
bool DataServices::isBinaryDataExtension(const std::string& ext) {
    return BinaryData::binaryExtensions().contains(ext);
}
bool DataServices::isTextDataExtension(const std::string& ext) {
    return BinaryData::textExtensions().contains(ext);
}

} // namespace KilnhouseCore
