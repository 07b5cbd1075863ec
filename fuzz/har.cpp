// The HAR reader never fails: a log gives one seven-member record per entry, anything else stays
// the JSON it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/JSONText.h"

// Input that doesn't parse as JSON is dropped, since the reader under test takes a parsed value.
// The document's own log and entries then decide which of two rules the result must meet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using KilnhouseCore::DataValue;
    DataValue document;
    try {
        document =
            KilnhouseCore::JSONText(std::string_view(reinterpret_cast<const char*>(data), size)).parse();
    } catch (const KilnhouseCore::JSONText::Failure&) {
        return 0;
    }
    const DataValue result = KilnhouseCore::BinaryData::har(document);
    const DataValue* log = document.find("log");
    const DataValue* entries = log ? log->find("entries") : nullptr;
    if (!entries || !entries->isArray()) {
        // For example, {"log":{}} has no entries, so it must come back equal.
        if (!(result == document))
            std::abort();
        return 0;
    }
    // An empty entries array must give an empty array, not the document.
    if (!result.isArray() || result.items().size() != entries->items().size())
        std::abort();
    for (const DataValue& record : result.items())
        if (!record.isObject() || record.members().size() != 7)
            std::abort();
    return 0;
}
