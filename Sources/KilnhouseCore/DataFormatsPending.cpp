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
    auto text = Platform::decodedText({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    if (!text)
        throw BakeError::document(url.filename().string() + " isn't readable text.");
    return std::move(*text);
}

void DocumentConverter::printHTML(std::string_view, const std::filesystem::path&,
                                  const std::filesystem::path&) {
    notYet("Printing tables as PDF");
}

} // namespace KilnhouseCore
