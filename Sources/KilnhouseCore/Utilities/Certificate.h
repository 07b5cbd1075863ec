#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// X.509 certificates, chains and signing requests as a text summary, PEM or DER. Keys are refused.
namespace KilnhouseCore::Certificate {

inline constexpr std::size_t maxCertificateBytes = 4194304;

void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format);
bool isRequest(const std::filesystem::path& path);
void request(const std::filesystem::path& path, const std::filesystem::path& target, OutputFormat format);

// The DER encoding of every certificate of the file, in order; each one parses as X.509.
std::vector<std::string> der(const std::filesystem::path& path);
// The same from the file's bytes; `path` names the file in sentences and chooses the PKCS#7 road.
std::vector<std::string> der(const std::filesystem::path& path, std::string_view bytes);

// The certificates as PEM blocks with 64-character lines.
std::string pem(const std::vector<std::string>& certificates);
// The readable summary of each certificate, each block ending in a blank line.
std::string summary(const std::vector<std::string>& certificates);

// One property of the summary: a label and a value of one of the printable kinds.
struct Property {
    struct Value {
        enum class Kind { absent, text, number, date, bytes, list } kind = Kind::absent;
        std::string text{};     // text; bytes; a number's decimal digits
        std::int64_t seconds{}; // date, seconds since 1970 in UTC
        std::vector<Property> items{};
    };
    std::optional<std::string> label;
    Value value;
};
std::string describe(const Property::Value& value);

} // namespace KilnhouseCore::Certificate
