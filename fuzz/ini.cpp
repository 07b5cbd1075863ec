// The INI and .env reader never fails; the settings and Markdown writers write or refuse cleanly
// whatever it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/UTF8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    const KilnhouseCore::DataValue value = KilnhouseCore::StructuredText::readINI(text);
    for (const bool env : {false, true}) {
        try {
            (void)KilnhouseCore::StructuredText::writeINI(value, env);
        } catch (const KilnhouseCore::BakeError&) {
        }
    }
    try {
        (void)KilnhouseCore::StructuredText::markdownTable(value);
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
