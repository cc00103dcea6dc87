#include "service/init.hpp"

#include <cstdlib>

#include "dotenv/dotenv.hpp"
#include "log/log.hpp"

base::Result<void> loadEnvFile() {
    return dotenv::load(".env");
}

std::string checkEnv(const std::string& keyName, const std::string& defaultValue) {
    const char* value = std::getenv(keyName.c_str());
    if (value != nullptr && *value != '\0') return value;
    if (!defaultValue.empty()) return defaultValue;
    // At level disable a missing setting ends nothing: it stays empty and the start goes on.
    if (console::level() == console::Level::Disable) return "";
    console::fatalf("La variable d'environnement '%v' n'est pas correctement définie.", keyName);
}

Settings init() {
    if (auto loaded = loadEnvFile(); !loaded) console::info(loaded.error());
    return readSettings();
}
