// The pieces every line is made of: the time that leads it (local for the console, UTC for
// the structured formats), and the write that puts it out whole.
#pragma once

#include <string>
#include <string_view>

namespace console {

enum class TimeResolution { Minute, Second };

// The local date and time in the time zone named by TZ: "YYYY/MM/DD HH:MM", or with
// Second "YYYY/MM/DD HH:MM:SS".
std::string localTime(TimeResolution resolution);

// The time now in UTC as RFC 3339 with milliseconds: "2026-12-18T04:08:12.345Z".
std::string utcTimestamp();

// Writes `line` (its line feed included) to `fd`, going on after partial writes and
// interrupted calls. Lines written by several threads, to one descriptor or several, never
// interleave. Any other failure loses the line: there is nowhere left to report it.
void writeLine(int fd, std::string_view line);

}  // namespace console
