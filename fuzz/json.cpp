// The JSON reader must never crash, overflow the stack or hang, and what it reads must write back
// to JSON that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/JSONText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using KilnhouseCore::JSONText;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    KilnhouseCore::DataValue value;
    try {
        value = JSONText(text).parse();
    } catch (const JSONText::Failure&) {
        return 0;
    }
    // Numbers in other forms come back in JSON's form, so compare the second round with the first.
    const std::string once = JSONText::write(value);
    const std::string twice = JSONText::write(JSONText(once).parse());
    if (once != twice)
        std::abort();
    return 0;
}
