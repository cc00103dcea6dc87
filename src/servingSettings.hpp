// Where and how the endpoint is served: LISTEN_ADDRESS (default ":9393") and the optional
// web configuration file named by WEB_CONFIG_FILE (TLS, response header fields, basic
// authentication). Read once at start, after init.
#pragma once

#include "http/server.hpp"

// The server options the two settings give. A value that cannot be used writes a fatal
// record naming the setting (and the file) and ends the process with the configuration-error
// status, also at log level disable: serving in the open what was meant to be protected is no
// fallback.
http::ServerOptions servingOptions();

// The address part of the start record: "port 9393" for every local address, else the
// address itself, such as "127.0.0.1:9500".
std::string listenDescription(const http::ServerOptions& options);
