// Asynchronous HTTPS client on libcurl: GET, and POST of a form.
//
// One engine thread drives the transfers of every client of the process on one curl multi
// handle (engine.hpp), so a client costs no thread and an outstanding request costs a curl
// easy handle. The engine only moves bytes: each answer is decoded by its body consumer on the
// awaiting executor's thread pool, its transfer paused while the consumer is behind. A request
// is awaited from an Asio coroutine and completes on the awaiting coroutine's executor;
// cancelling the awaiting operation removes the transfer before the coroutine resumes. The
// client never logs: every
// failure comes back in the Response, with a text that shows the request URL without its query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace https {

// Settings fixed when a client is created; no request changes them.
struct ClientOptions {
    // Resolving the host and establishing the TCP connection (libcurl also counts the TLS
    // handshake against this bound).
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // From the established TCP connection to the completed TLS handshake of a new connection.
    std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
    // TCP keep-alive probes: idle time before the first and interval between them.
    std::chrono::seconds keepAlive{30};
    // Idle connections kept for reuse, in all; the one connection pool of the process takes
    // this bound from the client that started it.
    std::size_t maxIdleConnections = 100;
    // An idle connection older than this is not reused but closed; once no request has been
    // in flight for this long, every idle connection is closed.
    std::chrono::seconds idleConnectionMaxAge{90};
    // Redirects followed in a row; the next redirect fails the request. 9 followed redirects
    // make at most 10 requests in a row.
    long maxRedirects = 9;
    // Bound of a whole request, from start to the last body byte; zero means none. 120 s is
    // longer than any scrape waits for its answer, so nothing usable is cut off, while a server
    // that accepts a request and never answers cannot hold a connection and the scrape's task
    // forever, and such requests cannot pile up scrape after scrape.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
    // Decoded bytes of one answer; more fail the request as a failed body read, and the rest
    // of the answer is not read. Zero means none. 256 MiB is more than ten times the inventory
    // of the largest fleet one Panorama manages, yet a compressed answer that expands without
    // end stops there.
    std::size_t maxAnswerBytes = std::size_t{256} * 1024 * 1024;
    // Trusted roots; empty means libcurl's built-in default (the distribution's CA bundle).
    std::string caFile;
    std::string caDirectory;
    // Proxy for the HTTPS requests, tunnelled with CONNECT; empty means none.
    std::string proxy;
    // Hosts reached directly, in libcurl's NO_PROXY syntax (comma-separated names, domain
    // suffixes, addresses, CIDR ranges, or "*"). Loopback is always added.
    std::string noProxy;
};

// The outcome of one request. The body itself went to the caller's body consumer.
struct Response {
    enum class Failure {
        None,      // the whole body was read
        Request,   // no usable response: connection, TLS, proxy, time-out, redirects, bad URL
        BodyRead,  // the final response's headers arrived, reading its body failed
    };
    Failure failure = Failure::None;
    std::string error;  // fit for the log: the URL in it carries no query
    long status = 0;    // HTTP status of the final response; 0 when there was none

    bool ok() const { return failure == Failure::None; }
};

// Receives each decoded (gunzipped) body chunk in order, on a thread of the awaiting
// executor's pool (beside its strand, if any), one call at a time; it is never called after
// get() has completed. An exception it throws ends the transfer as a failed body read.
using BodyConsumer = std::function<void(std::string_view)>;

class Client {
  public:
    explicit Client(ClientOptions options = {});
    // Requests still outstanding complete with operation_aborted. It hands their cancellation
    // to the engine and returns without waiting for it; their body consumers may be called
    // until each has completed.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one GET for `url` (https only). Completes on the awaiting coroutine's executor.
    // Cancellation through the coroutine's cancellation slot throws
    // boost::asio::error::operation_aborted once the transfer has been removed.
    boost::asio::awaitable<Response> get(std::string url, BodyConsumer onBody);

    // Sends one POST for `url` whose body is `form`, already encoded as
    // application/x-www-form-urlencoded, and otherwise behaves as get. A 301, 302 or 303
    // redirect goes on as a GET without the body, so the form reaches only the first server;
    // the form never appears in an error text.
    boost::asio::awaitable<Response> postForm(std::string url, std::string form,
                                              BodyConsumer onBody);

  private:
    boost::asio::awaitable<Response> send(std::string url, std::optional<std::string> form,
                                          BodyConsumer onBody);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace https
