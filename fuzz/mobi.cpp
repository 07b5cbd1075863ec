// Any bytes read as a Kindle book are refused with a sentence or give a book whose page can be made.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KilnhouseCore/Documents/MOBIReader.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto book = MOBIReader::read({reinterpret_cast<const char*>(data), size}, "input.mobi");
        (void)MOBIReader::page(book);
    } catch (const BakeError&) {
    }
    return 0;
}
