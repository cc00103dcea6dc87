// First start-up phase: settings from the environment (and .env) and the log level.
#pragma once

#include <string>

#include "base/result.hpp"
#include "service/settings.hpp"

// Loads .env from the working directory into the process environment.
base::Result<void> loadEnvFile();

// The value of the environment variable keyName, else defaultValue. An empty
// defaultValue makes the variable required: a fatal record names it when it is missing and
// ends the process, except at level disable, where the empty text is returned.
std::string checkEnv(const std::string& keyName, const std::string& defaultValue);

// Runs once at process start: loads .env, then reads and applies every setting
// (settings.hpp), the log level first.
Settings init();
