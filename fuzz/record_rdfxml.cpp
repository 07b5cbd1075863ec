// RDF/XML and OWL documents.
#include "KilnhouseCore/Records/RecordFormats.h"
#include "RecordFuzz.h"

using namespace KilnhouseCore;

// The name f.rdf is fixed, so only the bytes vary in what MoreRecords::read is given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzRecords(data, size, [](std::span<const std::uint8_t> bytes) { return MoreRecords::read("f.rdf", bytes).value(); });
}
