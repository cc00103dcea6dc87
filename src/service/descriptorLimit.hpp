// The process's limit on open file descriptors (RLIMIT_NOFILE). Every connection to the
// endpoint holds a descriptor, so a limit below MAX_CONNECTIONS makes accepting stall once it
// is reached rather than the connection bound answer.
#pragma once

#include <cstddef>

// Descriptors the process holds besides the endpoint's connections: the listener, the
// connections to each Panorama (the one in use and the idle ones kept for reuse), the event
// descriptors of the HTTPS clients' workers and of the event loop, the files read at start
// and the three standard streams. A few Panoramas need a few dozen; 64 leaves room for more.
inline constexpr std::size_t kDescriptorMargin = 64;

// Raises the soft limit to the hard limit, as Go's runtime does at every start since Go 1.19:
// the usual soft limit of 1024 only protects programs that still use select(), which nothing
// here does. Then writes a warn record when `maxConnections` plus kDescriptorMargin exceeds
// the limit in force.
void raiseDescriptorLimit(std::size_t maxConnections);
