/*
 * Opens a listening TCP socket for a ListenAddress and runs the accept loop over it. openListener
 * takes a dual-stack IPv6 wildcard socket for an empty host, falling back to IPv4, or else the
 * first endpoint the host resolves to; it then sets address reuse, binds and listens, and its
 * error names the call that failed. acceptConnections takes that acceptor, accepts each connection
 * on a new strand, tunes the socket and passes it to the callback. Temporary accept errors are
 * logged and retried after a growing pause; any other error ends the loop.
 */
#include "http/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>

#include "base/ascii.hpp"
#include "log/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Awaited operations yield their error code next to their result instead of throwing, so each
// error is checked where it occurs.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Used both as the idle time before the first keep-alive probe and as the gap between probes.
constexpr int kKeepAliveSeconds = 15;

// An integer option at the TCP level, in the form Asio's set_option takes.
template <int Name>
class TcpOption {
  public:
    // level, name, data and size are what Asio's set_option reads to build the setsockopt call;
    // the Protocol argument is not used.
    explicit TcpOption(int value) : value_(value) {}
    template <class Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value_;
    }

  private:
    int value_;
};

void configureAccepted(tcp::socket& socket) {
    // Failures here leave a connection that still works, only without the tuning.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // keep_alive alone would use the system's timings; these start probing after 15 s of silence
    // and repeat every 15 s, leaving the probe count to the system.
    socket.set_option(TcpOption<TCP_KEEPIDLE>(kKeepAliveSeconds), ignored);
    socket.set_option(TcpOption<TCP_KEEPINTVL>(kKeepAliveSeconds), ignored);
}

bool isTemporary(const boost::system::error_code& error) {
    // Only operating-system errno values are matched; an error of another category, even with the
    // same number, counts as lasting.
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EAGAIN:
        case ETIMEDOUT:
        case EPERM:
        // Linux reports network errors pending on the new connection through accept().
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

// The same form as the ListenAddress describe, but taken from the bound endpoint, so port 0 shows
// the port actually given.
std::string describe(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// Whole seconds from 1 s up, so the capped delay of 1000 ms shows "1s" and 640 ms shows "640ms".
std::string describe(std::chrono::milliseconds delay) {
    return delay >= 1s ? std::to_string(delay.count() / 1000) + "s"
                       : std::to_string(delay.count()) + "ms";
}

}  // namespace

base::Result<tcp::acceptor> openListener(asio::io_context& ioc, const ListenAddress& address) {
    // Built from the requested address, since a failure may come before anything is bound.
    const std::string shown = describe(address);
    const auto failure = [&shown](const std::string& call, const boost::system::error_code& error) {
        return base::Error{"listen tcp " + shown + ": " + call + ": " +
                           base::asciiLowered(error.message())};
    };
    tcp::acceptor acceptor(ioc);
    boost::system::error_code error;
    tcp::endpoint endpoint;
    if (address.host.empty()) {
        // With v6_only off, the one IPv6 socket also takes IPv4 connections as mapped addresses.
        endpoint = tcp::endpoint(asio::ip::address_v6::any(), address.port);
        acceptor.open(tcp::v6(), error);
        if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
        // Either the open or the v6_only option failed; the half-set-up socket is closed before
        // reopening as IPv4, and an error from that open is caught by the "socket" check below.
        if (error) {
            // No IPv6 here (or no dual-stack sockets): IPv4 alone.
            boost::system::error_code ignored;
            acceptor.close(ignored);
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), address.port);
            acceptor.open(tcp::v4(), error);
        }
    } else {
        tcp::resolver resolver(ioc);
        const auto found =
            resolver.resolve(address.host, std::to_string(address.port),
                             tcp::resolver::passive | tcp::resolver::numeric_service, error);
        if (error) return failure("lookup " + address.host, error);
        // Only the first resolved endpoint is used; any others are not tried.
        endpoint = found.begin()->endpoint();
        acceptor.open(endpoint.protocol(), error);
    }
    if (error) return failure("socket", error);
    // Set before bind, so a restart can bind the port while connections of an earlier process are
    // still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return failure("setsockopt", error);
    acceptor.bind(endpoint, error);
    if (error) return failure("bind", error);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return failure("listen", error);
    return base::Result<tcp::acceptor>(std::move(acceptor));
}

asio::awaitable<base::Error> acceptConnections(
    tcp::acceptor& acceptor, const std::function<void(tcp::socket)>& onConnection) {
    boost::system::error_code ignored;
    // Taken once, before the loop; an error here is ignored and only changes the text of later
    // messages.
    const std::string address = describe(acceptor.local_endpoint(ignored));
    asio::steady_timer pause(acceptor.get_executor());
    std::chrono::milliseconds delay{0};
    for (;;) {
        // A new strand per connection: work of one connection runs one step at a time, while
        // separate connections may run in parallel.
        const asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
        auto [error, socket] = co_await acceptor.async_accept(strand, kAsTuple);
        if (error) {
            const std::string text =
                "accept tcp " + address + ": accept: " + base::asciiLowered(error.message());
            if (!isTemporary(error)) co_return base::Error{text};
            // The pause goes 5, 10, 20, ... 640 ms, then stays at 1000 ms; a successful accept
            // sets it back to zero.
            delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
            console::diagnostic("http: Accept error: " + text + "; retrying in " + describe(delay));
            pause.expires_after(delay);
            // The wait's own error is dropped; a cancelled wait just leads to the next accept.
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        delay = 0ms;
        configureAccepted(socket);
        // The callback owns the socket from here, and the loop goes straight on to the next
        // accept.
        onConnection(std::move(socket));
    }
}

}  // namespace http
