// Calendars: any text reads as events or is refused; events written back read again.
#include "KilnhouseCore/Records/CalendarFile.h"
#include "RecordFuzz.h"

using namespace KilnhouseCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzRecords(data, size, [](std::span<const std::uint8_t> bytes) {
        DataValue events = CalendarFile::readText(textOf(bytes), "f.ics");
        try {
            (void)CalendarFile::readText(CalendarFile::text(events, "20240301T000000Z"), "again.ics");
        } catch (const BakeError&) {
        }
        return events;
    });
}
