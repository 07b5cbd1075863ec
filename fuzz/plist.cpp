// The property-list reader must never crash, overflow the stack, hang or blow up on shared binary
// objects, and what it reads must write in the XML and binary forms and read back from both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/PropertyLists.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/PropertyList.h"

namespace {

namespace Plist = Platform::PropertyList;

template <class Writer> void convertsAndReadsBack(std::string_view bytes) {
    Writer writer;
    try {
        Plist::parse(bytes, writer);
    } catch (const Platform::Failure&) {
        return;
    }
    Writer again;
    try {
        Plist::parse(writer.finish(), again);
    } catch (const Platform::Failure&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    convertsAndReadsBack<Plist::XMLWriter>(bytes);
    convertsAndReadsBack<Plist::BinaryWriter>(bytes);

    KilnhouseCore::DataValue value;
    try {
        value = KilnhouseCore::PropertyList::read({data, size}, "fuzz.plist");
    } catch (const KilnhouseCore::BakeError&) {
        return 0;
    }
    std::string written;
    try {
        written = KilnhouseCore::PropertyList::write(value);
    } catch (const KilnhouseCore::BakeError&) {
        // A keyed archiver's UID reads as null, which the writer refuses.
        return 0;
    }
    try {
        (void)KilnhouseCore::PropertyList::read(
            {reinterpret_cast<const std::uint8_t*>(written.data()), written.size()}, "written.plist");
    } catch (const KilnhouseCore::BakeError&) {
        std::abort();
    }
    return 0;
}
