// Where and how the endpoint is served: LISTEN_ADDRESS, MAX_CONNECTIONS, the optional web
// configuration file named by WEB_CONFIG_FILE (TLS, response header fields, basic
// authentication), MAX_CONCURRENT_SCRAPES and the optional targets file of /probe named by
// TARGETS_FILE. Their rows in the settings table (settings.hpp) apply them through these
// checks.
#pragma once

#include <string>

#include "base/result.hpp"
#include "http/server.hpp"

// Each check stores a usable value in `options`. A value that cannot be used writes a fatal
// record naming the setting (and the file) and ends the process with the configuration-error
// status, also at log level disable: serving in the open what was meant to be protected is no
// fallback.

// LISTEN_ADDRESS: host:port, [IPv6]:port or :port.
void applyListenAddress(const std::string& listen, http::ServerOptions& options);

// MAX_CONNECTIONS: the connections open at once, a whole number from 1 up.
void applyMaxConnections(const std::string& text, http::ServerOptions& options);

// WEB_CONFIG_FILE: the file's security settings, loaded and checked whole, its certificate and
// key among them; nothing when `path` is empty.
void applyWebConfigFile(const std::string& path, http::ServerOptions& options);

// The security settings of the web configuration at `path`, checked as at start (its
// certificate and key loaded once), or the problem, naming the file.
base::Result<http::EndpointSecurity> loadWebConfig(const std::string& path);

// TARGETS_FILE: the path of the targets file of /probe, empty when unset. The targets file and
// PANORAMA_HOST are two ways to name what to serve: when both are set, a fatal record says to
// choose one.
std::string applyTargetsFile(const std::string& path);

// MAX_CONCURRENT_SCRAPES, the most scrapes served at once: a positive decimal integer of at
// most 1000000.
unsigned parseMaxConcurrentScrapes(const std::string& text);

// The address part of the start record: "port 9393" for every local address, else the
// address itself, such as "127.0.0.1:9500".
std::string listenDescription(const http::ServerOptions& options);
