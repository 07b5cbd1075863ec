#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore {

// Stand-in until documents print: the batch fails with a plain sentence instead of a broken file.
void DocumentConverter::printHTML(std::string_view, const std::filesystem::path&, const std::filesystem::path&) {
    throw BakeError::document("Printing tables as PDF isn't supported yet.");
}

} // namespace KilnhouseCore
