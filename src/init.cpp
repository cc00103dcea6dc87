#include "init.hpp"

#include <cstdlib>

#include "dotenv/dotenv.hpp"
#include "log/log.hpp"
#include "metrics/validation.hpp"
#include "panoramaHost.hpp"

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

void init() {
    if (auto loaded = loadEnvFile(); !loaded) console::info(loaded.error());

    console::setLevel(console::levelFromName(checkEnv("LOG_LEVEL", "debug")));
    console::debug("Server starting, please wait a second...");
}

PanoramaSettings readPanoramaSettings() {
    PanoramaSettings settings;
    settings.host = checkEnv("PANORAMA_HOST", "");
    // The host labels every device sample, and a label value must be UTF-8: refuse it now
    // rather than fail every scrape.
    if (!metrics::isValidUtf8(settings.host)) {
        console::fatal("PANORAMA_HOST is not valid UTF-8, so it cannot label the device metrics.");
    } else if (auto checked = checkPanoramaHost(settings.host);
               !settings.host.empty() && !checked) {
        console::fatal(checked.error());
    }
    settings.user = checkEnv("PANORAMA_USERNAME", "");
    settings.password = checkEnv("PANORAMA_PASSWORD", "");
    return settings;
}

OptionalMetrics readOptionalMetrics() {
    const char* list = std::getenv("OPTIONAL_METRICS");
    auto groups = parseOptionalMetrics(list != nullptr ? list : "");
    if (!groups) console::fatal("OPTIONAL_METRICS: ", groups.error().text);
    return groups.value();
}
