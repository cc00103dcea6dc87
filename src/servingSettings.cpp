#include "servingSettings.hpp"

#include <charconv>
#include <cstdlib>

#include "base/printable.hpp"
#include "http/listen_address.hpp"
#include "http/tls_context.hpp"
#include "init.hpp"
#include "log/log.hpp"
#include "webconfig/webconfig.hpp"

http::ServerOptions servingOptions() {
    http::ServerOptions options;
    const std::string listen = checkEnv("LISTEN_ADDRESS", ":9393");
    auto address = http::parseListenAddress(listen);
    if (!address) {
        console::fatal("LISTEN_ADDRESS '", base::escapeControls(listen),
                       "' is not an address: ", address.error());
    }
    options.host = address.value().host;
    options.port = address.value().port;

    const char* webConfig = std::getenv("WEB_CONFIG_FILE");
    if (webConfig == nullptr || *webConfig == '\0') return options;
    auto security = webconfig::load(webConfig);
    if (!security) console::fatal("WEB_CONFIG_FILE: ", security.error());
    // The certificate and key are loaded once here, so that a bad pair stops the start
    // with the file named rather than failing every connection.
    if (const auto& tls = security.value().tls) {
        if (auto loaded = http::makeTlsContext(*tls); !loaded) {
            console::fatal("WEB_CONFIG_FILE: web configuration ", webConfig, ": ", loaded.error());
        }
    }
    options.security = std::move(security).value();
    return options;
}

unsigned maxConcurrentScrapes() {
    constexpr unsigned kMost = 1000000;
    const std::string text = checkEnv("MAX_CONCURRENT_SCRAPES", "16");
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > kMost) {
        console::fatal("MAX_CONCURRENT_SCRAPES '", base::escapeControls(text),
                       "' is not a positive integer of at most ", kMost, ".");
    }
    return value;
}

std::string listenDescription(const http::ServerOptions& options) {
    if (options.host.empty()) return "port " + std::to_string(options.port);
    return http::describe(http::ListenAddress{options.host, options.port});
}
