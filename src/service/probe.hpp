// The /probe endpoint: /probe?target=NAME answers with the devices and query metrics of the
// Panorama that the targets file names NAME. Only names of the file are honoured: a probe
// can never make the exporter send a Panorama's credentials to a host of the caller's
// choosing, so anything else (a host name or address, an unknown name, no target or more
// than one) is answered 400 without contacting anything.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/handler.hpp"
#include "service/probeTargets.hpp"

// The one `target` value of a request target's query, or why there is none.
base::Result<std::string> probeTargetName(std::string_view requestTarget);

http::Handler newProbeHandler(std::shared_ptr<const ProbeTargets> targets);
