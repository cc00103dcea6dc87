// Where and how the endpoint is served: LISTEN_ADDRESS (default ":9393"), the optional
// web configuration file named by WEB_CONFIG_FILE (TLS, response header fields, basic
// authentication), and the optional targets file of /probe named by TARGETS_FILE. Read
// once at start, after init.
#pragma once

#include "http/server.hpp"

// The server options the two settings give. A value that cannot be used writes a fatal
// record naming the setting (and the file) and ends the process with exit status 1, also
// at log level disable: serving in the open what was meant to be protected is no fallback.
http::ServerOptions servingOptions();

// The path of the targets file, empty when TARGETS_FILE is unset or empty. The targets
// file and PANORAMA_HOST are two ways to name what to serve: when both are set, a fatal
// record says to choose one and the process ends with exit status 1.
std::string targetsFileSetting();

// The address part of the start record: "port 9393" for every local address, else the
// address itself, such as "127.0.0.1:9500".
std::string listenDescription(const http::ServerOptions& options);
