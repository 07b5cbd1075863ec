/*
 * Checks both directions of the contact and calendar converters on short texts held in memory.
 * Reading turns vCard or iCalendar text into a table with fixed columns, which is compared with
 * JSON. Writing takes such a table, finds its columns under several names, leaves out rows it
 * can't use and is compared with the exact output. Both directions throw when nothing usable is
 * left, and the tests compare that sentence too.
 */
#include <gtest/gtest.h>

#include <string>

#include "DataTestSupport.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/CalendarFile.h"
#include "KilnhouseCore/Records/Contacts.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace ContactsAndCalendarsTestsFile {

using namespace KilnhouseCore;
using DataTestSupport::json;
using RecordTestSupport::failure;

namespace {

TEST(Contacts, ReadsCardsLeniently) {
    // The note is folded: the line break and one space go, the second space stays. In its path the
    // escaped backslash is taken first, so the n after it doesn't become a line break. The second
    // END:VCARD has no BEGIN and gives the Solo row once more, while the last card never ends and
    // gives none.
    const std::string cards = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n"
                              "item1.EMAIL;TYPE=INTERNET:a@x.org\r\nEMAIL:b@x.org\r\nTEL;TYPE=CELL:+1 555\r\n"
                              "NOTE:one\r\n  two\\, three\\nfour C:\\\\new\r\nORG:Acme;Labs\r\nADR:;;1 Road;;Town;;\r\n"
                              "END:VCARD\r\n"
                              "begin:vcard\nN:Solo\nEND:VCARD\nEND:VCARD\n"
                              "BEGIN:VCARD\nFN:Lost\n";
    const DataValue rows = Contacts::readText(cards, "c.vcf");
    EXPECT_EQ(rows, json(R"([
      {"Name":"Ann Lee","First":"Ann","Last":"Lee","Organization":"Acme Labs","Title":"","Email":"a@x.org; b@x.org",
       "Phone":"+1 555","Address":"1 Road, Town","Birthday":"","URL":"","Note":"one two, three\nfour C:\\new"},
      {"Name":"","First":"","Last":"Solo","Organization":"","Title":"","Email":"","Phone":"","Address":"",
       "Birthday":"","URL":"","Note":""},
      {"Name":"","First":"","Last":"Solo","Organization":"","Title":"","Email":"","Phone":"","Address":"",
       "Birthday":"","URL":"","Note":""}])"));
    // A card that is never closed doesn't count, so this is a failure and not an empty table.
    EXPECT_EQ(failure([] { Contacts::readText("BEGIN:VCARD\nFN:x\n", "c.vcf"); }), "c.vcf has no contacts.");
}

TEST(Contacts, WritesQualifyingRows) {
    // In the first row EMAIL is empty, so the search goes on to E-mail, whose two addresses become
    // two lines. "Email Address" isn't a known column, so the second row has neither name nor
    // email and is left out. In the third, each CRLF, CR or LF becomes an escaped \n, which keeps
    // the value on one line and stops it from adding properties or ending the card.
    const DataValue table = json(R"([
      {"EMAIL":"", "First":"Ann","Last":"Lee","E-mail":"a@x.org; b@x.org","Company":"Acme","Phone":5550100,
       "Address":"1 Road, Town"},
      {"Email Address":"only@x.org"},
      {"Name":"Lee, Ann","E-mail":"x@y.z\r\nURL:http://evil\rEND:VCARD\nTEL:1","Organization":"Org;Inc"}])");
    EXPECT_EQ(Contacts::text(table),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nORG:Acme\r\n"
              "EMAIL;TYPE=INTERNET:a@x.org\r\nEMAIL;TYPE=INTERNET:b@x.org\r\nTEL:5550100\r\n"
              "ADR:;;1 Road\\, Town;;;;\r\nEND:VCARD\r\n"
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Lee\\, Ann\r\nN:;;;;\r\nORG:Org\\;Inc\r\n"
              "EMAIL;TYPE=INTERNET:x@y.z\\nURL:http://evil\\nEND:VCARD\\nTEL:1\r\nEND:VCARD\r\n");
    EXPECT_EQ(failure([] { Contacts::text(json(R"([{"Email Address":"a@b.c"}])")); }),
              "No rows have a name or email address to turn into contacts.");
}

