#include "http/connection.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/runtime_counters.hpp"
#include "http/buffered_response.hpp"
#include "http/plain_text.hpp"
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
// Over the connection's own TCP stream, so that the TLS stream can go and come back between
// requests while the TCP stream stays.
using TlsStream = asio::ssl::stream<beast::tcp_stream&>;

// An SSL object held by the connection itself while no TLS stream wraps it.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ParkedSession = std::unique_ptr<SSL, SslFree>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A TLS record's header (type, version, length), and the largest length a record may give.
constexpr std::size_t kTlsRecordHeader = 5;
constexpr int kLargestTlsRecord = 16384 + 2048;

// How long a connection the server rejects keeps draining what the client still sends,
// so that closing it does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::seconds(1);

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
bool startsPlainHttp(char first) {
    return first >= 'A' && first <= 'Z';
}

// A connection over a plain TCP stream or a TLS stream on one. What a connection holds while
// it waits is kept small: the request buffer exists only while a request is read, and the
// TLS state (OpenSSL's and Asio's, tens of kilobytes) only once the client has sent a byte.
template <class Stream>
class Connection final : public ByteSink {
  public:
    // `tls`: the context the TLS stream is made from; none for a plain connection.
    Connection(tcp::socket socket, std::string peer, std::shared_ptr<asio::ssl::context> tls,
               std::shared_ptr<const Service> service, std::shared_ptr<ConnectionTable::Slot> slot)
        : peer_(std::move(peer)),
          tcp_(std::move(socket)),
          tlsContext_(std::move(tls)),
          service_(std::move(service)),
          slot_(std::move(slot)) {}

    asio::awaitable<void> run();
    asio::awaitable<bool> send(std::vector<asio::const_buffer> pieces) override;

  private:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    Stream& stream() {
        if constexpr (kTls) {
            return *tls_;
        } else {
            return tcp_;
        }
    }
    beast::tcp_stream& transport() { return tcp_; }
    const ServerOptions& options() const { return service_->options; }

    asio::awaitable<bool> serveRequest();
    asio::awaitable<bool> startTls();
    asio::awaitable<bool> awaitBytes(std::chrono::milliseconds timeout, bool beforeTls);
    asio::awaitable<bool> awaitReadable(std::chrono::milliseconds timeout);
    asio::awaitable<bool> awaitWholeRecord(std::chrono::milliseconds timeout);
    void park();
    void unpark();
    asio::awaitable<void> answerPlainHttp();
    asio::awaitable<bool> awaitRequest();
    asio::awaitable<bool> readHead(RequestParser& parser);
    asio::awaitable<bool> readMore(std::size_t& received);
    bool stillAdmitted() const { return service_->connections->admitted(slot_); }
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
    beast::tcp_stream tcp_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
    // Over TLS: the TLS stream from the client's first byte on, except while parked.
    std::optional<TlsStream> tls_;
    ParkedSession parked_;
    // The first byte of a request or, over TLS, of the handshake: read alone, so that nothing
    // larger is allocated before it comes.
    char firstByte_ = 0;
    beast::flat_buffer buffer_{kReadBufferLimit};
    // Bytes of the head of the request being read.
    std::size_t headBytes_ = 0;
    std::shared_ptr<const Service> service_;
    std::shared_ptr<ConnectionTable::Slot> slot_;
    bool firstRequest_ = true;
    // When the request being read must be complete, head and body.
    std::chrono::steady_clock::time_point requestDeadline_;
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
    if (startsPlainHttp(firstByte_)) {
        co_await answerPlainHttp();
        co_return false;
    }
    tls_.emplace(tcp_, *tlsContext_);
    transport().expires_after(options().requestTimeout);
    auto [error, used] = co_await tls_->async_handshake(asio::ssl::stream_base::server,
                                                        asio::buffer(&firstByte_, 1), kAsTuple);
    if (error || !stillAdmitted()) co_return false;
    transport().expires_never();
    co_return true;
}

// Reads the client's next byte into firstByte_, waiting at most `timeout` for it. True when
// it came and the connection was not picked to make room meanwhile.
// `beforeTls`: the byte is a TLS handshake's, read from the TCP stream below TLS, and stays
// in firstByte_; otherwise it begins the request buffer.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::awaitBytes(std::chrono::milliseconds timeout,
                                                     bool beforeTls) {
    if constexpr (kTls) {
        if (parked_) {
            const bool readable = co_await awaitReadable(timeout);
            if (!readable) co_return false;
            // A record has begun: the rest of it comes within the request's bound, and the
            // TLS stream comes back only once it is whole.
            const bool whole = co_await awaitWholeRecord(options().requestTimeout);
            if (!whole) co_return false;
            unpark();
            timeout = options().requestTimeout;
        }
    }
    transport().expires_after(timeout);
    const asio::mutable_buffer first(&firstByte_, 1);
    boost::system::error_code error;
    if (beforeTls) {
        std::tie(error, std::ignore) = co_await transport().async_read_some(first, kAsTuple);
    } else {
        std::tie(error, std::ignore) = co_await stream().async_read_some(first, kAsTuple);
    }
    if (error || !stillAdmitted()) co_return false;
    if (!beforeTls) buffer_.commit(asio::buffer_copy(buffer_.prepare(1), first));
    co_return true;
}

