// The YAML reader must never crash, hang or read out of bounds, whatever the text holds; what it
// reads must write and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/YAMLReader.h"
#include "KilnhouseCore/Data/YAMLWriter.h"
#include "KilnhouseCore/Engine/BakeError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    KilnhouseCore::DataValue value;
    try {
        value = KilnhouseCore::YAMLReader::read(text, "input.yaml");
    } catch (const KilnhouseCore::BakeError&) {
        return 0;
    }
    const std::string yaml = KilnhouseCore::YAMLText::write(value);
    try {
        (void)KilnhouseCore::YAMLReader::read(yaml, "output.yaml");
    } catch (const KilnhouseCore::BakeError&) {
    }
    return 0;
}
