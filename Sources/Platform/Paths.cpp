#include "Platform/Paths.h"

#include "Platform/Text.h"

namespace Platform {

std::string lowercasedExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    return lowercased(ext);
}

} // namespace Platform
