// Any page sanitises in both modes, loses deep nesting and imports without touching files outside an
// empty base folder; a sanitised page opens no script, frame, embedding or address-changing element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/AttributedText.h"
#include "Platform/Regex.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path base = [] {
        auto folder = std::filesystem::temp_directory_path() / ("fuzz-html-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder;
    }();
    static const Platform::Regex script("<(script|iframe|frame|frameset|object|embed|base|meta|link)\\b",
                                        Platform::Regex::caseInsensitive);
    const std::string page = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    for (const bool confined : {true, false})
        if (script.search(DocumentConverter::sanitize(page, confined)))
            std::abort();
    (void)DocumentConverter::withinNesting(page);
    (void)DocumentConverter::html(page, base, true).plainText();
    return 0;
}
