// Figures that Panorama's inventory writes as text for people: a device's uptime and the
// release numbers of its content packages. Pure functions; a text of any other form gives
// no figure rather than a guess.
#pragma once

#include <optional>
#include <string_view>

// Seconds of an uptime written as "H:MM:SS", optionally preceded by "N day, " or
// "N days, " (e.g. "3 days, 4:05:06" gives 273906). Minutes and seconds are two digits
// below 60, hours one or two digits, days up to nine digits; nothing else may surround it.
std::optional<double> parseUptimeSeconds(std::string_view text);

// The leading release number of a content version written as digits, "-" or ".", digits
// (e.g. 8700 for "8700-8000", 20240124 for "20240124.20242"). The leading number has at most
// fifteen digits, so that it stays exact as a double.
std::optional<double> parseContentRelease(std::string_view text);
