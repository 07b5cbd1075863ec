#include "KilnhouseCore/Records/StatsData.h"

namespace KilnhouseCore {

// No statistics format is read yet, which is the reader's own answer for other files.
std::optional<DataValue> StatsData::read(const std::filesystem::path&, std::span<const std::uint8_t>) {
    return std::nullopt;
}

} // namespace KilnhouseCore
