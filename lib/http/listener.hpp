// The listening socket and the loop that accepts connections from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "base/result.hpp"
#include "http/listen_address.hpp"

namespace http {

// A listener on `address`, with address reuse; one without a host listens on every local
// address. Failures read like "listen tcp :9393: bind: address already in use".
base::Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& ioc,
                                                          const ListenAddress& address);

// Accepts connections, each on a strand of its own, and hands them to `onConnection`
// with no-delay and keep-alive probes set. A temporary failure (out of descriptors or
// memory, a connection aborted before it was accepted) is logged and retried after a
// pause of 5 ms that doubles up to 1 s and starts again after a success; any other
// failure ends the loop with its description.
boost::asio::awaitable<base::Error> acceptConnections(
    boost::asio::ip::tcp::acceptor& acceptor,
    const std::function<void(boost::asio::ip::tcp::socket)>& onConnection);

}  // namespace http
