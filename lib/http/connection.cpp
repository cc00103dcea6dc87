#include "http/connection.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/runtime_counters.hpp"
#include "http/buffered_response.hpp"
#include "http/request_checks.hpp"
#include "http/request_parser.hpp"
#include "http/request_target.hpp"
#include "log/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A co_await never stands in the condition of an if or while in this file: g++ 12
// mis-compiles that (the coroutine resumes at a bad point). Results go to a local first.

// How long a connection the server rejects keeps draining what the client still sends,
// so that closing it does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::seconds(1);

// How much of a request head one read asks for.
constexpr std::size_t kHeadReadSize = 16 * 1024;

// Holds a process-wide gauge one higher for as long as it lives.
class GaugeRaise {
  public:
    explicit GaugeRaise(std::atomic<std::int64_t>& gauge) : gauge_(gauge) { ++gauge_; }
    ~GaugeRaise() { --gauge_; }
    GaugeRaise(const GaugeRaise&) = delete;
    GaugeRaise& operator=(const GaugeRaise&) = delete;

  private:
    std::atomic<std::int64_t>& gauge_;
};

std::string peerAddress(const tcp::socket& socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return "unknown peer";
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(peer.port());
}

std::vector<asio::const_buffer> onePiece(std::string_view bytes) {
    return std::vector<asio::const_buffer>(1, asio::buffer(bytes));
}

// What a client that speaks plain HTTP to the TLS port gets, in plain HTTP, before the
// connection closes: without it, the client would see the connection end with no word.
constexpr std::string_view kPlainHttpOnTlsAnswer =
    "HTTP/1.0 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 48\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

// Whether the first byte a client sent on the TLS port begins a plain HTTP request: a TLS
// record starts with its type (22 for a handshake), a request with an upper-case method.
bool startsPlainHttp(const beast::flat_buffer& received) {
    if (received.size() == 0) return false;
    const char first = *static_cast<const char*>(received.data().data());
    return first >= 'A' && first <= 'Z';
}

// A connection over a plain TCP stream or a TLS stream on one.
template <class Stream>
class Connection final : public ByteSink {
  public:
    Connection(Stream stream, std::string peer, std::shared_ptr<const Service> service,
               std::shared_ptr<ConnectionTable::Slot> slot)
        : peer_(std::move(peer)),
          stream_(std::move(stream)),
          service_(std::move(service)),
          slot_(std::move(slot)) {}

    asio::awaitable<void> run();
    asio::awaitable<bool> send(std::vector<asio::const_buffer> pieces) override;

  private:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    beast::tcp_stream& transport() { return beast::get_lowest_layer(stream_); }
    const ServerOptions& options() const { return service_->options; }

    asio::awaitable<bool> serveRequest();
    asio::awaitable<bool> startTls();
    asio::awaitable<bool> awaitBytes(std::chrono::milliseconds timeout, bool beforeTls);
    asio::awaitable<void> answerPlainHttp();
    asio::awaitable<bool> awaitRequest();
    asio::awaitable<bool> readHead(RequestParser& parser);
    asio::awaitable<bool> readBody(RequestParser& parser);
    asio::awaitable<bool> respond(const Request& request, bool keepAlive);
    asio::awaitable<bool> runHandler(const Request& request, BufferedResponse& response);
    asio::awaitable<std::optional<bool>> checkCredentials(const Access& access,
                                                          std::string authorization);
    asio::awaitable<void> refuseUnauthenticated(BufferedResponse& response);
    asio::awaitable<void> refuseBusy(BufferedResponse& response);
    asio::awaitable<void> watchForDisconnect();
    asio::awaitable<void> reject(const Rejection& rejection);
    asio::awaitable<void> close();

    std::string peer_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Service> service_;
    std::shared_ptr<ConnectionTable::Slot> slot_;
    bool firstRequest_ = true;
};

