// First start-up phase: settings from the environment (and .env), the log level,
// and the API key.
#pragma once

#include <string>

#include "base/result.hpp"
#include "optionalMetrics.hpp"

// Loads .env from the working directory into the process environment.
base::Result<void> loadEnvFile();

// The value of the environment variable keyName, else defaultValue. An empty
// defaultValue makes the variable required: a fatal record names it when it is missing.
std::string checkEnv(const std::string& keyName, const std::string& defaultValue);

// Runs once at process start: .env, log level, Panorama settings, key generation.
void init();

// The optional device families that OPTIONAL_METRICS switches on (none when it is unset or
// empty). An unknown group name ends the process with a fatal record.
OptionalMetrics readOptionalMetrics();
