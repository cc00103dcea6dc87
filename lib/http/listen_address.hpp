// Where the server listens, in the forms "host:port", "[IPv6]:port" and ":port".
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace http {

struct ListenAddress {
    std::string host;  // empty: every local address; else a host name or IP address
    unsigned short port = 9393;
};

// The address `text` names. The port is decimal, 0 to 65535 (0: any free port); a
// bracketed host must be an IPv6 literal.
base::Result<ListenAddress> parseListenAddress(std::string_view text);

// The address as the server's messages show it: ":9393", "127.0.0.1:9500", "[::1]:9500".
std::string describe(const ListenAddress& address);

}  // namespace http
