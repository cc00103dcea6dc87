#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "http/listener.hpp"
#include "http/tls_context.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// How long after a request or connection ends the memory it left free is handed back.
constexpr std::chrono::milliseconds kQuietBeforeTrim{1000};
}  // namespace

struct detail::ServerState {
    ServerState(tcp::acceptor listening, std::shared_ptr<const Service> serving)
        : acceptor(std::move(listening)), service(std::move(serving)) {}

    tcp::acceptor acceptor;
    std::shared_ptr<const Service> service;

    // None: plain HTTP.
    std::shared_ptr<TlsContexts> tls() {
        std::lock_guard lock(tlsMutex);
        return currentTls;
    }
    void setTls(std::shared_ptr<TlsContexts> tls) {
        std::lock_guard lock(tlsMutex);
        currentTls = std::move(tls);
    }

    std::mutex tlsMutex;
    std::shared_ptr<TlsContexts> currentTls;

    // Set before the listening socket is shut down, so that the accept loop can tell a stop
    // from a failure.
    std::atomic<bool> stopping{false};
};

namespace {

// The TLS contexts of `security`, or none for plain HTTP.
base::Result<std::shared_ptr<TlsContexts>> tlsOf(const EndpointSecurity& security) {
    if (!security.tls) return std::shared_ptr<TlsContexts>();
    return TlsContexts::open(*security.tls);
}

std::shared_ptr<const Access> accessOf(const EndpointSecurity& security,
                                       const ServerOptions& options) {
    auto access = std::make_shared<Access>();
    if (!security.users.empty()) {
        access->auth = std::make_unique<const BasicAuth>(security.users);
        const std::size_t maxWaiting = options.maxWaitingPasswordChecks != 0
                                           ? options.maxWaitingPasswordChecks
                                           : 2 * std::max(1u, std::thread::hardware_concurrency());
        access->credentialChecks = std::make_unique<CredentialChecks>(*access->auth, maxWaiting);
    }
    access->headers = security.headers;
    return access;
}

}  // namespace

base::Result<Server> Server::open(asio::io_context& ioc, Handler handler,
                                  const ServerOptions& options) {
    auto tls = tlsOf(options.security);
    if (!tls) return tls.error();
    auto listener = openListener(ioc, ListenAddress{options.host, options.port});
    if (!listener) return listener.error();
    auto service = std::make_shared<Service>();
    service->handler = std::move(handler);
    service->options = options;
    service->options.security = {};  // kept in the forms below; the rest is not needed again
    service->setAccess(accessOf(options.security, options));
    service->connections =
        std::make_unique<ConnectionTable>(std::max<std::size_t>(1, options.maxConnections));
    service->memoryReturn = MemoryReturn::create(ioc.get_executor(), kQuietBeforeTrim);
    auto state =
        std::make_shared<detail::ServerState>(std::move(listener).value(), std::move(service));
    state->setTls(std::move(tls).value());
    return Server(std::move(state));
}

class Server::Security {
  public:
    Security(std::shared_ptr<TlsContexts> tls, std::shared_ptr<const Access> access)
        : tls(std::move(tls)), access(std::move(access)) {}
    const std::shared_ptr<TlsContexts> tls;
    const std::shared_ptr<const Access> access;
};

base::Result<std::shared_ptr<const Server::Security>> Server::prepare(
    const EndpointSecurity& security) const {
    auto tls = tlsOf(security);
    if (!tls) return tls.error();
    return std::make_shared<const Security>(std::move(tls).value(),
                                            accessOf(security, state_->service->options));
}

void Server::secure(std::shared_ptr<const Security> prepared) {
    state_->setTls(prepared->tls);
    state_->service->setAccess(prepared->access);
}

Server::Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

unsigned short Server::port() const {
    boost::system::error_code error;
    return state_->acceptor.local_endpoint(error).port();
}

namespace {

// The accept loop owns a share of the state, so that it outlives a moved-from Server.
asio::awaitable<base::Error> acceptAndServe(std::shared_ptr<detail::ServerState> state) {
    const auto serve = [&state](tcp::socket socket) {
        const auto executor = socket.get_executor();
        auto slot = state->service->connections->admit(executor);
        if (!slot) {
            // Every place is held by a connection at work: this one cannot be served.
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        if (const std::shared_ptr<TlsContexts> tls = state->tls()) {
            asio::co_spawn(executor,
                           serveTlsConnection(std::move(socket), tls->current(), state->service,
                                              std::move(slot)),
                           asio::detached);
        } else {
            asio::co_spawn(executor,
                           serveConnection(std::move(socket), state->service, std::move(slot)),
                           asio::detached);
        }
    };
    base::Error failure = co_await acceptConnections(state->acceptor, serve);
    if (state->stopping) {
        // Accepting ended on purpose: the connections open go on until the process ends.
        asio::steady_timer forever(state->acceptor.get_executor(),
                                   asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return failure;
}

}  // namespace

unsigned defaultServingThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMostServingThreads);
}

asio::awaitable<base::Error> Server::run() {
    return acceptAndServe(state_);
}

std::function<void()> Server::acceptingStop() const {
    return [state = state_] {
        state->stopping = true;
        // A shutdown rather than a close: it touches no state of the acceptor, which the accept
        // loop uses on another thread, and it wakes that loop, whose accept then fails.
        ::shutdown(state->acceptor.native_handle(), SHUT_RD);
    };
}

base::Error serve(asio::io_context& ioc, Handler handler, const ServerOptions& options,
                  const std::function<void(Server&)>& opened) {
    auto server = Server::open(ioc, std::move(handler), options);
    if (!server) return server.error();
    if (opened) opened(server.value());
    // An io_context that ran out of work during start-up needs a restart to run again.
    if (ioc.stopped()) ioc.restart();
    base::Error failure;
    asio::co_spawn(ioc, server.value().run(),
                   [&ioc, &failure](std::exception_ptr exception, base::Error error) {
                       failure = exception ? base::Error{"http: serving failed unexpectedly"}
                                           : std::move(error);
                       ioc.stop();
                   });
    const unsigned threads = options.threads != 0 ? options.threads : defaultServingThreads();
    std::vector<std::thread> pool;
    try {
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    } catch (const std::system_error& refused) {
        // Out of threads (a process or cgroup limit): serving ends before it has begun.
        ioc.stop();
        for (std::thread& thread : pool) thread.join();
        return base::Error{"http: cannot start thread " + std::to_string(pool.size() + 2) + " of " +
                           std::to_string(threads) + " serving requests: " + refused.what()};
    }
    ioc.run();
    for (std::thread& thread : pool) thread.join();
    return failure;
}

}  // namespace http