// Waits until the client has sent something, at most `timeout`; true when it has and the
// connection was not picked to make room meanwhile. Reads nothing: the bytes are a TLS
// record's, for the TLS stream to read once it is back.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::awaitReadable(std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto [order, waitError, timerError] =
        co_await asio::experimental::make_parallel_group(
            transport().socket().async_wait(tcp::socket::wait_read, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0] == 0 && !waitError && stillAdmitted();
}

// Waits until the client has sent a whole TLS record, at most `timeout`; true when it has and
// the connection was not picked to make room meanwhile. Reads nothing: the kernel is told how
// many bytes to wait for (SO_RCVLOWAT), the record's header first, then the whole record.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::awaitWholeRecord(std::chrono::milliseconds timeout) {
    tcp::socket& socket = transport().socket();
    const int descriptor = socket.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool whole = false;
    for (;;) {
        std::array<unsigned char, kTlsRecordHeader> header{};
        const ssize_t peeked =
            ::recv(descriptor, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) break;  // closed
        if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        int needed = static_cast<int>(kTlsRecordHeader);
        if (peeked == static_cast<ssize_t>(kTlsRecordHeader)) {
            // A length beyond any record's is left for the TLS stream to refuse.
            needed += std::min((header[3] << 8) | header[4], kLargestTlsRecord);
        }
        // Set before looking, so that bytes that come in between still wake the wait.
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &needed, sizeof needed);
        int queued = 0;
        if (::ioctl(descriptor, FIONREAD, &queued) != 0) break;
        if (queued >= needed && peeked == static_cast<ssize_t>(kTlsRecordHeader)) {
            whole = true;
            break;
        }
        if (queued >= needed) continue;  // the header has come whole: now the record
        // A client that has closed its side never completes the record.
        pollfd closing{descriptor, POLLRDHUP, 0};
        if (::poll(&closing, 1, 0) != 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        const bool readable = co_await awaitReadable(left);
        if (!readable) break;
    }
    const int one = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    co_return whole&& stillAdmitted();
}

// Between requests over TLS: the connection keeps the session (OpenSSL's SSL object, whose
// read and write buffers are released while empty) and lets the TLS stream go, with Asio's
// buffers and the BIO pair between them, some 70 KiB. Only when the stream holds nothing:
// no decrypted byte unread, no received record unprocessed, no byte unsent. (Asio may also
// hold received bytes that its BIO had no room for; that leaves the BIO full, unless a client
// packs more than 17 KiB of records without data before its next request, which breaks only
// that client's own connection.)
template <class Stream>
void Connection<Stream>::park() {
    SSL* ssl = tls_->native_handle();
    BIO* bio = SSL_get_rbio(ssl);
    if (SSL_has_pending(ssl) != 0 || BIO_ctrl_pending(bio) != 0 || BIO_ctrl_wpending(bio) != 0)
        return;
    SSL_up_ref(ssl);
    parked_.reset(ssl);
    tls_.reset();
    SSL_set_bio(ssl, nullptr, nullptr);
}

// Wraps the parked session in a new TLS stream.
template <class Stream>
void Connection<Stream>::unpark() {
    tls_.emplace(tcp_, parked_.release());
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

// Reads one request and answers it; true when the connection goes on. Until the request is
// complete the connection counts as waiting, so that one that trickles a request can be
// closed to make room like a silent one.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::serveRequest() {
    service_->connections->waiting(slot_);
    // Between requests the buffer and the TLS stream go: an idle connection holds neither.
    if (buffer_.size() == 0) {
        buffer_.shrink_to_fit();
        if constexpr (kTls) park();
    }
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
    if (!bodyRead || !service_->connections->working(slot_)) co_return false;
    co_return co_await respond(request, parser.keep_alive());
}

// Waits for the first byte of the next request, at most the idle time-out; the request's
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
    requestDeadline_ = std::chrono::steady_clock::now() + options().requestTimeout;
    transport().expires_at(requestDeadline_);
    headBytes_ = 0;
    std::size_t scanned = 0;  // bytes of the buffer checked for bare line breaks
    bool lineSeen = false;
    for (;;) {
        char* bytes = static_cast<char*>(buffer_.data().data());
        const std::string_view head(bytes, buffer_.size());
        // Only the head is checked: a body may hold any bytes.
        const std::size_t end = head.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
        const std::string_view inHead = head.substr(0, end == head.npos ? head.size() : end + 4);
        if (findLoneLineBreak(inHead, scanned) != std::string_view::npos) {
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
        if (!head.empty()) {
            const std::size_t used = parser.put(buffer_.data(), parseError);
            buffer_.consume(used);
            headBytes_ += used;
        }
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
        std::size_t received = 0;
        const bool more = co_await readMore(received);
        if (!more) co_return false;
    }
}

