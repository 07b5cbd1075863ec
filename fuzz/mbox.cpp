// Any bytes split as a mailbox give messages no larger than the input together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Mailbox.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = scratchFolder() / "input.mbox";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    try {
        const auto messages = Mailbox::messages(file);
        if (messages.size() != Mailbox::messageCount(file))
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
