// CSV and TSV text of any shape reads into records, and the records write back as CSV and HTML or are
// refused cleanly. (What the writer wrote need not read back the same: a quote or comma followed by a
// combining mark is one character to the reader, and a carriage return before a line feed is part of
// the line break even inside quotes.)
#include <cstddef>
#include <cstdint>
#include <string>

#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/UTF8.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = Platform::lossyUTF8({reinterpret_cast<const char*>(data), size});
    const std::string separator = Table::guessSeparator(text);
    DataValue records;
    try {
        records = Table::read(text, separator);
    } catch (const Table::TooManyCells&) {
        return 0;
    }
    try {
        (void)Table::write(records, ",");
        const Table::Grid grid = Table::grid(records);
        (void)Table::html(grid.rows, "fuzz");
    } catch (const BakeError&) {
    }
    return 0;
}
