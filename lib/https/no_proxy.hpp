// The list of hosts that the client reaches without its proxy.
#pragma once

#include <string>
#include <string_view>

namespace https {

// The configured NO_PROXY list extended so that the local host and loopback addresses are
// always reached directly. A "*" entry anywhere means every host, which libcurl understands
// only when it is the whole list, so it is then returned alone.
std::string noProxyWithLoopback(std::string_view configured);

}  // namespace https
