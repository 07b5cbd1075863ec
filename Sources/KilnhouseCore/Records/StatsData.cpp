#include "KilnhouseCore/Records/StatsData.h"

#include <algorithm>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/CodePages.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::StatsData {

void damaged(std::string_view name) {
    throw BakeError::document(std::string(name) + " is damaged or uses a variant Calyxa doesn't read.");
}

std::string fieldText(Bytes bytes) {
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return decodedField(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<std::size_t>(zero - bytes.begin())));
}

std::string decodedField(std::string_view raw) {
    if (Platform::isValidUTF8(raw))
        return std::string(Platform::trimmed(raw));
    // Every byte has a meaning in Windows-1252 here (the unassigned five read as U+FFFD), so the
    // fallback never leaves the field empty.
    return std::string(Platform::trimmed(Platform::fromCodePage(raw, 1252)));
}

Reader::Reader(Bytes bytes, std::string name) : name_(std::move(name)), cursor_(bytes, Short{&name_}) {}

DataValue number(double value) {
    if (auto text = NumberText::wholeOrShortest(value))
        return DataValue::number(*text);
    return DataValue::null();
}

namespace {

bool startsWith(Bytes head, std::string_view prefix) {
    return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin(),
                                                      [](char c, std::uint8_t b) { return std::uint8_t(c) == b; });
}

} // namespace

std::optional<std::string> detail(std::string_view ext, Bytes head) {
    head = head.first(std::min<std::size_t>(head.size(), 16));
    if (ext == "sav") {
        if (startsWith(head, "$FL2"))
            return "SPSS data";
        if (startsWith(head, "$FL3"))
            return "SPSS data (compressed)";
        return std::nullopt;
    }
    if (ext == "dta") {
        if (startsWith(head, "<stata_dta>"))
            return "Stata data";
        if (head.size() >= 3 && (head[0] == 114 || head[0] == 115) && (head[1] == 1 || head[1] == 2))
            return "Stata data";
        return std::nullopt;
    }
    if (ext == "avro")
        return startsWith(head, std::string_view("Obj\x01", 4)) ? std::optional<std::string>("Avro data") : std::nullopt;
    if (ext == "nc" || ext == "cdf" || ext == "netcdf") {
        if (startsWith(head, "CDF") && head.size() >= 4 && (head[3] == 1 || head[3] == 2 || head[3] == 5))
            return "NetCDF data";
        if (startsWith(head, "\x89HDF"))
            return "NetCDF-4 data";
    }
    return std::nullopt;
}

std::optional<DataValue> read(const std::filesystem::path& url, Bytes bytes) {
    const std::string name = url.filename().string();
    const std::string ext = Platform::lowercasedExtension(url);
    if (ext == "sav")
        return spss(bytes, name);
    if (ext == "dta")
        return stata(bytes, name);
    if (ext == "avro")
        return avro(bytes, name);
    if (ext == "nc" || ext == "cdf" || ext == "netcdf")
        return netCDF(bytes, name);
    return std::nullopt;
}

} // namespace KilnhouseCore::StatsData
