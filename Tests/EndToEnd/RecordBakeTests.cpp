/*
 * Converts chess games, contact cards and tables through the harness and compares the text it
 * writes. Contacts make a round trip, with the CSV from the first conversion as the source of the
 * second, so a field lost on either leg shows up. The calendar test checks the raw lines first and
 * then, where the icalendar module is installed, has it read the same file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace RecordBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class RecordBake : public BakeTestSupport::BakeTest {};

// Counts newlines, so a last line without one is not included.
std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(RecordBake, ChessGamesBecomeCSV) {
    const fs::path eco = "/usr/share/pgn-extract/eco.pgn";
    if (!fs::exists(eco))
        GTEST_SKIP() << "pgn-extract is not installed";
    fs::copy_file(eco, folder / "eco.pgn");
    const Outcome inspect = run({"inspect", (folder / "eco.pgn").string()});
    EXPECT_EQ(inspect.out, "data\tChess games (PGN)\t\n");
    const fs::path csv = convert(folder / "eco.pgn", "csv");
    // A header and one line per game; no move text spans lines.
    EXPECT_EQ(lineCount(TestSupport::readFile(csv)), 2015u);
}

TEST_F(RecordBake, ContactsGoToCSVAndBackKeepingEveryCard) {
    std::string cards;
    // The \\n in NOTE is a backslash and an n in the file, vCard's escape for a line break. It
    // must survive the CSV, where the note spans two lines if unescaped.
    for (int i = 0; i < 5; ++i)
        cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person " + std::to_string(i) + "\r\nN:P;" + std::to_string(i) +
                 ";;;\r\nEMAIL:p" + std::to_string(i) + "@x.org\r\nNOTE:line one\\nline two\r\nEND:VCARD\r\n";
    const fs::path source = folder.write("people.vcf", cards);
    EXPECT_EQ(run({"inspect", source.string()}).out, "contacts\tContacts\t\n");
    const fs::path csv = convert(source, "csv");
    fs::create_directories(folder / "back");
    fs::rename(csv, folder / "back" / "people.csv");
    const std::string again = TestSupport::readFile(convert(folder / "back" / "people.csv", "vcf"));
    // The cards come back in the writer's own layout: NOTE now precedes EMAIL, which gains
    // TYPE=INTERNET. Matching each card as one block ties its fields to the right person.
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(again.find("FN:Person " + std::to_string(i) + "\r\nN:P;" + std::to_string(i) + ";;;\r\n"
                             "NOTE:line one\\nline two\r\nEMAIL;TYPE=INTERNET:p" + std::to_string(i) + "@x.org\r\n"),
                  std::string::npos)
            << again;
}

TEST_F(RecordBake, TableBecomesCalendar) {
    const fs::path source = folder.write("plan.csv", "Title,Start,End\nLaunch,2024-03-01T09:30:00+02:00,"
                                                     "2024-03-01T10:00:00+02:00\nHoliday,2024-03-04,\nNo date,,\n");
    const fs::path ics = convert(source, "ics");
    const std::string text = TestSupport::readFile(ics);
    // Times are written in UTC: 09:30 at +02:00 becomes 07:30Z, and 10:00 becomes 08:00Z.
    EXPECT_NE(text.find("DTSTART:20240301T073000Z\r\nDTEND:20240301T080000Z\r\nSUMMARY:Launch\r\n"), std::string::npos);
    // A bare date makes an all-day event, and its empty End cell adds no DTEND line.
    EXPECT_NE(text.find("DTSTART;VALUE=DATE:20240304\r\nSUMMARY:Holiday\r\n"), std::string::npos);
    if (!fs::exists("/usr/bin/python3") ||
        TestSupport::capture({"/usr/bin/python3", "-c", "import icalendar"}).status != 0)
        return;
    const Outcome read = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import icalendar, sys\n"
         "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
         "print([(str(e['summary']), e.decoded('dtstart').isoformat()) for e in c.walk('VEVENT')])",
         ics.string()});
    // The list has two events for three rows, so the row without a date must be left out.
    EXPECT_EQ(read.out, "[('Launch', '2024-03-01T07:30:00+00:00'), ('Holiday', '2024-03-04')]\n") << read.err;
}

} // namespace

} // namespace RecordBakeTestsFile