// Serves requests until one of them ends the connection.
template <class Stream>
asio::awaitable<void> Connection<Stream>::run() {
    GaugeRaise open(base::runtimeCounters().httpConnectionsOpen);
    slot_->closer = [this] {
        boost::system::error_code ignored;
        transport().socket().cancel(ignored);
    };
    bool started = true;
    try {
        if constexpr (kTls) started = co_await startTls();
        while (started) {
            const bool goOn = co_await serveRequest();
            if (!goOn) break;
        }
    } catch (const std::exception& failure) {
        console::diagnostic("http: connection from " + peer_ + " failed: " + failure.what());
    }
    if (started) co_await close();
    boost::system::error_code ignored;
    transport().socket().close(ignored);
    slot_->closer = nullptr;
    service_->connections->release(slot_);
    service_->memoryReturn->activityEnded();
}

// Waits for the client's first byte, then completes the TLS handshake with it; true when
// the connection goes on. Scanners, clients that distrust the certificate and clients
// without one are ordinary on an exposed port: a failed handshake is worth no line.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::startTls() {
    const bool arrived = co_await awaitBytes(options().silentTimeout, true);
    if (!arrived) co_return false;
    if (startsPlainHttp(buffer_)) {
        co_await answerPlainHttp();
        co_return false;
    }
    transport().expires_after(options().requestHeadTimeout);
    auto [error, used] =
        co_await stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(), kAsTuple);
    if (error) co_return false;
    // The bytes the handshake did not take belong to no request: a client sends none before
    // the handshake completes.
    buffer_.consume(buffer_.size());
    transport().expires_never();
    co_return true;
}

// Reads what the client sends into the buffer, waiting at most `timeout` for it; while it
// waits, the connection may be closed to make room for another. True when bytes came.
// `beforeTls`: the bytes are a TLS handshake's, read from the TCP stream below TLS.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::awaitBytes(std::chrono::milliseconds timeout,
                                                     bool beforeTls) {
    service_->connections->waiting(slot_);
    transport().expires_after(timeout);
    std::size_t received = 0;
    boost::system::error_code error;
    if (beforeTls) {
        std::tie(error, received) =
            co_await transport().async_read_some(buffer_.prepare(kHeadReadSize), kAsTuple);
    } else {
        std::tie(error, received) =
            co_await stream_.async_read_some(buffer_.prepare(kHeadReadSize), kAsTuple);
    }
    const bool admitted = service_->connections->working(slot_);
    if (error || !admitted) co_return false;
    buffer_.commit(received);
    co_return true;
}

// Tells a client that sent plain HTTP to the TLS port so, and lets it read that.
template <class Stream>
asio::awaitable<void> Connection<Stream>::answerPlainHttp() {
    std::string_view rest = kPlainHttpOnTlsAnswer;
    transport().expires_after(options().stallTimeout);
    while (!rest.empty()) {
        auto [error, written] = co_await transport().async_write_some(asio::buffer(rest), kAsTuple);
        if (error) co_return;
        rest.remove_prefix(written);
    }
    boost::system::error_code ignored;
    transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    transport().expires_after(kLingerTime);
    std::array<char, 16384> drained;
    for (;;) {
        auto [error, unused] =
            co_await transport().async_read_some(asio::buffer(drained), kAsTuple);
        if (error) break;
    }
}

// Reads one request and answers it; true when the connection goes on.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::serveRequest() {
    const bool arrived = co_await awaitRequest();
    if (!arrived) co_return false;
    firstRequest_ = false;
    RequestParser parser;
    const bool headRead = co_await readHead(parser);
    if (!headRead) co_return false;
    Request& request = parser.request();
    if (auto rejection = checkRequestHead(request)) {
        co_await reject(*rejection);
        co_return false;
    }
    request.path = parseRequestTarget(request.target).value().path;
    const bool bodyRead = co_await readBody(parser);
    if (!bodyRead) co_return false;
    co_return co_await respond(request, parser.keep_alive());
}

// Waits for the first byte of the next request, at most the idle time-out; the head
// time-out runs from there.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::awaitRequest() {
    if (buffer_.size() > 0) co_return true;
    co_return co_await awaitBytes(firstRequest_ ? options().silentTimeout : options().idleTimeout,
                                  false);
}

