/*
 * Runs a Server on a system-chosen port on background threads and drives it from a blocking
 * loopback socket for tests. The TestServer constructor opens the server and spawns its run
 * coroutine before starting threads on the io_context, and the destructor stops that context and
 * joins the threads. On the client side, read feeds bytes gathered by receive into a Beast
 * response parser. Bytes past one response stay in pending_ for the next read, and ended_, once
 * set, makes every later receive return false at once.
 */
#include "http/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

namespace http::test {

TestServer::TestServer(Handler handler, ServerOptions options) {
    // Port 0 has the system pick a free port, read back from the server below.
    options.port = 0;
    auto opened = Server::open(ioc_, std::move(handler), options);
    if (!opened) throw std::runtime_error(opened.error().text);
    server_.emplace(std::move(opened).value());
    port_ = server_->port();
    boost::asio::co_spawn(ioc_, server_->run(), boost::asio::detached);
    // Zero threads still gets one, or nothing would run the server.
    const unsigned threads = options.threads == 0 ? 1 : options.threads;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

TestServer::~TestServer() {
    // stop makes each ioc_.run return, so the joins finish even with connections still open.
    ioc_.stop();
    for (std::thread& thread : threads_) thread.join();
}

TestClient::TestClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
}

TestClient::TestClient(unsigned short port) : TestClient() {
    connect(port);
}

void TestClient::connect(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
}

TestClient::~TestClient() {
    close();
}

void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TestClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // On failure the rest is dropped without an error; read or closedByServer then shows what
        // happened.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool TestClient::receive(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watched{fd_, POLLIN, 0};
    // A passed deadline, a poll time-out or a poll error all mean no data, and none of them sets
    // ended_.
    if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) != 1) return false;
    char bytes[65536];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    // Zero bytes is an orderly close by the server; it and a recv error both end the stream for
    // good.
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(bytes, static_cast<std::size_t>(n));
    return true;
}

std::optional<Response> TestClient::read(bool headRequest, std::chrono::milliseconds limit) {
    namespace bhttp = boost::beast::http;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bhttp::response_parser<bhttp::string_body> parser;
    // Eager parsing lets one put go on from the header into the body; skip makes the parser expect
    // no body for a HEAD response whatever its Content-Length says.
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.skip(headRequest);
    for (;;) {
        if (!pending_.empty()) {
            boost::system::error_code error;
            const std::size_t used = parser.put(boost::asio::buffer(pending_), error);
            // Only consumed bytes leave pending_; the rest, possibly the start of the next
            // response, stays.
            pending_.erase(0, used);
            if (error && error != bhttp::error::need_more) return std::nullopt;
            if (parser.is_done()) return parser.release();
            // If put used nothing, it needs more than pending_ holds, so the loop waits for more
            // bytes.
            if (used > 0) continue;
        }
        if (!receive(deadline)) {
            // A time-out, or an end of stream before any byte of this response, gives nothing.
            if (!ended_ || !parser.got_some()) return std::nullopt;
            // A body delimited by the end of the connection.
            boost::system::error_code error;
            parser.put_eof(error);
            if (error || !parser.is_done()) return std::nullopt;
            return parser.release();
        }
    }
}

std::optional<Response> TestClient::exchange(std::string_view request, bool headRequest) {
    send(request);
    return read(headRequest);
}

bool TestClient::closedByServer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (receive(deadline)) {
    }
    // A byte left unread, even one that arrived before the close, makes this false.
    return ended_ && pending_.empty();
}

}  // namespace http::test
