#include "service/servingSettings.hpp"

#include <charconv>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "base/printable.hpp"
#include "http/listen_address.hpp"
#include "http/tls_context.hpp"
#include "log/log.hpp"
#include "webconfig/webconfig.hpp"

base::Result<void> applyListenAddress(const std::string& listen, http::ServerOptions& options) {
    auto address = http::parseListenAddress(listen);
    if (!address) {
        return base::Error{console::message("LISTEN_ADDRESS '", base::escapeControls(listen),
                                            "' is not an address: ", address.error())};
    }
    options.host = address.value().host;
    options.port = address.value().port;
    return {};
}

namespace {

// Users whose hashes cost differently to check are told apart by the time a wrong password
// takes: an unknown name costs as much as the costliest hash, a known one with a cheaper hash
// less. Said at every load, start and reload, until the hashes are made alike.
void warnOfUnequalCosts(const std::string& path, const std::map<std::string, std::string>& users) {
    // A bcrypt hash writes its cost as two digits after the "$2b$" prefix.
    std::map<std::string, std::string> costs;  // cost to the names that have it
    for (const auto& [name, hash] : users) {
        std::string& names = costs[hash.substr(4, 2)];
        names += (names.empty() ? "" : ", ") + base::escapeControls(name);
    }
    if (costs.size() < 2) return;
    std::string listed;
    for (const auto& [cost, names] : costs) {
        listed += (listed.empty() ? "" : "; ") + std::string("cost ") + cost + ": " + names;
    }
    console::warn("WEB_CONFIG_FILE ", path, ": the basic_auth_users hashes have different bcrypt ",
                  "costs (", listed, "), so the time a refused login takes tells which user ",
                  "names exist. Hash every password with the same cost (--hash-password uses ",
                  "10).");
}

}  // namespace

base::Result<http::EndpointSecurity> loadWebConfig(const std::string& path) {
    auto security = webconfig::load(path);
    if (!security) return security.error();
    warnOfUnequalCosts(path, security.value().users);
    // The certificate and key are loaded once here, so that a bad pair is refused with the
    // file named rather than failing every connection.
    if (const auto& tls = security.value().tls) {
        if (auto loaded = http::makeTlsContext(*tls); !loaded) {
            return base::Error{"web configuration " + path + ": " + loaded.error().text};
        }
    }
    return security;
}

base::Result<void> applyWebConfigFile(const std::string& path, http::ServerOptions& options) {
    if (path.empty()) return {};
    auto security = loadWebConfig(path);
    if (!security) return base::Error{"WEB_CONFIG_FILE: " + security.error().text};
    options.security = std::move(security).value();
    return {};
}

base::Result<unsigned> parseMaxConcurrentScrapes(const std::string& text) {
    constexpr unsigned kMost = 1000000;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > kMost) {
        return base::Error{console::message("MAX_CONCURRENT_SCRAPES '", base::escapeControls(text),
                                            "' is not a positive integer of at most ", kMost, ".")};
    }
    return value;
}

base::Result<void> applyMaxConnections(const std::string& text, http::ServerOptions& options) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return base::Error{"MAX_CONNECTIONS '" + base::escapeControls(text) +
                           "' is not a whole number of connections from 1 up"};
    }
    options.maxConnections = value;
    return {};
}

std::string listenDescription(const http::ServerOptions& options) {
    if (options.host.empty()) return "port " + std::to_string(options.port);
    return http::describe(http::ListenAddress{options.host, options.port});
}
