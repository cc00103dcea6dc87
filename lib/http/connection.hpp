// One accepted connection, served on its own coroutine: read a request, hand it to the
// handler, write the response, and go on while both sides keep the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/handler.hpp"
#include "http/server.hpp"

namespace http {

// Serves `socket` until either side closes it, a time-out of `options` strikes or it
// fails. Run it on the socket's executor, a strand of its own.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Handler> handler,
                                             ServerOptions options);

}  // namespace http
