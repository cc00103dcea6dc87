// Test support: a server on an ephemeral port running on threads of its own, and a raw
// HTTP/1.x client on a loopback socket that sends bytes exactly as given and reads
// responses with a time limit, so that a missing answer fails a test instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.hpp"
#include "http/server.hpp"

namespace http::test {

using namespace std::chrono_literals;

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A Server on port 0 of this process, served by options.threads threads (at least one).
class TestServer {
  public:
    explicit TestServer(Handler handler, ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return port_; }
    std::function<void()> acceptingStop() const { return server_->acceptingStop(); }

  private:
    boost::asio::io_context ioc_;
    std::optional<Server> server_;
    unsigned short port_ = 0;
    std::vector<std::thread> threads_;
};

class TestClient {
  public:
    // A socket not connected yet; throws when there is none to be had.
    TestClient();
    // Connects to 127.0.0.1:port; throws when that fails.
    explicit TestClient(unsigned short port);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void connect(unsigned short port);

    // Sends all of `bytes`, or as much as the server takes before the connection fails.
    void send(std::string_view bytes);

    // The next response; nothing when the connection ends or the time limit passes first.
    // `headRequest`: the response answers a HEAD request and has no body.
    std::optional<Response> read(bool headRequest = false, std::chrono::milliseconds limit = 5s);

    // Sends one request and reads its response.
    std::optional<Response> exchange(std::string_view request, bool headRequest = false);

    // True when the server ends the connection within the time limit, sending nothing more.
    bool closedByServer(std::chrono::milliseconds limit = 5s);

    void close();

  private:
    // Waits for bytes and appends them to pending_; false on end of stream, failure or time-out.
    bool receive(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace http::test
