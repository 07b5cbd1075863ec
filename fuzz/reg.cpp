// The registry reader never fails: whatever the text, it gives an object of keys, each an object
// whose values are strings or numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/BinaryData.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace {

void check(const KilnhouseCore::DataValue& value) {
    if (!value.isObject())
        std::abort();
    for (const auto& [key, values] : value.members()) {
        if (!values.isObject())
            std::abort();
        for (const auto& [name, item] : values.members())
            if (!item.isString() && !item.isNumber())
                std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(KilnhouseCore::BinaryData::registry(Platform::lossyUTF8(bytes)));
    if (const auto text = Platform::utf16ToUTF8(bytes, true))
        check(KilnhouseCore::BinaryData::registry(*text));
    // The properties reader shares the line rules; it gives an object of strings.
    const auto properties = KilnhouseCore::BinaryData::properties(Platform::lossyUTF8(bytes));
    for (const auto& [key, item] : properties.members())
        if (!item.isString())
            std::abort();
    return 0;
}
