// The XML reader must never crash, overflow the stack or hang, and the writer must turn what it reads,
// and any value at all (here from JSON), into a document that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"

namespace {

using KilnhouseCore::BakeError;
using KilnhouseCore::DataValue;
namespace StructuredText = KilnhouseCore::StructuredText;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void readsAgain(const DataValue& value) {
    const std::string written = StructuredText::writeXML(value);
    try {
        (void)StructuredText::readXML(bytesOf(written), "written.xml");
    } catch (const BakeError&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        readsAgain(StructuredText::readXML({data, size}, "fuzz.xml"));
    } catch (const BakeError&) {
    }
    try {
        readsAgain(
            KilnhouseCore::JSONText(std::string_view(reinterpret_cast<const char*>(data), size)).parse());
    } catch (const KilnhouseCore::JSONText::Failure&) {
    }
    return 0;
}
