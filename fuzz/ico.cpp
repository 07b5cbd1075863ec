// The ICO reader on any bytes: each picture or "Could not decode NAME.", never a crash or a runaway.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ICOFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::int64_t count = KilnhouseCore::ICOFormat::count({data, size});
    // A few pictures suffice: every index takes the same path.
    for (std::int64_t index = 0; index < std::min<std::int64_t>(count, 4); ++index) {
        try {
            const Platform::Bitmap picture = KilnhouseCore::ICOFormat::read({data, size}, "fuzz.ico", index);
            if (picture.width() <= 0 || picture.height() <= 0 || picture.width() > 1024 ||
                picture.height() > 1024)
                std::abort();
        } catch (const KilnhouseCore::BakeError&) {
        }
    }
    return 0;
}
