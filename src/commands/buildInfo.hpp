// The exporter's own version and the source revision it was built from: printed by --version
// and exported as panos_exporter_build_info, so that a dashboard can tell which build serves.
#pragma once

#include <memory>
#include <string>

#include "metrics/model.hpp"

// The release version, such as "1.0.0".
std::string exporterVersion();

// The source revision (an abbreviated commit hash), or "unknown" for a build from a tree
// without history.
std::string exporterRevision();

// Emits panos_exporter_build_info: value 1, labelled with the version and the revision.
std::shared_ptr<metrics::Collector> newBuildInfoCollector();
