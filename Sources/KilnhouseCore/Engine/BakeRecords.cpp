/*
 * Turns planned and finished bake records into plain lists of names and paths, builds temporary
 * paths and hashes planned outputs. The lists are copies in record order, with duplicates kept.
 */
#include "KilnhouseCore/Engine/BakeRecords.h"

#include "Platform/UUID.h"

namespace KilnhouseCore {

std::vector<std::string> BakePlan::names() const {
    std::vector<std::string> names;
    names.reserve(outputs.size());
    for (const auto& output : outputs)
        names.push_back(output.name);
    return names;
}

std::vector<std::filesystem::path> BakeResult::files() const {
    std::vector<std::filesystem::path> files;
    files.reserve(items.size());
    for (const auto& item : items)
        files.push_back(item.url);
    return files;
}

std::filesystem::path ConversionContext::scratch(const std::string& name) const {
    // The UUID goes in front so the name's extension survives: "a.png" becomes "<UUID>-a.png". The
    // prefix also keeps a name starting with "/" from replacing the work folder in the join.
    return work / (Platform::uuidString() + "-" + name);
}

} // namespace KilnhouseCore

std::size_t std::hash<KilnhouseCore::PlannedOutput>::operator()(
    const KilnhouseCore::PlannedOutput& output) const noexcept {
    // An absent index or page hashes apart from every present value.
    auto mix = [](std::size_t seed, std::size_t value) {
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    std::size_t seed = std::hash<std::string>{}(output.name);
    seed = mix(seed, output.sourceIndex ? std::hash<std::int64_t>{}(*output.sourceIndex) : 0x51ed27);
    // If a present index hashes to 0x51ed27, the seeds match until here, where 1 or 0 is mixed in
    // and parts them.
    seed = mix(seed, output.sourceIndex.has_value());
    seed = mix(seed, output.page ? std::hash<std::int64_t>{}(*output.page) : 0x7a3c11);
    seed = mix(seed, output.page.has_value());
    return seed;
}