TEST(Calendar, ReadsEvents) {
    // The first event's start is a bare date, which makes it all-day although its end has a time.
    // The time zone name is dropped from that end, while the Z in the second event is kept. The
    // alarm's description lands in the event around it. Unfolding removes the single space, so
    // "Room" and "1" join without a gap.
    const std::string calendar = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Lunch\\, late\r\n"
                                 "DTSTART;VALUE=DATE:20240301\r\nDTEND;TZID=Europe/Berlin:20240301T093000\r\n"
                                 "BEGIN:VALARM\r\nDESCRIPTION:ring\r\nEND:VALARM\r\nEND:VEVENT\r\n"
                                 "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE-TIME:20240301T093000\r\nDTEND:20240301T100000Z\r\n"
                                 "LOCATION:Room\r\n 1\r\nEND:VEVENT\r\n"
                                 "BEGIN:VEVENT\r\nURL:http://x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    EXPECT_EQ(CalendarFile::readText(calendar, "c.ics"), json(R"([
      {"Title":"Lunch, late","Start":"2024-03-01","End":"2024-03-01T09:30:00","All Day":"yes","Location":"",
       "Description":"ring","URL":""},
      {"Title":"","Start":"2024-03-01T09:30:00","End":"2024-03-01T10:00:00Z","All Day":"no","Location":"Room1",
       "Description":"","URL":""},
      {"Title":"","Start":"","End":"","All Day":"no","Location":"","Description":"","URL":"http://x"}])"));
    EXPECT_EQ(failure([] { CalendarFile::readText("BEGIN:VCALENDAR\nEND:VCALENDAR\n", "c.ics"); }),
              "c.ics has no events.");
}

TEST(Calendar, Stamps) {
    using Stamp = std::optional<std::pair<std::string, bool>>;
    // The flag is true for a bare date. A time without a zone stays without one, and missing
    // seconds become 00. An offset is worked into UTC and can change the day: 01:30 at +0200 is
    // 23:30 on the day before, which is 29 February in a leap year. Impossible dates, hours and
    // offsets give nothing, and neither does an eight-character text that isn't all digits.
    const std::vector<std::pair<const char*, Stamp>> cases{
        {"2024-03-01", Stamp({"20240301", true})},
        {"20240301", Stamp({"20240301", true})},
        {"2024-03-01T09:30", Stamp({"20240301T093000", false})},
        {"2024-03-01T09:30:00Z", Stamp({"20240301T093000Z", false})},
        {"2024-03-01T09:30:00.250Z", Stamp({"20240301T093000Z", false})},
        {"2024-03-01T09:30:00+02:00", Stamp({"20240301T073000Z", false})},
        {"2024-03-01T01:30:00+0200", Stamp({"20240229T233000Z", false})},
        {"2024-12-31T22:00:00-05:00", Stamp({"20250101T030000Z", false})},
        {"2024-03-01T09:30:00+00:00", Stamp({"20240301T093000Z", false})},
        {"03/01/2024", std::nullopt},
        {"+1234567", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"abcdefghT093000", std::nullopt},
        {"2024-03-01T9:30", std::nullopt},
        {"2024-03-01T25:00", std::nullopt},
        {"2024-03-01T09:30+25:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CalendarFile::stamp(text), expected) << text;
    // A text that can't be read as a date comes back unchanged, and a time after the date is cut
    // off.
    EXPECT_EQ(CalendarFile::date("2024"), "2024");
    EXPECT_EQ(CalendarFile::date("20240301T0930"), "2024-03-01");
}

TEST(Calendar, WritesEventsWithUsableStarts) {
    // An empty Date lets the search go on to Begin. A Start that is filled but unreadable doesn't,
    // so the second row is skipped despite its good Begin. The third row shows that a date stored
    // as a number works too.
    const DataValue table = json(R"([
      {"Date":"","Begin":"2024-03-01","Title":"A, b;c","End":"2024-03-02","Location":"x\r\nATTENDEE:evil"},
      {"Start":"03/01/2024","Begin":"2024-03-01","Title":"skipped"},
      {"Start":20240301,"Summary":"number","URL":"http://u"}])");
    const std::string text = CalendarFile::text(table, "20240301T093000Z");
    std::string withoutUIDs;
    std::size_t uids = 0;
    // Takes the output apart line by line, keeping each CRLF so that the endings are compared as
    // well. This relies on every line, the last one too, ending in CRLF.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at) + 2;
        const std::string_view line(text.data() + at, end - at);
        if (line.starts_with("UID:")) {
            // Only the ending of a UID is checked. The lines are then left out, so everything else
            // can be compared as one fixed text.
            EXPECT_TRUE(line.ends_with("@calyxa\r\n")) << line;
            ++uids;
        } else {
            withoutUIDs += line;
        }
        at = end;
    }
    // One for each event written; the skipped row adds none.
    EXPECT_EQ(uids, 2u);
    EXPECT_EQ(withoutUIDs, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brindlewood//Calyxa//EN\r\n"
                           "BEGIN:VEVENT\r\nDTSTAMP:20240301T093000Z\r\nDTSTART;VALUE=DATE:20240301\r\n"
                           "DTEND;VALUE=DATE:20240302\r\nSUMMARY:A\\, b\\;c\r\nLOCATION:x\\nATTENDEE:evil\r\nEND:VEVENT\r\n"
                           "BEGIN:VEVENT\r\nDTSTAMP:20240301T093000Z\r\nDTSTART;VALUE=DATE:20240301\r\n"
                           "SUMMARY:number\r\nURL:http://u\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // A start that can't be read leaves no events, and that is a failure, not an empty calendar.
    EXPECT_EQ(failure([] { CalendarFile::text(json(R"([{"Start":"soon"}])"), "x"); }),
              "No rows have a start date to turn into events.");
}

} // namespace

} // namespace ContactsAndCalendarsTestsFile
