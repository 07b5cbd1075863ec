#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace KilnhouseCore {

class BakeJob;

// ZIP packages made of text parts: workbooks and other Office Open XML packages.
namespace Packaging {

// A member name with "/" between folders, and its contents as UTF-8 bytes.
using Entry = std::pair<std::string, std::string>;

// The entries, in order, as a new ZIP file at `file` (an existing file makes it fail). Cancelled with
// the job; a package that can't be written fails with "Couldn't create NAME." and leaves no file.
void zip(const std::vector<Entry>& entries, const std::filesystem::path& file, const BakeJob* job);

} // namespace Packaging

} // namespace KilnhouseCore
