// Any bytes as a certificate file (the in-process path: PEM blocks and DER): refused with a sentence,
// or certificates that parse and summarise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Certificate.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The PKCS#7 road runs openssl; it is reached only by its markers and extensions.
    if (bytes.find("-----BEGIN PKCS7-----") != std::string_view::npos)
        return 0;
    try {
        const auto certificates = Certificate::der("input.crt", bytes);
        if (certificates.empty())
            std::abort();
        (void)Certificate::pem(certificates);
        (void)Certificate::summary(certificates);
    } catch (const BakeError&) {
    }
    return 0;
}
