#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A small append-only log of what the application did, for support, and the report built from it.
// The log lives in the state folder as events.log, with one previous generation beside it. Callers
// pass short event texts, never file contents or secrets.
namespace Kilnhouse::KilnDiagnostics {

// The log is moved aside when it is larger than this before an append.
inline constexpr std::uintmax_t rotationLimit = 512000;

// Appends one line. Never fails towards the caller: a failure goes to the system log and the event
// is dropped. Safe from any thread and from several processes at once; lines never interleave.
void record(std::string_view text);

// Version, system, outside engines, location and the last 60 events, ending with a line feed.
std::string report();

namespace testing {
// Receives the system-log messages instead of syslog while set; an empty function restores syslog.
void setFailureSink(std::function<void(const std::string&)> sink);
} // namespace testing

} // namespace Kilnhouse::KilnDiagnostics
