/*
 * Splits a listen address at its last colon into host and port, checks the port as plain decimal
 * and the host by its form, and keeps a bracketed IPv6 host without its brackets. describe turns
 * an address back into text, restoring the brackets for any host with a colon, so a parsed text
 * comes back unchanged.
 */
#include "http/listen_address.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <charconv>

namespace http {

base::Result<ListenAddress> parseListenAddress(std::string_view text) {
    // rfind, so "[::1]:9500" splits at the port's colon after the bracket, not at one inside the
    // IPv6 literal.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return base::Error{"no port (expected host:port or :port)"};
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    ListenAddress address;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars takes no sign or blank, and end must reach the end of the port: for "0x10" it
    // stops after "0", so the text is refused.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
        return base::Error{"the port is not a number from 0 to 65535"};
    }
    address.port = static_cast<unsigned short>(value);
    if (!host.empty() && host.front() == '[') {
        // At least one byte must stand between the brackets, so "[]" is refused here.
        if (host.size() < 3 || host.back() != ']')
            return base::Error{"unclosed bracket in the host"};
        host = host.substr(1, host.size() - 2);
        boost::system::error_code invalid;
        // Only the literal's validity is checked; the host is kept as text, brackets dropped.
        boost::asio::ip::make_address_v6(std::string(host), invalid);
        if (invalid) return base::Error{"the bracketed host is not an IPv6 address"};
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return base::Error{"an IPv6 host needs brackets, as in [::1]:9393"};
    } else if (host.find_first_of(" \t/") != std::string_view::npos) {
        return base::Error{"the host holds a character no host name has"};
    }
    address.host = std::string(host);
    return address;
}

std::string describe(const ListenAddress& address) {
    // Parsing lets a colon into a host only from a bracketed IPv6 literal, so brackets are put
    // back for it.
    const bool v6 = address.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + address.host + "]" : address.host;
    return host + ":" + std::to_string(address.port);
}

}  // namespace http
