// Any bytes read as an EML message (and, with a first byte that is odd, as EMLX) either give a readable
// message or the one refusal; the page made of it is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/Email.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const Email::Message message = Email::read(bytes, data[0] & 1, "fuzz.eml");
        if (!message.text && !message.html && message.attachments.empty())
            std::abort();
        for (const auto& attachment : message.attachments)
            if (attachment.name.empty() || attachment.name.front() == '.' ||
                attachment.name.find('/') != std::string::npos)
                std::abort();
        if (Email::page(message).empty())
            std::abort();
    } catch (const BakeError& error) {
        if (error.errorDescription() != "fuzz.eml has no readable message.")
            std::abort();
    }
    return 0;
}
