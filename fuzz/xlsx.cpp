// Any workbook reads into a grid within the cell ceiling or ends in one of the reader's sentences;
// every grid becomes a table and a page.
#include "OfficeFuzz.h"
#include "KilnhouseCore/Office/XLSX.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // This part stays the same for every input: it ties rId1 to worksheets/sheet1.xml, the path of
    // the first part named below, so a workbook that uses rId1 can reach that sheet.
    static const std::vector<Packaging::Entry> fixed = {
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"}};
    const auto file = fuzzPackage(data, size, "xlsx",
                                  {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml",
                                   "xl/workbook.xml"},
                                  fixed);
    const std::string name = file.filename().string();
    // This call stands outside the try, so a BakeError from listing the sheets would escape and
    // end the run.
    for (const auto& sheet : XLSX::sheets(file)) {
        // Caught per sheet, so one refused sheet doesn't keep the next from being read.
        try {
            const XLSX::Grid grid = XLSX::read(file, sheet.path, nullptr);
            // Rows can differ in length, so their sizes are summed; exactly maxCells still passes.
            std::size_t cells = 0;
            for (const auto& row : grid)
                cells += row.size();
            if (cells > XLSX::maxCells)
                std::abort();
            (void)XLSX::table(grid);
            (void)XLSX::html(grid, sheet.name);
        } catch (const BakeError& error) {
            // The sentences are matched whole, so rewording one in the reader makes this abort.
            const std::string sentence = error.errorDescription();
            if (sentence != "A sheet in " + name + " is missing." &&
                sentence != name + " is damaged or uses columns beyond XFD." &&
                sentence != name + " has more than 16,777,216 table cells.")
                std::abort();
        }
    }
    return 0;
}
