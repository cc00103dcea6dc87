// First start-up phase: settings from the environment (and .env) and the log level.
#pragma once

#include "base/result.hpp"
#include "service/settings.hpp"

// Loads .env from the working directory into the process environment.
base::Result<void> loadEnvFile();

// Runs once at process start: loads .env, then reads and applies every setting
// (settings.hpp), the log level first.
Settings init();
