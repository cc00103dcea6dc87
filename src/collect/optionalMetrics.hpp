// Device families that cost more series than the default set, switched on by name.
#pragma once

#include <string_view>

#include "base/result.hpp"

// The optional groups of device families; all off by default.
struct OptionalMetrics {
    // panos_device_content_version: five series per device.
    bool contentVersions = false;

    bool operator==(const OptionalMetrics&) const = default;
};

// Reads a comma-separated list of group names ("content_versions"); blanks around a name
// and empty elements are ignored. An unknown name is an error that names it.
base::Result<OptionalMetrics> parseOptionalMetrics(std::string_view list);
