#include "service/init.hpp"

#include "dotenv/dotenv.hpp"
#include "log/log.hpp"

base::Result<void> loadEnvFile() {
    return dotenv::load(".env");
}

Settings init() {
    if (auto loaded = loadEnvFile(); !loaded) console::info(loaded.error());
    return readSettings();
}
