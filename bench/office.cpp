// Workbooks to CSV against openpyxl in the same run: a 100,000-row by 10-column workbook written by
// openpyxl, and the same saved by LibreOffice (shared strings). Prints both times, the ratio, Calyxa's
// peak memory and the size of the uncompressed sheet part it is measured against.
// Usage: calyxa-bench-office
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Office/XLSX.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace BenchSupport;

namespace {

// Goes to the shell between double quotes, so the Python uses single quotes only and must stay
// free of double quotes, dollar signs and backticks. Text columns mix values that differ in each
// row (name, code, note) with a city that repeats every 500 rows; there are also whole numbers,
// fractions and booleans. write_only lets openpyxl write rows as they come.
constexpr const char* makeBook =
    "import openpyxl,sys\n"
    "b=openpyxl.Workbook(write_only=True)\ns=b.create_sheet('Data')\n"
    "s.append(['id','name','city','score','ratio','flag','code','note','qty','price'])\n"
    "for i in range(100000):\n"
    "  s.append([i,'name %d'%i,'city %d'%(i%500),i%97,i/7,i%2==0,'C%06d'%i,'note for row %d'%i,i%13,i*0.25])\n"
    "b.save(sys.argv[1])\n";

// Goes to the shell between single quotes, the reverse of makeBook, so its strings use double
// quotes only. read_only streams the rows, data_only gives stored values instead of formulas, and
// newline="" leaves line ends to the csv writer.
constexpr const char* peerScript =
    "import csv,sys,openpyxl\n"
    "b=openpyxl.load_workbook(sys.argv[1],read_only=True,data_only=True)\n"
    "w=csv.writer(open(sys.argv[2],\"w\",newline=\"\"))\n"
    "for r in b.worksheets[0].iter_rows(values_only=True): w.writerow(r)\n";

// Measures the first sheet's XML after unpacking. The first callback gives a limit of 1 GiB for
// that sheet's path and 0 for other names; the second keeps the size of the bytes it is handed. A
// book without sheets gives 0, which measure prints as a ratio of 0.00.
std::size_t sheetBytes(const fs::path& book) {
    const auto sheets = XLSX::sheets(book);
    if (sheets.empty())
        return 0;
    std::size_t size = 0;
    ZipMembers::walk(
        book, [&](std::string_view name) { return name == sheets[0].path ? std::size_t{1} << 30 : 0; },
        [&](std::string_view, std::optional<std::string> bytes) { size = bytes ? bytes->size() : 0; });
    return size;
}

void measure(const char* what, const fs::path& book, const fs::path& folder) {
    // Read before the timed child starts, so unpacking the sheet here adds nothing to the measured
    // time.
    const std::size_t part = sheetBytes(book);
    const Measure calyxa = timeInChild([&] {
        ConversionContext context;
        context.work = folder / "Work";
        context.job = std::make_shared<BakeJob>();
        const SourceInfo source(book);
        // One sheet number for one output path. Sheet 1 is the one the peer reads as
        // worksheets[0].
        const std::vector<std::int64_t> sheets = {1};
        const std::vector<fs::path> outputs = {folder / (book.stem().string() + "-calyxa.csv")};
        // Both workbooks are named openpyxl.xlsx, so the second call has the same output name as
        // the first, and the earlier CSV has to go before the conversion. Removing a file that
        // isn't there is no error.
        fs::remove(outputs[0]);
        XLSX::convert(source, sheets, outputs, OutputFormat::csv, context);
    });
    const Measure peer = measurePeer("/usr/bin/python3 -c '" + std::string(peerScript) + "' '" + book.string() +
                                     "' '" + (folder / (book.stem().string() + "-openpyxl.csv")).string() + "'");
    std::printf("%s: sheet part %.1f MB uncompressed\n", what, static_cast<double>(part) / 1e6);
    if (calyxa.seconds < 0)
        std::printf("  calyxa: failed\n");
    else
        std::printf("  calyxa: %.3f s, peak %.1f MB (%.2f x the sheet part)\n", calyxa.seconds,
                    calyxa.peakKiB / 1024.0, part ? calyxa.peakKiB * 1024.0 / static_cast<double>(part) : 0.0);
    if (peer.seconds < 0)
        std::printf("  openpyxl: not available\n");
    else
        std::printf("  openpyxl read-only: %.3f s, peak %.1f MB\n  openpyxl/calyxa: %.1f x in time\n", peer.seconds,
                    peer.peakKiB / 1024.0, calyxa.seconds > 0 ? peer.seconds / calyxa.seconds : 0.0);
}

} // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("calyxa-bench-office-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Work");
    const fs::path book = folder / "openpyxl.xlsx";
    // Used here to run the command rather than for its time; a negative result means the workbook
    // couldn't be made, and there is nothing to compare.
    if (timePeer("/usr/bin/python3 -c \"" + std::string(makeBook) + "\" '" + book.string() + "'") < 0) {
        std::printf("python3-openpyxl is needed to make the workbook\n");
        return 1;
    }
    measure("openpyxl's workbook", book, folder);
    // The suite saves it again with shared strings.
    const fs::path saved = folder / "suite" / "openpyxl.xlsx";
    // The profile inside the work folder keeps this run apart from a LibreOffice the user has
    // open. The file must also exist, so the exit status alone isn't taken as proof of a copy.
    if (timePeer("/usr/bin/soffice -env:UserInstallation=file://" + (folder / "profile").string() +
                 " --headless --convert-to xlsx --outdir '" + (folder / "suite").string() + "' '" + book.string() +
                 "' >/dev/null 2>&1") >= 0 &&
        fs::exists(saved))
        measure("the suite's copy", saved, folder);
    else
        std::printf("the suite's copy: LibreOffice is not available\n");
    fs::remove_all(folder);
    return 0;
}
