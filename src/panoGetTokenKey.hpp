// Key generation: exchanges the Panorama user name and password for an API key.
#pragma once

#include <string>

// Asks Panorama for an API key, once at start-up. Ends the process on a failed request;
// see the implementation for the behaviour at log level disable.
std::string GetTokenKey(const std::string& host, const std::string& user,
                        const std::string& password);
