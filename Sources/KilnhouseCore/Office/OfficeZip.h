#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/XMLEvents.h"

namespace KilnhouseCore {
class BakeJob;
}

// What the readers of ZIP-based office packages share: the member listing and one event scanner.
namespace KilnhouseCore::OfficeZip {

// The member names in the package's order, directory entries included; empty when the file isn't a
// readable package, its names pass 32 MiB, the 15 s without a job run out, or the job is cancelled.
std::vector<std::string> entries(const std::filesystem::path& path, const BakeJob* job);

// Start and end tags with the text since the most recent start tag of any element: for <a>x<b>y</b>z</a>
// the end of b sees "y" and the end of a "yz". Text inside CDATA is never collected. Names arrive as
// written, prefixes included; readers match local names themselves.
class Scanner {
  public:
    std::function<void(std::string_view name, const Platform::XMLEvents::Attributes& attributes)> onStart;
    std::function<void(std::string_view name, const std::string& text)> onEnd;
    std::string text;

    // Whether the whole document parsed; events before an error stand. Documents that declare
    // entities are refused before their first event.
    bool run(std::string_view document);
};

// The part of a qualified name after its prefix: "x:sheet" gives "sheet".
std::string_view localName(std::string_view name);

} // namespace KilnhouseCore::OfficeZip
