#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AttributedText.h"

namespace KilnhouseCore {
class BakeJob;
}

// PowerPoint packages read without the office suite: slide order and the visible text of the slides.
namespace KilnhouseCore::PPTX {

// The slide parts in presentation order, hidden slides left out; empty for an unreadable package.
// Never throws.
std::vector<std::string> slideOrder(const std::filesystem::path& path, const BakeJob* job);

// Every slide's text under a bold "Slide N" heading; fails with "NAME has no slides." or, when the job
// is cancelled, BakeError::cancelled.
Platform::AttributedText text(const std::filesystem::path& path, const BakeJob* job);

// The number formed by the digits of a part name: 12 for ppt/slides/slide12.xml, 0 without digits.
long long number(std::string_view name);

} // namespace KilnhouseCore::PPTX
