#include "KilnhouseCore/Images/EXRFormat.h"

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::EXRFormat {

Platform::Bitmap read(const std::filesystem::path&, const std::string& name) {
    throw BakeError::image("Could not decode " + name + ".");
}

void write(const Platform::Bitmap&, const std::filesystem::path&) {
    throw BakeError::image("Choose an image output format.");
}

} // namespace KilnhouseCore::EXRFormat
