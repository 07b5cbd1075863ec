#include "KilnhouseCore/Images/ICOFormat.h"

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::ICOFormat {

std::int64_t count(std::span<const std::uint8_t>) {
    return 0;
}

Platform::Bitmap read(std::span<const std::uint8_t>, const std::string& name, std::int64_t) {
    throw BakeError::image("Could not decode " + name + ".");
}

std::vector<std::uint8_t> write(std::span<const Platform::Bitmap>) {
    throw BakeError::image("Choose an image output format.");
}

} // namespace KilnhouseCore::ICOFormat
