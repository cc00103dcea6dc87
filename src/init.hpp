// First start-up phase: settings from the environment (and .env) and the log level.
#pragma once

#include <string>

#include "base/result.hpp"
#include "optionalMetrics.hpp"

// Loads .env from the working directory into the process environment.
base::Result<void> loadEnvFile();

// The value of the environment variable keyName, else defaultValue. An empty
// defaultValue makes the variable required: a fatal record names it when it is missing and
// ends the process, except at level disable, where the empty text is returned.
std::string checkEnv(const std::string& keyName, const std::string& defaultValue);

// Where Panorama is and how to log in.
struct PanoramaSettings {
    std::string host;
    std::string user;
    std::string password;
};

// Runs once at process start: .env and the log level.
void init();

// The settings of the one Panorama to serve on /metrics.
PanoramaSettings readPanoramaSettings();

// The optional device families that OPTIONAL_METRICS switches on (none when it is unset or
// empty). An unknown group name ends the process with a fatal record.
OptionalMetrics readOptionalMetrics();
