// The HTTP server's own diagnostics: one line on standard error per event, led by the
// local date and time ("YYYY/MM/DD HH:MM:SS") and a blank. Kept apart from the console
// logger on purpose: these lines are about the server, not the service.
#pragma once

#include <string_view>

namespace http {

void writeDiagnostic(std::string_view message);

}  // namespace http
