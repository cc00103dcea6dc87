// The exit statuses of the exporter, chosen so that a service manager can tell a failure that
// another start may get past from one that only a change of configuration can fix.
#pragma once

namespace exitStatus {

// Another start may succeed: Panorama unreachable or answering oddly, the port in use, a
// required setting missing. Also what a fatal record ends with when nothing else is said.
inline constexpr int kMayPass = 1;

// The command line is wrong (an unknown argument).
inline constexpr int kUsage = 2;

// No start can succeed until the operator changes something: a setting or file that the
// exporter refused, or credentials that Panorama refused. Starting again would only send the
// same refused password to Panorama, which may lock the account. The number is the one
// sysexits.h gives a configuration error (EX_CONFIG).
inline constexpr int kConfiguration = 78;

}  // namespace exitStatus
