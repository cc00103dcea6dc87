// The configured Panorama host: which forms are accepted, and how one stands in a request URL.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

// Accepts "host", "host:port", "[IPv6]", "[IPv6]:port" and a bare IPv6 address; the error
// says what is wrong with anything else (a scheme, a path, a query, blanks, a bad port) and
// shows the expected forms.
base::Result<void> checkPanoramaHost(std::string_view host);

// The host as it is written in a request URL: a bare IPv6 address in brackets, any other
// form unchanged.
std::string urlHost(std::string_view host);
