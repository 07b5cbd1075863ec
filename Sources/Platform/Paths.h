#pragma once

#include <filesystem>
#include <string>

namespace Platform {

// The file name's extension without the dot, lower-cased; empty when there is none
// (".bashrc" has none, "a.tar.gz" gives "gz").
std::string lowercasedExtension(const std::filesystem::path& path);

// The "file://" URI of the absolute path, every byte outside the unreserved characters and "/"
// percent-encoded.
std::string fileURI(const std::filesystem::path& path);

} // namespace Platform
