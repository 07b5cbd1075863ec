#include "KilnhouseCore/Images/PSDFormat.h"

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::PSDFormat {

Platform::Bitmap read(std::span<const std::uint8_t>, const std::string& name) {
    throw BakeError::image("Could not decode " + name + ".");
}

std::vector<std::uint8_t> write(const Platform::Bitmap&) {
    throw BakeError::image("Choose an image output format.");
}

} // namespace KilnhouseCore::PSDFormat