// Reads the request head into `parser`, refusing a bare line break as soon as it arrives;
// true when the head is complete. A refused head is answered here.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::readHead(RequestParser& parser) {
    transport().expires_after(options().requestHeadTimeout);
    std::size_t scanned = 0;  // bytes of the buffer checked for bare line breaks
    bool lineSeen = false;
    for (;;) {
        char* bytes = static_cast<char*>(buffer_.data().data());
        const std::string_view head(bytes, buffer_.size());
        // Only the head is checked: a body may hold any bytes.
        const std::size_t end = head.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
        const std::string_view inHead = head.substr(0, end == head.npos ? head.size() : end + 4);
        if (findLoneLineBreak(inHead, scanned) != std::string_view::npos) {
            // A local, not a temporary: g++ 12 destroys temporaries of a co_await twice.
            const Rejection bareLineBreak{400, "bare line break in request head"};
            co_await reject(bareLineBreak);
            co_return false;
        }
        scanned = inHead.size();
        if (!lineSeen) {
            const std::size_t lineEnd = head.find("\r\n");
            lineSeen = lineEnd != head.npos;
            if (lineSeen && namesLaterMinorVersion(head.substr(0, lineEnd)))
                bytes[lineEnd - 1] = '1';
        }
        boost::system::error_code parseError;
        if (!head.empty()) buffer_.consume(parser.put(buffer_.data(), parseError));
        if (!parseError && parser.is_header_done()) co_return true;
        if (parseError && parseError != bhttp::error::need_more) {
            const std::string_view unread(static_cast<const char*>(buffer_.data().data()),
                                          buffer_.size());
            if (auto rejection = rejectionForReadError(parseError, unread)) {
                co_await reject(*rejection);
            }
            co_return false;
        }
        // A break, a time-out or a client that stopped sending mid-head gets no answer.
        auto [readError, received] =
            co_await stream_.async_read_some(buffer_.prepare(kHeadReadSize), kAsTuple);
        if (readError) co_return false;
        buffer_.commit(received);
    }
}

// Reads the rest of the request, the body, which nobody needs but must be passed over.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::readBody(RequestParser& parser) {
    if (parser.is_done()) {
        transport().expires_never();
        co_return true;
    }
    // The client waits for this before it sends the body.
    if (parser.request().version >= 11 && !parser.request().header("Expect").empty()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const bool sent = co_await send(onePiece(kContinue));
        if (!sent) co_return false;
    }
    while (!parser.is_done()) {
        transport().expires_after(options().stallTimeout);
        auto [error, unused] = co_await bhttp::async_read_some(stream_, buffer_, parser, kAsTuple);
        if (error) {
            if (auto rejection = rejectionForReadError(error, {})) co_await reject(*rejection);
            co_return false;
        }
    }
    transport().expires_never();
    co_return true;
}

// Runs the handler for `request` (the server answers OPTIONS * itself) and completes
// the response; true when the connection goes on.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::respond(const Request& request, bool keepAlive) {
    GaugeRaise inFlight(base::runtimeCounters().httpRequestsInFlight);
    BufferedResponse response(*this, request.version, request.method == "HEAD", keepAlive);
    const std::shared_ptr<const Access> access = service_->access();
    for (const auto& [name, value] : access->headers) response.setHeader(name, value);
    // Checked before anything else, so that a refused request reaches no handler.
    if (access->auth) {
        const std::string authorization(request.header("Authorization"));
        const std::optional<bool> allowed = co_await checkCredentials(*access, authorization);
        if (!allowed) {
            co_await refuseBusy(response);
            co_return co_await response.finish();
        }
        if (!*allowed) {
            co_await refuseUnauthenticated(response);
            co_return co_await response.finish();
        }
    }
    const bool serverOptions = request.method == "OPTIONS" && request.target == "*";
    if (!serverOptions) {
        const bool completed = co_await runHandler(request, response);
        service_->memoryReturn->activityEnded();
        if (!completed) co_return false;
    }
    co_return co_await response.finish();
}

