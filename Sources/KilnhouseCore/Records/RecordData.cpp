/*
 * Routes record files between their own readers and writers and the general data converter.
 * Reading asks the record formats first and the statistics formats second. The streaming path
 * picks a writer by the source's extension and falls back to building the whole value when that
 * writer declines; its false result tells the caller to take the general route. Conversion picks
 * its reader by the source's family, not its extension, because one extension can belong to two
 * formats. No state is kept between calls.
 */
#include "KilnhouseCore/Records/RecordData.h"

#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/CalendarFile.h"
#include "KilnhouseCore/Records/Contacts.h"
#include "KilnhouseCore/Records/Database.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "KilnhouseCore/Records/StatsData.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::RecordData {

namespace {

// The span shares the text's storage, so the string behind it has to outlive every use of the
// result.
std::span<const std::uint8_t> bytesOfText(std::string_view data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

} // namespace

// The order matters only for an extension both readers accept: the record formats win, and the
// statistics readers are asked when those give no value.
std::optional<DataValue> read(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    if (auto value = MoreRecords::read(path, bytes))
        return value;
    return StatsData::read(path, bytes);
}

bool write(const DataValue& value, OutputFormat format, const std::filesystem::path& target) {
    if (format == OutputFormat::vcf) {
        Contacts::write(value, target);
        return true;
    }
    if (format == OutputFormat::ics) {
        CalendarFile::write(value, target);
        return true;
    }
    return false;
}

bool streamTable(const std::filesystem::path& source, OutputFormat format, const std::filesystem::path& target,
                 BakeJob* job) {
    if (format != OutputFormat::csv && format != OutputFormat::tsv)
        return false;
    const std::string_view separator = format == OutputFormat::csv ? "," : "\t";
    const std::string name = source.filename().string();
    // The guard keeps substr(1) off an empty extension, where it would throw; "Calls.VCF" becomes
    // "vcf" and a name without an extension becomes "".
    const std::string ext = Platform::asciiLowercased(source.extension().string().substr(source.has_extension() ? 1 : 0));
    if (ext == "nt" || ext == "nq" || ext == "ttl") {
        // Linked data goes to the table text statement by statement.
        std::string data = DataConverter::readBytes(source);
        // The statement writer needs valid UTF-8, so ill-formed text is repaired first; valid text
        // skips the extra copy.
        if (!Platform::isValidUTF8(data))
            data = Platform::lossyUTF8(data);
        MoreRecords::writeStatementTable(data, name, separator, target);
        return true;
    }
    if (ext == "vcf" || ext == "sam") {
        // Variant calls and alignments go straight to the table text; only unusual columns build the table.
        const std::string data = DataConverter::readBytes(source);
        // A refusal leaves the target unwritten, which is what lets the general path below create
        // the same file from the whole value.
        if (MoreRecords::writeTable(source, bytesOfText(data), separator, target))
            return true;
        auto value = MoreRecords::read(source, bytesOfText(data));
        if (!value)
            return false;
        DataConverter::write(*value, format, target, job);
        return true;
    }
    if (ext == "sav" || ext == "dta") {
        // Statistics tables go to the table text row by row instead of being held whole; an SPSS file
        // is read as its cases are written.
        if (ext == "sav") {
            // This path doesn't go through readBytes, so the size limit is checked here before any
            // case is read.
            StatsData::StreamReader reader(source, name);
            if (reader.size() > DataConverter::maxFileBytes)
                throw BakeError::document(name + " is larger than 64 MB.");
            if (StatsData::writeSPSSTable(reader, separator, target))
                return true;
        }
        // Reached by every "dta" file and by a "sav" file whose streaming writer declined; the
        // latter is read again from its start, this time whole.
        const std::string data = DataConverter::readBytes(source);
        if (ext == "dta" && StatsData::writeTable(source, bytesOfText(data), separator, target))
            return true;
        auto value = StatsData::read(source, bytesOfText(data));
        if (!value)
            return false;
        DataConverter::write(*value, format, target, job);
        return true;
    }
    return false;
}

void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context) {
    // SQLite comes before the family checks since it needs a whole value whatever the source is.
    // Contacts and calendars still use their own readers, so a "vcf" address book isn't parsed as
    // variant calls.
    if (format == OutputFormat::sqlite)
        return Database::create(source.family == FileFamily::contacts   ? Contacts::read(source.url)
                                : source.family == FileFamily::calendar ? CalendarFile::read(source.url)
                                                                        : DataConverter::read(source.url),
                                BakeEngine::baseStem(source.url), target, context.job);
    // The "vcf" and "ics" keys mean other things to the hub.
    if (source.family == FileFamily::contacts)
        return DataConverter::write(Contacts::read(source.url), format, target, context.job.get());
    if (source.family == FileFamily::calendar)
        return DataConverter::write(CalendarFile::read(source.url), format, target, context.job.get());
    DataConverter::convert(source.url, format, target, context.job.get());
}

} // namespace KilnhouseCore::RecordData
