// Stand-ins for the formats whose own files don't exist yet. Whoever adds a format's file deletes
// that format's definitions here.

#include <fstream>
#include <iterator>

#include "KilnhouseCore/BakeError.h"
#include "KilnhouseCore/DataFormats.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

[[noreturn]] void notYet(const char* format) {
    throw BakeError::document(std::string(format) + " isn't supported yet.");
}

} // namespace

DataValue BinaryData::messagePack(std::span<const std::uint8_t>) {
    notYet("Reading MessagePack");
}
DataValue BinaryData::cbor(std::span<const std::uint8_t>) {
    notYet("Reading CBOR");
}
DataValue BinaryData::bson(std::span<const std::uint8_t>) {
    notYet("Reading BSON");
}
DataValue BinaryData::properties(std::string_view) {
    notYet("Reading Java properties");
}
DataValue BinaryData::registry(std::string_view) {
    notYet("Reading registry exports");
}
DataValue BinaryData::har(const DataValue&) {
    notYet("Reading HAR logs");
}

// No record or statistics format is known yet, which is the readers' own answer for other files.
std::optional<DataValue> MoreRecords::read(const std::filesystem::path&, std::span<const std::uint8_t>) {
    return std::nullopt;
}
std::optional<DataValue> StatsData::read(const std::filesystem::path&, std::span<const std::uint8_t>) {
    return std::nullopt;
}

// Interim text loader so that CSV and TSV read: byte-order marks, else UTF-8, else Windows-1252.
std::string DocumentConverter::plainText(const std::filesystem::path& url) {
    std::ifstream in(url, std::ios::binary);
    if (!in)
        throw BakeError::document(url.filename().string() + " isn't readable text.");
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (data.starts_with("\xEF\xBB\xBF"))
        return Platform::lossyUTF8(std::string_view(data).substr(3));
    if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
        if (auto text = Platform::utf16ToUTF8(std::string_view(data).substr(2), data[0] == '\xFF'))
            return *text;
        throw BakeError::document(url.filename().string() + " isn't readable text.");
    }
    if (Platform::isValidUTF8(data))
        return data;
    // Windows-1252's characters for 0x80-0x9F; the five unassigned bytes keep their C1 code.
    static const char16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    out.reserve(data.size() * 2);
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        Platform::appendUTF8(out, byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte);
    }
    return out;
}

void DocumentConverter::printHTML(std::string_view, const std::filesystem::path&,
                                  const std::filesystem::path&) {
    notYet("Printing tables as PDF");
}

void XLSX::write(const std::vector<std::string>&, const std::vector<std::vector<DataValue>>&,
                 const std::filesystem::path&, BakeJob*) {
    notYet("Writing Excel workbooks");
}

} // namespace KilnhouseCore
