// Any bytes as a DOS EPS file or a Clip Studio document: the preview comes out within the file, or the
// file is refused with a sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/DesignPreviews.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        if (DesignPreviews::epsPreview({data, size}, "fuzz.eps").size() > size)
            std::abort();
    } catch (const BakeError&) {
    }
    try {
        if (DesignPreviews::clipPreview({data, size}, "fuzz.clip").size() > size)
            std::abort();
    } catch (const BakeError&) {
    }
    return 0;
}
