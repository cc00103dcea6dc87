/*
 * Turns the serving settings' text into server options or checked values. Each apply or parse
 * function that meets an unusable value writes a fatal record with the configuration status
 * instead of returning. loadWebConfig instead hands its error back, and applyWebConfigFile makes
 * that error fatal at start. applyTargetsFile also checks that PANORAMA_HOST is not set alongside
 * a targets file.
 */
#include "servingSettings.hpp"

#include <charconv>
#include <system_error>

#include "base/printable.hpp"
#include "exitStatus.hpp"
#include "http/listen_address.hpp"
#include "http/tls_context.hpp"
#include "log/log.hpp"
#include "webconfig/webconfig.hpp"

void applyListenAddress(const std::string& listen, http::ServerOptions& options) {
    auto address = http::parseListenAddress(listen);
    if (!address) {
        console::fatalWithStatus(exitStatus::kConfiguration, "LISTEN_ADDRESS '",
                                 base::escapeControls(listen),
                                 "' is not an address: ", address.error());
    }
    // Reached only with a parsed address, because the fatal record above ends the process.
    options.host = address.value().host;
    options.port = address.value().port;
}

base::Result<http::EndpointSecurity> loadWebConfig(const std::string& path) {
    auto security = webconfig::load(path);
    // An error from webconfig::load is passed on unchanged.
    if (!security) return security.error();
    // The certificate and key are loaded once here, so that a bad pair is refused with the
    // file named rather than failing every connection.
    if (const auto& tls = security.value().tls) {
        // The TLS context made here serves only as the check and is discarded.
        if (auto loaded = http::makeTlsContext(*tls); !loaded) {
            return base::Error{"web configuration " + path + ": " + loaded.error().text};
        }
    }
    return security;
}

void applyWebConfigFile(const std::string& path, http::ServerOptions& options) {
    // An empty path leaves options.security as it was.
    if (path.empty()) return;
    auto security = loadWebConfig(path);
    if (!security) {
        console::fatalWithStatus(exitStatus::kConfiguration, "WEB_CONFIG_FILE: ", security.error());
    }
    options.security = std::move(security).value();
}

unsigned parseMaxConcurrentScrapes(const std::string& text) {
    constexpr unsigned kMost = 1000000;
    unsigned value = 0;
    // For an unsigned target, from_chars accepts no sign or leading space, and it reports a value
    // too large for unsigned as an error; end must reach the text's end, so "12x" fails.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "0", "1000001" and an empty text fail; "1000000" passes.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > kMost) {
        console::fatalWithStatus(exitStatus::kConfiguration, "MAX_CONCURRENT_SCRAPES '",
                                 base::escapeControls(text),
                                 "' is not a positive integer of at most ", kMost, ".");
    }
    return value;
}

void applyMaxConnections(const std::string& text, http::ServerOptions& options) {
    std::size_t value = 0;
    // Unlike the scrape limit, there is no upper bound beyond what size_t can hold.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        console::fatalWithStatus(exitStatus::kConfiguration, "MAX_CONNECTIONS '",
                                 base::escapeControls(text),
                                 "' is not a whole number of connections from 1 up");
    }
    options.maxConnections = value;
}

std::string applyTargetsFile(const std::string& path) {
    if (path.empty()) return path;
    // PANORAMA_HOST is read from the environment directly, since the targets file is applied
    // before that row is read; an empty PANORAMA_HOST counts as unset.
    if (const char* host = std::getenv("PANORAMA_HOST"); host != nullptr && *host != '\0') {
        console::fatalWithStatus(
            exitStatus::kConfiguration,
            "PANORAMA_HOST and TARGETS_FILE are both set: choose one, PANORAMA_HOST for a "
            "single Panorama on /metrics or TARGETS_FILE for several on /probe.");
    }
    return path;
}

std::string listenDescription(const http::ServerOptions& options) {
    // An empty host is the ":port" form, meaning every local address: port 9393 gives "port 9393".
    if (options.host.empty()) return "port " + std::to_string(options.port);
    return http::describe(http::ListenAddress{options.host, options.port});
}
