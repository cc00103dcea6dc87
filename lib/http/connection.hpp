// One accepted connection, served on its own coroutine: read a request, hand it to the
// handler, write the response, and go on while both sides keep the connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/basic_auth.hpp"
#include "http/connection_table.hpp"
#include "http/credential_checks.hpp"
#include "http/handler.hpp"
#include "http/memory_return.hpp"
#include "http/server.hpp"

namespace http {

// Who may use the endpoint and the fields added to its answers, as one whole that a reload
// of the web configuration replaces; a request keeps the one it began with.
struct Access {
    std::unique_ptr<const BasicAuth> auth;  // none: every request is let through
    // Runs the bcrypt checks (tens of milliseconds each, by design) away from the threads
    // that serve, so that a flood of wrong passwords cannot hold up the scrapes.
    std::unique_ptr<CredentialChecks> credentialChecks;
    std::vector<std::pair<std::string, std::string>> headers;  // added to handler responses
};

// What every connection of a server shares, fixed when the server opens but for the access.
struct Service {
    Handler handler;
    ServerOptions options;
    std::unique_ptr<ConnectionTable> connections;
    std::shared_ptr<MemoryReturn> memoryReturn;

    std::shared_ptr<const Access> access() const {
        std::lock_guard lock(accessMutex);
        return currentAccess;
    }
    void setAccess(std::shared_ptr<const Access> access) const {
        std::lock_guard lock(accessMutex);
        currentAccess = std::move(access);
    }

  private:
    mutable std::mutex accessMutex;
    mutable std::shared_ptr<const Access> currentAccess;
};

// Serves `socket` until either side closes it, a time-out of the service's options strikes,
// the connection table closes it to make room, or it fails. Run it on the socket's executor,
// a strand of its own; `slot` is its place in the service's connection table.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Service> service,
                                             std::shared_ptr<ConnectionTable::Slot> slot);

// The same over TLS: the handshake first, within the request time-out once the first
// byte has come. A client whose handshake fails loses its connection and nothing is written
// about it; a client that speaks plain HTTP is told, in plain HTTP, that the endpoint speaks
// HTTPS.
boost::asio::awaitable<void> serveTlsConnection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<boost::asio::ssl::context> tls,
                                                std::shared_ptr<const Service> service,
                                                std::shared_ptr<ConnectionTable::Slot> slot);

}  // namespace http
