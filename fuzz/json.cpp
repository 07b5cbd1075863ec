// The JSON reader must never crash, overflow the stack or hang, what it reads must write back to
// JSON that reads as the same value, and rewriting while reading must give the same text and the
// same failures as reading whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/JSONText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using KilnhouseCore::JSONText;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string streamed;
    std::string streamFailure;
    try {
        JSONText(text).writePretty([&streamed](std::string_view piece) { streamed += piece; });
    } catch (const JSONText::Failure& failure) {
        streamFailure = failure.message;
    }
    KilnhouseCore::DataValue value;
    try {
        value = JSONText(text).parse();
    } catch (const JSONText::Failure& failure) {
        if (failure.message != streamFailure)
            std::abort();
        return 0;
    }
    if (!streamFailure.empty() || streamed != JSONText::write(value))
        std::abort();
    // Numbers in other forms come back in JSON's form, so compare the second round with the first.
    const std::string once = JSONText::write(value);
    const std::string twice = JSONText::write(JSONText(once).parse());
    if (once != twice)
        std::abort();
    return 0;
}
