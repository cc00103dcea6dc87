#include "servingSettings.hpp"

#include <charconv>
#include <system_error>

#include "base/printable.hpp"
#include "http/listen_address.hpp"
#include "http/tls_context.hpp"
#include "log/log.hpp"
#include "webconfig/webconfig.hpp"

void applyListenAddress(const std::string& listen, http::ServerOptions& options) {
    auto address = http::parseListenAddress(listen);
    if (!address) {
        console::fatal("LISTEN_ADDRESS '", base::escapeControls(listen),
                       "' is not an address: ", address.error());
    }
    options.host = address.value().host;
    options.port = address.value().port;
}

void applyWebConfigFile(const std::string& path, http::ServerOptions& options) {
    if (path.empty()) return;
    auto security = webconfig::load(path);
    if (!security) console::fatal("WEB_CONFIG_FILE: ", security.error());
    // The certificate and key are loaded once here, so that a bad pair stops the start
    // with the file named rather than failing every connection.
    if (const auto& tls = security.value().tls) {
        if (auto loaded = http::makeTlsContext(*tls); !loaded) {
            console::fatal("WEB_CONFIG_FILE: web configuration ", path, ": ", loaded.error());
        }
    }
    options.security = std::move(security).value();
}

unsigned parseMaxConcurrentScrapes(const std::string& text) {
    constexpr unsigned kMost = 1000000;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > kMost) {
        console::fatal("MAX_CONCURRENT_SCRAPES '", base::escapeControls(text),
                       "' is not a positive integer of at most ", kMost, ".");
    }
    return value;
}

void applyMaxConnections(const std::string& text, http::ServerOptions& options) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        console::fatal("MAX_CONNECTIONS '", base::escapeControls(text),
                       "' is not a whole number of connections from 1 up");
    }
    options.maxConnections = value;
}

std::string listenDescription(const http::ServerOptions& options) {
    if (options.host.empty()) return "port " + std::to_string(options.port);
    return http::describe(http::ListenAddress{options.host, options.port});
}