// Reads what the client sent next into the buffer, within the buffer's bound; false when the
// connection broke, timed out or was picked to make room. The parser refuses a head before
// the buffer is full, so a full one cannot be left waiting.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::readMore(std::size_t& received) {
    const std::size_t room = std::min(kRequestReadSize, buffer_.max_size() - buffer_.size());
    if (room == 0) co_return false;
    boost::system::error_code error;
    std::tie(error, received) = co_await stream().async_read_some(buffer_.prepare(room), kAsTuple);
    if (error || !stillAdmitted()) co_return false;
    buffer_.commit(received);
    co_return true;
}

// Reads the rest of the request, the body, which nobody needs but must be passed over; within
// the time-out that began with the head. A body over the parser's limit is refused.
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
    transport().expires_at(requestDeadline_);
    // Every byte of the body that is not data (chunk-size lines, extensions, line ends, the
    // trailer section) counts against the bounds, those still held back in the buffer too,
    // so that a line or a trailer that never ends is refused rather than buffered.
    parser.eager(true);
    std::size_t framing = 0;
    while (!parser.is_done()) {
        if (buffer_.size() > 0) {
            const std::uint64_t dataBefore = parser.bodyBytes();
            boost::system::error_code error;
            const std::size_t used = parser.put(buffer_.data(), error);
            buffer_.consume(used);
            framing += used - static_cast<std::size_t>(parser.bodyBytes() - dataBefore);
            if (parser.chunkLineTooLong()) {
                co_await reject(chunkLineTooLong());
                co_return false;
            }
            if (error && error != bhttp::error::need_more) {
                if (auto rejection = rejectionForReadError(error, {})) co_await reject(*rejection);
                co_return false;
            }
            if (parser.is_done()) break;
        }
        const std::string_view pending(static_cast<const char*>(buffer_.data().data()),
                                       buffer_.size());
        if (auto rejection = checkBodyFraming(headBytes_, framing, pending)) {
            co_await reject(*rejection);
            co_return false;
        }
        std::size_t received = 0;
        const bool more = co_await readMore(received);
        if (!more) co_return false;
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
    response.setHeader("Retry-After", "1");
    co_await answerPlainText(response, 429, "Too many password checks waiting; retry shortly\n");
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::refuseUnauthenticated(BufferedResponse& response) {
    response.setHeader("WWW-Authenticate", "Basic");
    co_await answerPlainText(response, 401, "Unauthorized\n");
}

// Completes when the client closes or breaks the connection. Data that arrives instead
// is a pipelined request, left unread for the next turn; watching then stops, and the
// watch ends only with the handler.
template <class Stream>
asio::awaitable<void> Connection<Stream>::watchForDisconnect() {
    tcp::socket& socket = transport().socket();
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kAsTuple);
    if (waitError) co_return;
    if constexpr (kTls) {
        // A TLS client that leaves sends close_notify first, bytes like those of a request
        // to a peek: only the TLS stream tells them apart. What it decrypts is the next
        // request, kept in the buffer for the next turn.
        const std::size_t room = std::min(kRequestReadSize, buffer_.max_size() - buffer_.size());
        if (room > 0) {
            auto [readError, received] =
                co_await stream().async_read_some(buffer_.prepare(room), kAsTuple);
            if (readError) co_return;
            buffer_.commit(received);
        }
    } else {
        char byte;
        auto [peekError, peeked] = co_await socket.async_receive(
            asio::buffer(&byte, 1), tcp::socket::message_peek, kAsTuple);
        if (peekError || peeked == 0) co_return;
    }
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
        auto [error, unused] = co_await stream().async_read_some(asio::buffer(drained), kAsTuple);
        if (error) break;
    }
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(std::vector<asio::const_buffer> pieces) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
    while (beast::buffer_bytes(rest) > 0) {
        transport().expires_after(options().stallTimeout);
        auto [error, written] = co_await stream().async_write_some(rest, kAsTuple);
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
        if (parked_) unpark();
        transport().expires_after(kLingerTime);
        co_await stream().async_shutdown(kAsTuple);
    }
    boost::system::error_code ignored;
    transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
    transport().socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Service> service,
                                      std::shared_ptr<ConnectionTable::Slot> slot) {
    std::string peer = peerAddress(socket);
    Connection<beast::tcp_stream> connection(std::move(socket), std::move(peer), nullptr,
                                             std::move(service), std::move(slot));
    co_await connection.run();
}

asio::awaitable<void> serveTlsConnection(tcp::socket socket,
                                         std::shared_ptr<asio::ssl::context> tls,
                                         std::shared_ptr<const Service> service,
                                         std::shared_ptr<ConnectionTable::Slot> slot) {
    std::string peer = peerAddress(socket);
    Connection<TlsStream> connection(std::move(socket), std::move(peer), std::move(tls),
                                     std::move(service), std::move(slot));
    co_await connection.run();
}

}  // namespace http
