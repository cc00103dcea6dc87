// --check: what an operator asks before a first start. The start-up has read every setting
// and obtained a key as it would for serving (a failure there has already ended the process
// with the status a start would end with); the check then gathers once, as one scrape would,
// and prints a short summary instead of serving.
#pragma once

#include <ostream>
#include <string>

#include "http/server.hpp"
#include "metrics/registry.hpp"

// A certificate that expires within this many days is worth a warning.
inline constexpr int kCertificateWarningDays = 30;

// Gathers `registry` once and writes the summary for the Panorama at `panoHost` to `out`.
// Returns the exit status: 0 when both queries succeeded and the scrape would be served,
// else 1 (another attempt may pass). Never prints a secret.
int runCheck(metrics::Registry& registry, const std::string& panoHost,
             const http::ServerOptions& options, std::ostream& out);
