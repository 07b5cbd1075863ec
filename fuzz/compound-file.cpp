// Any bytes opened as a compound file: either refused as damaged, or every storage's children and
// every stream read (each within the stream size ceiling) or refused as damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/CompoundFile.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const CompoundFile file(std::string(reinterpret_cast<const char*>(data), size));
        for (std::size_t index = 0; index < file.entries().size(); ++index) {
            for (const std::size_t child : file.children(index)) {
                const auto& entry = file.entries()[child];
                if (entry.type != 2)
                    continue;
                try {
                    if (file.stream(entry).size() > entry.size)
                        std::abort();
                } catch (const BakeError&) {
                }
            }
        }
    } catch (const BakeError& error) {
        if (error.errorDescription() != "This Outlook message is damaged.")
            std::abort();
    }
    return 0;
}
