// Where and how the endpoint is served: LISTEN_ADDRESS (default ":9393"), the optional
// web configuration file named by WEB_CONFIG_FILE (TLS, response header fields, basic
// authentication) and MAX_CONCURRENT_SCRAPES (default 16). Read once at start, after init.
#pragma once

#include "http/server.hpp"

// The server options the two settings give. A value that cannot be used writes a fatal
// record naming the setting (and the file) and ends the process with exit status 1, also
// at log level disable: serving in the open what was meant to be protected is no fallback.
http::ServerOptions servingOptions();

// The most scrapes served at once, from MAX_CONCURRENT_SCRAPES: a positive decimal integer
// of at most 1000000. Any other value writes a fatal record and ends the process with exit
// status 1, also at log level disable.
unsigned maxConcurrentScrapes();

// The address part of the start record: "port 9393" for every local address, else the
// address itself, such as "127.0.0.1:9500".
std::string listenDescription(const http::ServerOptions& options);