// True when the handler ran to its end and its writes went out. A client that goes away
// meanwhile cancels the handler; a handler that throws costs its connection only.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::runHandler(const Request& request,
                                                     BufferedResponse& response) {
    // Not the || of the awaitable operators: that waits for the first success, so a
    // handler that throws would wait for the client to leave.
    std::exception_ptr failure;
    try {
        const auto executor = co_await asio::this_coro::executor;
        auto [order, handlerFailure, watchFailure] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, service_->handler(request, response), asio::deferred),
                asio::co_spawn(executor, watchForDisconnect(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return false;  // the client left; the handler was cancelled
        failure = handlerFailure;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return !response.failed();
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        console::diagnostic("http: panic serving " + peer_ + ": " + exception.what());
    } catch (...) {
        console::diagnostic("http: panic serving " + peer_ + ": unknown exception");
    }
    co_return false;
}

// Credentials that passed before are known at once; others take a bcrypt round on the
// service's own thread, or none when too many wait for it.
template <class Stream>
asio::awaitable<std::optional<bool>> Connection<Stream>::checkCredentials(
    const Access& access, std::string authorization) {
    if (access.auth->remembers(authorization)) co_return true;
    co_return co_await access.credentialChecks->check(std::move(authorization),
                                                      transport().socket().native_handle());
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::refuseBusy(BufferedResponse& response) {
    response.setStatus(429);
    response.setHeader("Retry-After", "1");
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    co_await response.write("Too many password checks waiting; retry shortly\n");
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::refuseUnauthenticated(BufferedResponse& response) {
    response.setStatus(401);
    response.setHeader("WWW-Authenticate", "Basic");
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    co_await response.write("Unauthorized\n");
}

// Completes when the client closes or breaks the connection. Data that arrives instead
// is a pipelined request, left unread for the next turn; watching then stops, and the
// watch ends only with the handler.
template <class Stream>
asio::awaitable<void> Connection<Stream>::watchForDisconnect() {
    tcp::socket& socket = transport().socket();
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
    if (waitError) co_return;
    char byte;
    auto [peekError, peeked] =
        co_await socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, kAsTuple);
    if (peekError || peeked == 0) co_return;
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(kAsTuple);
}

// Answers a request the server refuses, then closes after a short drain.
template <class Stream>
asio::awaitable<void> Connection<Stream>::reject(const Rejection& rejection) {
    const std::string answer = rejectionAnswer(rejection);
    const bool sent = co_await send(onePiece(answer));
    if (!sent) co_return;
    boost::system::error_code ignored;
    if constexpr (!kTls) transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    transport().expires_after(kLingerTime);
    std::array<char, 16384> drained;
    for (;;) {
        auto [error, unused] = co_await stream_.async_read_some(asio::buffer(drained), kAsTuple);
        if (error) break;
    }
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(std::vector<asio::const_buffer> pieces) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
    while (beast::buffer_bytes(rest) > 0) {
        transport().expires_after(options().stallTimeout);
        auto [error, written] = co_await stream_.async_write_some(rest, kAsTuple);
        if (error) co_return false;
        rest.consume(written);
    }
    transport().expires_never();
    co_return true;
}

// Ends the connection; over TLS with a close_notify first, so that the client can tell a
// complete response delimited by the close from a cut one.
template <class Stream>
asio::awaitable<void> Connection<Stream>::close() {
    if constexpr (kTls) {
        transport().expires_after(kLingerTime);
        co_await stream_.async_shutdown(kAsTuple);
    }
    boost::system::error_code ignored;
    transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    transport().socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Service> service,
                                      std::shared_ptr<ConnectionTable::Slot> slot) {
    std::string peer = peerAddress(socket);
    Connection<beast::tcp_stream> connection(beast::tcp_stream(std::move(socket)), std::move(peer),
                                             std::move(service), std::move(slot));
    co_await connection.run();
}

asio::awaitable<void> serveTlsConnection(tcp::socket socket,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         std::shared_ptr<const Service> service,
                                         std::shared_ptr<ConnectionTable::Slot> slot) {
    std::string peer = peerAddress(socket);
    Connection<TlsStream> connection(TlsStream(beast::tcp_stream(std::move(socket)), *tls),
                                     std::move(peer), std::move(service), std::move(slot));
    co_await connection.run();
}

}  // namespace http
