// One accepted connection, served on its own coroutine: read a request, hand it to the
// handler, write the response, and go on while both sides keep the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/basic_auth.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"

namespace http {

// What every connection of a server shares, fixed when the server opens.
struct Service {
    Handler handler;
    ServerOptions options;
    std::unique_ptr<const BasicAuth> auth;  // none: every request is let through
    // Runs the bcrypt checks (tens of milliseconds each, by design) away from the threads
    // that serve, so that a flood of wrong passwords cannot hold up the scrapes.
    std::unique_ptr<boost::asio::thread_pool> authThreads;
    std::vector<std::pair<std::string, std::string>> headers;  // added to handler responses
};

// Serves `socket` until either side closes it, a time-out of the service's options strikes
// or it fails. Run it on the socket's executor, a strand of its own.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Service> service);

// The same over TLS: the handshake first, within the request head time-out. A client
// whose handshake fails loses its connection and nothing is written about it.
boost::asio::awaitable<void> serveTlsConnection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<boost::asio::ssl::context> tls,
                                                std::shared_ptr<const Service> service);

}  // namespace http
