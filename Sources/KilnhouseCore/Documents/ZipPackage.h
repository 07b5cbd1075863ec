#pragma once

#include <optional>
#include <string>
#include <vector>

// ZIP packages as document formats want them (OpenDocument, EPUB): the first member stored, the
// others deflated, no extra fields and no data descriptors, so the first member's name and bytes sit
// at fixed offsets (a stored "mimetype" reads at byte 30).
namespace KilnhouseCore::ZipPackage {

struct Member {
    std::string name;
    std::string bytes;
};

// The whole archive; none when a member or the archive passes the 4 GB of plain ZIP, or zlib fails.
// `level` is zlib's compression level (-1 its default, 9 the best).
std::optional<std::string> zip(const std::vector<Member>& members, int level = -1);

} // namespace KilnhouseCore::ZipPackage
