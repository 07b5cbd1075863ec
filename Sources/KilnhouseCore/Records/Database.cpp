#include "KilnhouseCore/Records/Database.h"

#include <exception>
#include <string_view>

#include "KilnhouseCore/Engine/MediaTools.h"
#include "Platform/HexDigits.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::Database {
namespace {

constexpr double listTimeout = 15;
constexpr std::size_t listOutputLimit = 4194304;


// The program's arguments before the database: no user start-up file, so its settings can't change
// the output form; read-only; plain lines.
std::vector<std::string> readOnlyArguments(const fs::path& url) {
    return {"-init", "/dev/null", "-readonly", "-batch", "-noheader", readOnlyURI(fs::absolute(url))};
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            result.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace

// A read-only SQLite URI for the path. As a URI the name can never be taken for an option (the
// program has no "--"), and "?" or "#" in it can't add URI parameters.
std::string readOnlyURI(const fs::path& absolute) {
    std::string uri = "file://";
    for (const char c : absolute.native()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~';
        if (plain) {
            uri += c;
            continue;
        }
        uri += '%';
        uri += Platform::upperHexDigits[byte >> 4];
        uri += Platform::upperHexDigits[byte & 0x0F];
    }
    return uri + "?mode=ro";
}

std::vector<std::string> tables(const fs::path& url) {
    try {
        const auto sqlite = MediaTools::tool("sqlite3");
        if (!sqlite)
            return {};
        auto arguments = readOnlyArguments(url);
        arguments.push_back("SELECT name FROM sqlite_schema WHERE type IN ('table','view') "
                            "AND name NOT LIKE 'sqlite_%' ORDER BY name;");
        MediaTools::RunOptions options;
        options.timeout = listTimeout;
        options.outputLimit = listOutputLimit;
        const auto result = MediaTools::run(*sqlite, arguments, options);
        if (result.status != 0)
            return {};
        const std::string text = Platform::lossyUTF8(
            std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
        return lines(text);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace KilnhouseCore::Database
