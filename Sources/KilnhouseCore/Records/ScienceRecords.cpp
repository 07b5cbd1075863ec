// Protein structures, molecules and linked data are read by the science readers; until those exist
// their files are refused with a plain sentence rather than misread.

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"

namespace KilnhouseCore::MoreRecords {
namespace {

[[noreturn]] void notYet(std::string_view name) {
    throw BakeError::document(std::string(name) + " can't be read yet.");
}

} // namespace

DataValue protein(std::string_view, std::string_view name) { notYet(name); }
DataValue molecules(std::string_view, std::string_view name) { notYet(name); }
DataValue triples(std::string_view, std::string_view name) { notYet(name); }

} // namespace KilnhouseCore::MoreRecords
