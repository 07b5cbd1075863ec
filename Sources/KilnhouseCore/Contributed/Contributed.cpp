#include "KilnhouseCore/Contributed/Contributed.h"

#include "KilnhouseCore/SourceInspector.h"
#include "Platform/Text.h"

namespace KilnhouseCore::Contributed {

const std::vector<const ContributedReader*>& readers() {
    // Readers join this list in their fixed positions as they are written.
    static const std::vector<const ContributedReader*> list = {};
    return list;
}

const ContributedReader* reader(const SourceInfo& source) {
    const auto& list = readers();
    if (list.empty())
        return nullptr;
    std::string ext = source.url.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    ext = Platform::asciiLowercased(ext);
    const auto head = SourceInspector::header(source.url, 1024);
    for (const ContributedReader* candidate : list)
        if (candidate->claims(ext, head, source.url))
            return candidate;
    return nullptr;
}

} // namespace KilnhouseCore::Contributed
