// Any bytes read as RTF either are refused or give text that writes back as RTF which reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/AttributedText.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = DocumentConverter::rtf({reinterpret_cast<const char*>(data), size});
    if (!text)
        return 0;
    const auto again = DocumentConverter::rtf(DocumentConverter::rtf(*text, "title"));
    if (!again || again->title() != "title")
        std::abort();
    (void)again->blocks();
    return 0;
}
