#include "init.hpp"

#include <cstdlib>

#include "dotenv/dotenv.hpp"
#include "log/log.hpp"
#include "metrics/validation.hpp"
#include "panoBaseRequest.hpp"
#include "panoGetTokenKey.hpp"

base::Result<void> loadEnvFile() {
    return dotenv::load(".env");
}

std::string checkEnv(const std::string& keyName, const std::string& defaultValue) {
    const char* value = std::getenv(keyName.c_str());
    if (value != nullptr && *value != '\0') return value;
    if (!defaultValue.empty()) return defaultValue;
    console::fatalf("La variable d'environnement '%v' n'est pas correctement définie.", keyName);
    return "";
}

void init() {
    if (auto loaded = loadEnvFile(); !loaded) console::info(loaded.error());

    console::setLevel(console::levelFromName(checkEnv("LOG_LEVEL", "debug")));
    console::debug("Server starting, please wait a second...");

    panoHost = checkEnv("PANORAMA_HOST", "");
    // The host labels every device sample, and a label value must be UTF-8: refuse it now
    // rather than fail every scrape.
    if (!metrics::isValidUtf8(panoHost)) {
        console::fatal("PANORAMA_HOST is not valid UTF-8, so it cannot label the device metrics.");
    }
    // The credentials live only here: they go to key generation and are not kept.
    const std::string panoUsername = checkEnv("PANORAMA_USERNAME", "");
    const std::string panoPassword = checkEnv("PANORAMA_PASSWORD", "");

    panoTokenKey = GetTokenKey(panoHost, panoUsername, panoPassword);
}

OptionalMetrics readOptionalMetrics() {
    const char* list = std::getenv("OPTIONAL_METRICS");
    auto groups = parseOptionalMetrics(list != nullptr ? list : "");
    if (!groups) {
        console::fatal("OPTIONAL_METRICS: ", groups.error().text);
        return {};
    }
    return groups.value();
}
