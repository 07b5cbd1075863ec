#include <fstream>
#include <iterator>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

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

} // namespace KilnhouseCore
