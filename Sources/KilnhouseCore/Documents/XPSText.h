#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KilnhouseCore {
class BakeJob;
}

namespace KilnhouseCore::MoreDocuments {

// The text of an XPS or OpenXPS package as one page: one paragraph per baseline, pages in natural
// order of their part names (the first 5000), separated by rules. Throws "… has no pages." and
// "… has no text to convert. Its pages may be scanned images.". The job's Cancel is honoured
// between pages.
std::string xps(const std::filesystem::path& path, const BakeJob* job = nullptr);

// One fixed page's text lines, top to bottom: glyph runs within 3 units of one baseline join, left
// to right, with a blank between them.
std::vector<std::string> xpsPageLines(std::string_view pageXML);

} // namespace KilnhouseCore::MoreDocuments
