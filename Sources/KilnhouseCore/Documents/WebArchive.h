#pragma once

#include <filesystem>
#include <string>

// Saved web archives: a property list holding the main page and the resources it shows.
namespace KilnhouseCore::WebArchive {

struct Unpacked {
    std::filesystem::path page; // "index.html" in the folder
    std::string html;           // the page as UTF-8, references to kept resources made relative
};

// The archive at `path` unpacked into `folder` (created; meant to be a fresh scratch folder): the main
// page as index.html, pictures, style sheets and fonts under names of ours that the page and its style
// sheets now name. Names in the archive never become paths. Damaged, oversized or page-less archives
// end in "<name> couldn't be read as a document.".
Unpacked unpack(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace KilnhouseCore::WebArchive
