// The TOML reader must never crash, hang or overflow its stack, whatever the text; what it reads,
// the writer must write or refuse cleanly, and what the writer writes the reader must read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/UTF8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The hub hands readers decoded text.
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    KilnhouseCore::DataValue value;
    try {
        value = KilnhouseCore::StructuredText::readTOML(text, "input.toml");
    } catch (const KilnhouseCore::BakeError&) {
        return 0;
    } catch (const KilnhouseCore::JSONText::Failure&) {
        return 0;
    }
    std::string written;
    try {
        written = KilnhouseCore::StructuredText::writeTOML(value);
    } catch (const KilnhouseCore::BakeError&) {
        return 0;
    }
    // A failure here escapes and is reported as a crash.
    (void)KilnhouseCore::StructuredText::readTOML(written, "written.toml");
    return 0;
}
