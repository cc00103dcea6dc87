// Where and how the endpoint is served: LISTEN_ADDRESS, MAX_CONNECTIONS, the optional web
// configuration file named by WEB_CONFIG_FILE (TLS, response header fields, basic
// authentication) and MAX_CONCURRENT_SCRAPES. Their rows in the settings table (settings.hpp) apply
// them through these checks.
#pragma once

#include <string>

#include "base/result.hpp"
#include "http/server.hpp"

// Each check stores a usable value in `options`, or gives the error that names the setting
// (and the file): the start-up ends on it with the configuration-error status, also at log
// level disable, since serving in the open what was meant to be protected is no fallback.

// LISTEN_ADDRESS: host:port, [IPv6]:port or :port.
base::Result<void> applyListenAddress(const std::string& listen, http::ServerOptions& options);

// MAX_CONNECTIONS: the connections open at once, a whole number from 1 up.
base::Result<void> applyMaxConnections(const std::string& text, http::ServerOptions& options);

// WEB_CONFIG_FILE: the file's security settings, loaded and checked whole, its certificate and
// key among them; nothing when `path` is empty.
base::Result<void> applyWebConfigFile(const std::string& path, http::ServerOptions& options);

// The security settings of the web configuration at `path`, checked as at start (its
// certificate and key loaded once), or the problem, naming the file.
base::Result<http::EndpointSecurity> loadWebConfig(const std::string& path);

// MAX_CONCURRENT_SCRAPES, the most scrapes served at once: a positive decimal integer of at
// most 1000000.
base::Result<unsigned> parseMaxConcurrentScrapes(const std::string& text);

// The address part of the start record: "port 9393" for every local address, else the
// address itself, such as "127.0.0.1:9500".
std::string listenDescription(const http::ServerOptions& options);
