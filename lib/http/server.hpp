// The HTTP/1.x server: one listening socket (by default on every local address, IPv6 and
// IPv4 on one socket where the system has both), one coroutine accepting, one coroutine per
// connection, optionally over TLS and behind basic authentication. Requests on a connection are
// handled one after the other; connections run in parallel on the threads that run the io_context.
// Diagnostics go to standard error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "http/handler.hpp"
#include "http/listen_address.hpp"
#include "http/security.hpp"

namespace http {

namespace detail {
struct ServerState;
}

// The time-outs bound what one client can hold, never what a handler takes. A Prometheus
// server that scrapes every few minutes stays far inside them; a client that trickles a
// request head, sits idle on a connection or stops reading its response does not.
struct ServerOptions {
    unsigned short port = 9393;  // 0: any free port (see Server::port)
    std::string host;            // empty: every local address
    unsigned threads = 0;        // threads that run the io_context in serve(); 0: the default
    // Connections open at once. At the bound the connection waiting longest for a request
    // (or the rest of one) from its client is closed to make room; when none waits, the new
    // connection is closed.
    std::size_t maxConnections = 1024;
    // A new connection that sends no byte for this long is closed (over TLS: before the
    // handshake, and again before the first request).
    std::chrono::milliseconds silentTimeout = std::chrono::seconds(10);
    // From the first byte of a request to its end, head and body.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // A connection that sends no byte of a next request for this long is closed.
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
    // A write of a response that makes no progress for this long closes the connection.
    // There is no bound on a whole response.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
    // Password checks that may wait at once; beyond them a request whose credentials are not
    // known from an earlier check is answered 429 at once. 0: twice the cores.
    std::size_t maxWaitingPasswordChecks = 0;
    // TLS, extra response fields and basic authentication; none of them by default.
    EndpointSecurity security;
};

class Server {
  public:
    // Opens the listener on options.host and options.port, after loading the TLS files of
    // options.security. The error text reads like
    // "listen tcp :9393: bind: address already in use".
    static base::Result<Server> open(boost::asio::io_context& ioc, Handler handler,
                                     const ServerOptions& options);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // The port the listener is bound to.
    unsigned short port() const;

    // An EndpointSecurity built whole for this server (TLS contexts loaded, the password
    // checks' thread started) and not yet in service.
    class Security;

    // Builds what `security` asks for, or says why it cannot be: the TLS files do not load
    // (the error names the file). Changes nothing. May throw when no thread can be made.
    base::Result<std::shared_ptr<const Security>> prepare(const EndpointSecurity& security) const;

    // Serves every new connection (TLS) and every new request (basic authentication, header
    // fields) by `prepared` from now on; connections and requests under way go on as they
    // began.
    void secure(std::shared_ptr<const Security> prepared);

    // Accepts and serves connections until accepting fails for good; returns why.
    // Temporary accept failures are logged and retried after a growing pause. After a stop
    // (acceptingStop) it does not end: the connections open are served on until the process
    // ends.
    boost::asio::awaitable<base::Error> run();

    // A function that stops the listener taking connections: a client that connects from then
    // on is refused. It may be called from any thread, more than once, and outlive the Server.
    std::function<void()> acceptingStop() const;

  private:
    explicit Server(std::shared_ptr<detail::ServerState> state);
    std::shared_ptr<detail::ServerState> state_;
};

// The threads that serve requests unless ServerOptions::threads says otherwise: one per core,
// at most kMostServingThreads. A scrape is a few hundred milliseconds of CPU at the most, so
// more threads would add only their stacks and allocator arenas, and a thread count that
// grows with the machine.
inline constexpr unsigned kMostServingThreads = 8;
unsigned defaultServingThreads();

// Opens the listener, hands the server to `opened` (when given) and runs `ioc` on
// options.threads threads, the calling one included, until serving fails; returns the failure.
base::Error serve(boost::asio::io_context& ioc, Handler handler, const ServerOptions& options,
                  const std::function<void(Server&)>& opened = {});

}  // namespace http
