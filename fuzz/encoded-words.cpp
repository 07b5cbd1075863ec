// Encoded words, parameters and name cleaning over any text: valid UTF-8 out, names never empty,
// never starting with a dot, never holding a path separator.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/Email.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Header values reach the decoder as UTF-8 already; text outside encoded words passes unchanged.
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    const std::string decoded = Email::words(text);
    if (!Platform::isValidUTF8(decoded))
        std::abort();
    const std::string name = Email::sanitize(decoded);
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || !Platform::isValidUTF8(name))
        std::abort();
    (void)Email::parameter("filename", text);
    (void)Email::decodedString(text, std::string_view(text).substr(0, std::min<std::size_t>(text.size(), 12)));
    return 0;
}
