#include "KilnhouseCore/Records/RecordFormats.h"

namespace KilnhouseCore {

// No record format is read yet, which is the reader's own answer for other files.
std::optional<DataValue> MoreRecords::read(const std::filesystem::path&, std::span<const std::uint8_t>) {
    return std::nullopt;
}

} // namespace KilnhouseCore
