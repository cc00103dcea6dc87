/*
 * Checks a configured Panorama host text against the accepted forms, and rewrites a bare IPv6
 * address for a URL. checkPanoramaHost rejects control characters first, then reports the first
 * problem flaw finds, in a fixed order. urlHost does not depend on the check and looks only at
 * brackets and colons.
 */
#include "panorama/panoramaHost.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace {

// inet_pton needs a NUL-terminated string, hence the copy out of the view; a result of 1 means the
// text parsed as IPv6.
bool isIpv6Address(std::string_view text) {
    const std::string address(text);
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Accepts only a whole text that is a decimal number from 1 to 65535: "443" passes, while "0",
// "65536", "44a" and an empty text fail.
bool isPort(std::string_view text) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && port >= 1 &&
           port <= 65535;
}

// What keeps `host` from being one of the accepted forms, or nothing.
std::string_view flaw(std::string_view host) {
    if (host.find("://") != std::string_view::npos) return "has a scheme";
    if (host.find_first_of(" \t") != std::string_view::npos) return "holds blanks";
    if (host.find('/') != std::string_view::npos) return "has a path";
    if (host.find('?') != std::string_view::npos) return "has a query";
    if (host.find('#') != std::string_view::npos) return "has a fragment";
    if (host.find('@') != std::string_view::npos) return "has a user name";

    // For "[2001:db8::1]:443", close is 12, the inside "2001:db8::1" must parse as IPv6, and the
    // rest ":443" must be a colon followed by a valid port.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || !isIpv6Address(host.substr(1, close - 1))) {
            return "has brackets around something that is not an IPv6 address";
        }
        const std::string_view rest = host.substr(close + 1);
        if (rest.empty()) return {};
        return rest.starts_with(':') && isPort(rest.substr(1)) ? std::string_view{}
                                                               : "has a bad port";
    }
    // One colon means host:port; a second colon means the whole text must be a bare IPv6 address
    // such as "2001:db8::1".
    const std::size_t colon = host.find(':');
    if (colon == std::string_view::npos) return {};
    if (host.find(':', colon + 1) != std::string_view::npos) {
        return isIpv6Address(host) ? std::string_view{} : "is not a valid IPv6 address";
    }
    if (colon == 0) return "has no host name";
    return isPort(host.substr(colon + 1)) ? std::string_view{} : "has a bad port";
}

}  // namespace

base::Result<void> checkPanoramaHost(std::string_view host) {
    constexpr std::string_view kExpected =
        "; expected host, host:port or [IPv6]:port (for example panorama.example.com:443 or "
        "[2001:db8::1]:443).";
    // A control character is not quoted: it would break the log record apart.
    if (std::any_of(host.begin(), host.end(),
                    [](unsigned char c) { return c < ' ' || c == 0x7F; })) {
        return base::Error{"PANORAMA_HOST holds control characters" + std::string(kExpected)};
    }
    const std::string_view problem = flaw(host);
    if (problem.empty()) return {};
    return base::Error{"PANORAMA_HOST \"" + std::string(host) + "\" " + std::string(problem) +
                       std::string(kExpected)};
}

// "2001:db8::1" becomes "[2001:db8::1]"; "host:443", with one colon, and any text that starts with
// a bracket stay as they are.
std::string urlHost(std::string_view host) {
    if (!host.starts_with('[') && std::count(host.begin(), host.end(), ':') > 1) {
        return "[" + std::string(host) + "]";
    }
    return std::string(host);
}
