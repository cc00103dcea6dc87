#include "servingSettings.hpp"

#include <cstdlib>

#include "http/listen_address.hpp"
#include "http/tls_context.hpp"
#include "init.hpp"
#include "log/log.hpp"
#include "webconfig/webconfig.hpp"

namespace {

[[noreturn]] void refuse(const std::string& message) {
    console::fatal(message);
    std::exit(1);
}

}  // namespace

http::ServerOptions servingOptions() {
    http::ServerOptions options;
    const std::string listen = checkEnv("LISTEN_ADDRESS", ":9393");
    auto address = http::parseListenAddress(listen);
    if (!address)
        refuse("LISTEN_ADDRESS '" + listen + "' is not an address: " + address.error().text);
    options.host = address.value().host;
    options.port = address.value().port;

    const char* webConfig = std::getenv("WEB_CONFIG_FILE");
    if (webConfig == nullptr || *webConfig == '\0') return options;
    auto security = webconfig::load(webConfig);
    if (!security) refuse("WEB_CONFIG_FILE: " + security.error().text);
    // The certificate and key are loaded once here, so that a bad pair stops the start
    // with the file named rather than failing every connection.
    if (const auto& tls = security.value().tls) {
        if (auto loaded = http::makeTlsContext(*tls); !loaded) {
            refuse(std::string("WEB_CONFIG_FILE: web configuration ") + webConfig + ": " +
                   loaded.error().text);
        }
    }
    options.security = std::move(security).value();
    return options;
}

std::string listenDescription(const http::ServerOptions& options) {
    if (options.host.empty()) return "port " + std::to_string(options.port);
    return http::describe(http::ListenAddress{options.host, options.port});
}
