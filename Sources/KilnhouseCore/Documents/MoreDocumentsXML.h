#pragma once

#include <functional>
#include <string_view>

#include "Platform/XMLEvents.h"

namespace KilnhouseCore::MoreDocuments {

// Parser events for the document readers: element names without their prefix, CDATA as text.
struct XMLMapper {
    std::function<void(std::string_view local, const Platform::XMLEvents::Attributes& attributes)> onStart;
    std::function<void(std::string_view text)> onText;
    std::function<void(std::string_view local)> onEnd;

    // Whether the document was well formed; events before an error stand.
    bool parse(std::string_view document) const;
};

// The part of a name after its last colon; a name of colons only, or empty, stays as it is.
std::string_view localName(std::string_view name);

} // namespace KilnhouseCore::MoreDocuments
