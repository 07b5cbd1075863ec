// Any bytes as a Final Draft file: elements with text, or one of the two sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KilnhouseCore/Documents/Screenplays.h"
#include "KilnhouseCore/Engine/BakeError.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto elements =
            MoreDocuments::finalDraft(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& element : elements)
            if (element.text.empty())
                std::abort();
        (void)MoreDocuments::screenplay(elements, "t");
    } catch (const BakeError&) {
    }
    return 0;
}
