// Any bytes read as an Outlook message give a message with a body or an attachment, or one of the
// reader's sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Documents/OutlookMessage.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/AttributedText.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Platform::ensureGuiApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto message = OutlookMessage::read(std::string(reinterpret_cast<const char*>(data), size), "fuzz.msg");
        if (!message.text && !message.html && message.attachments.empty())
            std::abort();
    } catch (const BakeError& error) {
        if (error.errorDescription() != "This Outlook message is damaged." &&
            error.errorDescription() != "fuzz.msg has no readable message.")
            std::abort();
    }
    return 0;
}
