// --check: what an operator asks before a first start. The start-up has read every setting
// and obtained a key as it would for serving (a failure there has already ended the process
// with the status a start would end with); the check then gathers once, as one scrape would,
// and prints a short summary instead of serving. With a targets file, the start has read and
// checked the file; the check then asks each target as its first probe would.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "collect/optionalMetrics.hpp"
#include "http/server.hpp"
#include "https/client.hpp"
#include "metrics/registry.hpp"
#include "targets/targets.hpp"

// A certificate that expires within this many days is worth a warning.
inline constexpr int kCertificateWarningDays = 30;

// Gathers `registry` once and writes the summary for the Panorama at `panoHost` to `out`, with
// a warning when the endpoint's certificate or Panorama's (read with `client`) expires
// within kCertificateWarningDays. Returns the exit status: 0 when both queries succeeded and
// the scrape would be served, else 1 (another attempt may pass). Never prints a secret.
int runCheck(metrics::Registry& registry, const std::string& panoHost,
             const http::ServerOptions& options, const https::ClientOptions& client,
             std::ostream& out);

// Targets asked at the same time: enough that a few slow Panoramas do not hold up the rest,
// few enough that a long file does not become a burst of logins.
inline constexpr std::size_t kTargetsCheckedAtOnce = 4;

// Asks every target of `list` (or, with `only`, the one of that name) for a key and both
// queries, kTargetsCheckedAtOnce at a time, each with its own HTTPS client and the optional
// metric groups a probe of it has (`optional` unless the target names its own), and writes one
// line per target to `out`, in the file's order: its name, host, devices and series, or why it
// failed (never a password); then a warning for each Panorama whose certificate expires within
// kCertificateWarningDays. Returns 0 when every target asked passed; else 78 when any Panorama
// refused the credentials (asking again cannot pass), else 1. An `only` that names no target
// is reported on `errors` with status 2.
int runTargetsCheck(const std::vector<targets::Target>& list,
                    const std::optional<std::string>& only, const https::ClientOptions& client,
                    const OptionalMetrics& optional, const std::string& targetsFile,
                    std::ostream& out, std::ostream& errors);
