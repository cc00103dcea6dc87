#include "http/server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime_counters.hpp"
#include "http/test_client.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using test::TestClient;
using test::TestServer;
using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The body "/bytes/N" answers with: N bytes of a repeating pattern.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// Answers "/bytes/N" with pattern(N) in writes of 1000 bytes, throws for "/boom", and
// echoes the method and path of anything else. Counts its calls.
Handler testHandler(std::atomic<int>& calls) {
    return [&calls](const Request& request, ResponseWriter& response) -> asio::awaitable<void> {
        ++calls;
        if (request.path == "/boom") throw std::runtime_error("boom");
        if (request.path.rfind("/bytes/", 0) == 0) {
            const std::string body = pattern(std::stoul(request.path.substr(7)));
            for (std::size_t at = 0; at < body.size(); at += 1000) {
                const bool written =
                    co_await response.write(std::string_view(body).substr(at, 1000));
                if (!written) co_return;
            }
            co_return;
        }
        response.setHeader("Content-Type", "text/plain");
        co_await response.write(request.method + " " + request.path);
    };
}

std::string get(const std::string& target, const std::string& version = "1.1",
                const std::string& fields = "Host: h\r\n") {
    return "GET " + target + " HTTP/" + version + "\r\n" + fields + "\r\n";
}

class ServerTest : public ::testing::Test {
  protected:
    std::atomic<int> calls_{0};
    TestServer server_{testHandler(calls_)};
};

TEST_F(ServerTest, AnswersOptionsAsteriskItself) {
    TestClient client(server_.port());
    const auto response = client.exchange("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ((*response)["Content-Length"], "0");
    EXPECT_EQ(response->body(), "");
    EXPECT_EQ(calls_, 0);
    // The connection stays for the next request.
    const auto next = client.exchange("OPTIONS /x HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "OPTIONS /x");
}

TEST_F(ServerTest, RejectsRequestsItCannotServeAndCloses) {
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTP/10.1\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", 417},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
        {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 400},
        {"HELLO\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const auto& c : cases) {
        TestClient client(server_.port());
        const auto response = client.exchange(c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->result_int(), c.status) << c.request;
        EXPECT_EQ((*response)["Connection"], "close") << c.request;
        EXPECT_TRUE(client.closedByServer()) << c.request;
    }
    EXPECT_EQ(calls_, 0);
}

TEST_F(ServerTest, ServesLaterMinorVersionsAsHttp11) {
    for (char minor = '2'; minor <= '9'; ++minor) {
        TestClient client(server_.port());
        const auto response = client.exchange(get("/v", std::string("1.") + minor));
        ASSERT_TRUE(response) << minor;
        EXPECT_EQ(response->result_int(), 200) << minor;
        EXPECT_EQ(response->version(), 11) << minor;
        EXPECT_EQ(response->body(), "GET /v") << minor;
        // Persistent, as HTTP/1.1 is.
        const auto next = client.exchange(get("/w", std::string("1.") + minor));
        ASSERT_TRUE(next) << minor;
        EXPECT_EQ(next->body(), "GET /w") << minor;
    }
}

// A head with bare line breaks is refused as soon as one arrives, however long the head:
// the client is not left waiting for the head time-out.
TEST_F(ServerTest, RefusesBareLineBreaksAtOnceAtAnyLength) {
    std::string longTarget;
    while (longTarget.size() < 6 * 1024) longTarget += "/a";
    const std::string cases[] = {
        "GET / HTTP/1.1\nHost: h\n\n",
        "GET " + longTarget + " HTTP/1.1\nHost: h\n\n",
        "GET " + longTarget + " HTTP/1.1\n",
        "GET / HTTP/1.1\r\nHost: h\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n",
        "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    for (const std::string& request : cases) {
        TestClient client(server_.port());
        client.send(request);
        const auto response = client.read(false, 2s);
        ASSERT_TRUE(response) << request.substr(0, 40);
        EXPECT_EQ(response->result_int(), 400) << request.substr(0, 40);
        EXPECT_TRUE(client.closedByServer(2s)) << request.substr(0, 40);
    }
    // A bare line feed in a body is the body's business.
    TestClient client(server_.port());
    const auto response =
        client.exchange("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na\nb");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, AnswersAnOversizedHeadWith431AndCloses) {
    TestClient client(server_.port());
    const std::string filler(1024 * 1024 + 1, 'a');
    const auto response =
        client.exchange("GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " + filler + "\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 431);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(calls_, 0);

    // Just under the limit is still a request.
    TestClient other(server_.port());
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Filler: \r\n\r\n";
    const auto fits = other.exchange("GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " +
                                     std::string(1024 * 1024 - head.size(), 'a') + "\r\n\r\n");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->result_int(), 200);
}

TEST_F(ServerTest, KeepsConnectionsAsTheRequestAsks) {
    struct Case {
        std::string request;
        bool keptOpen;
        const char* connectionField;
    };
    const Case cases[] = {
        {get("/a"), true, ""},
        {get("/a", "1.1", "Host: h\r\nConnection: close\r\n"), false, "close"},
        {get("/a", "1.0", ""), false, "close"},
        {get("/a", "1.0", "Connection: keep-alive\r\n"), true, "keep-alive"},
    };
    for (const auto& c : cases) {
        TestClient client(server_.port());
        const auto first = client.exchange(c.request);
        ASSERT_TRUE(first) << c.request;
        EXPECT_EQ(first->body(), "GET /a") << c.request;
        EXPECT_EQ((*first)["Connection"], c.connectionField) << c.request;
        if (c.keptOpen) {
            const auto second = client.exchange(c.request);
            ASSERT_TRUE(second) << c.request;
            EXPECT_EQ(second->body(), "GET /a") << c.request;
        } else {
            EXPECT_TRUE(client.closedByServer()) << c.request;
        }
    }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
    TestClient client(server_.port());
    client.send(get("/one") + get("/bytes/100000") + get("/three"));
    const auto one = client.read();
    const auto two = client.read();
    const auto three = client.read();
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->body(), "GET /one");
    EXPECT_EQ(two->body(), pattern(100000));
    EXPECT_EQ(three->body(), "GET /three");
}

TEST_F(ServerTest, FramesBodiesByLengthChunksOrClose) {
    struct Case {
        std::size_t size;
        const char* version;
        const char* contentLength;  // "" when absent
        bool chunked;
        bool keptOpen;
    };
    const Case cases[] = {
        {0, "1.1", "0", false, true},         {10, "1.1", "10", false, true},
        {65536, "1.1", "65536", false, true}, {65537, "1.1", "", true, true},
        {200000, "1.1", "", true, true},      {10, "1.0", "10", false, false},
        {200000, "1.0", "", false, false},
    };
    for (const auto& c : cases) {
        const std::string target = "/bytes/" + std::to_string(c.size);
        TestClient client(server_.port());
        const auto response = client.exchange(get(target, c.version));
        ASSERT_TRUE(response) << target << " HTTP/" << c.version;
        EXPECT_EQ(response->body(), pattern(c.size)) << target;
        EXPECT_EQ((*response)["Content-Length"], c.contentLength) << target;
        EXPECT_EQ(response->chunked(), c.chunked) << target;
        if (c.keptOpen) {
            EXPECT_TRUE(client.exchange(get("/next"))) << target;
        } else {
            EXPECT_TRUE(client.closedByServer()) << target;
        }
    }
}

TEST_F(ServerTest, HeadResponsesCarryNoBody) {
    TestClient client(server_.port());
    for (const char* target : {"/bytes/10", "/bytes/200000", "/a"}) {
        const auto head =
            client.exchange("HEAD " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n",
                            /*headRequest=*/true);
        ASSERT_TRUE(head) << target;
        EXPECT_EQ(head->result_int(), 200) << target;
        // Had the body been sent, it would be taken for the next response here.
        const auto next = client.exchange(get("/next"));
        ASSERT_TRUE(next) << target;
        EXPECT_EQ(next->body(), "GET /next") << target;
    }
    const auto small = client.exchange("HEAD /bytes/10 HTTP/1.1\r\nHost: h\r\n\r\n", true);
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["Content-Length"], "10");
}

TEST_F(ServerTest, PassesOverRequestBodies) {
    TestClient client(server_.port());
    const auto sized =
        client.exchange("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->body(), "POST /a");
    const auto chunked = client.exchange(
        "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body(), "POST /b");

    // A client that expects 100-continue sends its body only after the interim answer.
    const auto interim = client.exchange(
        "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100);
    const auto final = client.exchange("hello");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->body(), "POST /c");
    EXPECT_TRUE(client.exchange(get("/d")));
}

// No handler reads a body, so a large one is refused as soon as its size is known: the
// client that sent only the head of a huge one is answered without sending more.
TEST_F(ServerTest, RefusesBodiesOverTheBoundWith413BeforeReadingThem) {
    const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\n";
    std::string smallChunks;
    for (int i = 0; i < 70; ++i) smallChunks += "400\r\n" + std::string(1024, 'x') + "\r\n";
    const std::string cases[] = {
        post + "Content-Length: 1000000000\r\n\r\n",
        post + "Content-Length: 65537\r\n\r\n",
        post + "Expect: 100-continue\r\nContent-Length: 1000000000\r\n\r\n",
        post + "Transfer-Encoding: chunked\r\n\r\n10001\r\n",
        post + "Transfer-Encoding: chunked\r\n\r\n" + smallChunks,
    };
    for (const std::string& request : cases) {
        TestClient client(server_.port());
        client.send(request);
        const auto response = client.read(false, 2s);
        ASSERT_TRUE(response) << request.substr(0, 90);
        EXPECT_EQ(response->result_int(), 413) << request.substr(0, 90);
        EXPECT_EQ((*response)["Connection"], "close") << request.substr(0, 90);
        EXPECT_TRUE(client.closedByServer(3s)) << request.substr(0, 90);
    }
    EXPECT_EQ(calls_, 0);

    // A body of the bound itself is passed over as any other.
    TestClient client(server_.port());
    const auto fits =
        client.exchange(post + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body(), "POST /a");
    EXPECT_TRUE(client.exchange(get("/next")));
}

// What a chunked body holds besides its data is bounded as it arrives: a chunk-size line that
// never ends, or a trailer section that never ends, is refused, not buffered.
TEST_F(ServerTest, BoundsChunkLinesAndTrailersAsTheyArrive) {
    const std::string post = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string manyLongLines;
    for (int i = 0; i < 300; ++i) manyLongLines += "1;" + std::string(4000, 'e') + "\r\nx\r\n";
    std::string manyTrailers;
    for (int i = 0; i < 70000; ++i) manyTrailers += "X-T" + std::to_string(i) + ": value\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a chunk line that does not end", post + "5;" + std::string(5000, 'e'), 413},
        {"a long chunk line that ends", post + "5;" + std::string(5000, 'e') + "\r\nhello\r\n",
         413},
        {"chunk lines that add up", post + manyLongLines, 413},
        {"a trailer that does not end", post + "0\r\nX-T: " + std::string(1100000, 'v'), 431},
        {"trailers that add up", post + "0\r\n" + manyTrailers, 431},
    };
    for (const auto& c : cases) {
        TestClient client(server_.port());
        client.send(c.request);
        const auto response = client.read(false, 3s);
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->result_int(), c.status) << c.what;
        EXPECT_TRUE(client.closedByServer(3s)) << c.what;
    }
    EXPECT_EQ(calls_, 0);

    // Extensions and trailers within the bounds are passed over; a trailer is no head field.
    TestClient client(server_.port());
    const auto fits = client.exchange(post + "5;" + std::string(4000, 'e') +
                                      "\r\nhello\r\n0\r\nHost: a\r\nHost: b\r\n\r\n");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->result_int(), 200);
    EXPECT_EQ(fits->body(), "POST /a");
}

TEST_F(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
    TestClient idle(server_.port());
    ASSERT_TRUE(idle.exchange(get("/before")));

    testing::internal::CaptureStderr();
    TestClient failing(server_.port());
    failing.send(get("/boom"));
    const bool closed = failing.closedByServer();
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(std::regex_search(
        diagnostics,
        std::regex(
            R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: boom\n$)")))
        << diagnostics;

    const auto after = idle.exchange(get("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body(), "GET /after");
    TestClient fresh(server_.port());
    EXPECT_TRUE(fresh.exchange(get("/fresh")));
}

TEST(ServerCancellation, ClientDisconnectCancelsTheHandler) {
    std::promise<void> started;
    std::promise<boost::system::error_code> outcome;
    TestServer server([&](const Request&, ResponseWriter&) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        started.set_value();
        auto [error] = co_await timer.async_wait(kAsTuple);
        outcome.set_value(error);
    });
    TestClient client(server.port());
    client.send(get("/wait"));
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    client.close();
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::operation_aborted);
}

TEST(ServerTimeouts, ClosesIdleAndStalledConnectionsWithoutAnswer) {
    std::atomic<int> calls{0};
    ServerOptions options;
    options.requestTimeout = 200ms;
    options.idleTimeout = 300ms;
    options.silentTimeout = 300ms;
    TestServer server(testHandler(calls), options);

    TestClient silent(server.port());
    TestClient trickling(server.port());
    trickling.send("GET / HTTP/1.1\r\nHo");
    // The body is read within the time the request began with, not a new one per read.
    TestClient bodyUnfinished(server.port());
    bodyUnfinished.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
    TestClient finished(server.port());
    ASSERT_TRUE(finished.exchange(get("/done")));

    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(trickling.closedByServer());
    EXPECT_TRUE(bodyUnfinished.closedByServer());
    EXPECT_TRUE(finished.closedByServer());
    EXPECT_EQ(calls, 1);
}

// A connection whose request has not fully arrived holds its place no better than a silent
// one: at the bound it makes room, while one whose request is being answered keeps its place.
TEST(ServerConnectionBound, AnIncompleteRequestMakesRoomAnAnsweredOneDoesNot) {
    std::atomic<bool> release{false};
    ServerOptions options;
    options.maxConnections = 2;
    TestServer server(
        [&](const Request& request, ResponseWriter& response) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (request.path == "/hold" && !release) {
                timer.expires_after(2ms);
                co_await timer.async_wait(kAsTuple);
            }
            co_await response.write(request.path);
        },
        options);
    TestClient answered(server.port());
    answered.send(get("/hold"));
    TestClient unfinishedHead(server.port());
    unfinishedHead.send("GET /head HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(50ms);
    TestClient unfinishedBody(server.port());
    unfinishedBody.send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(unfinishedHead.closedByServer(2s));

    TestClient newcomer(server.port());
    const auto response = newcomer.exchange(get("/new"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "/new");
    EXPECT_TRUE(unfinishedBody.closedByServer(2s));
    release = true;
    const auto held = answered.read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body(), "/hold");
}

TEST(ServerConcurrency, ServesConnectionsInParallel) {
    // Each handler answers only once all of them are running at the same time.
    constexpr int kClients = 4;
    std::atomic<int> running{0};
    ServerOptions options;
    options.threads = 2;
    TestServer server(
        [&](const Request& request, ResponseWriter& response) -> asio::awaitable<void> {
            ++running;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (running < kClients) {
                timer.expires_after(2ms);
                co_await timer.async_wait(kAsTuple);
            }
            co_await response.write(request.path);
        },
        options);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        clients.back()->send(get("/" + std::to_string(i)));
    }
    for (int i = 0; i < kClients; ++i) {
        const auto response = clients[i]->read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body(), "/" + std::to_string(i));
    }
}

// Waits until `condition` holds, for at most five seconds.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ServerCounters, CountsOpenConnectionsAndRequestsInFlight) {
    auto& counters = base::runtimeCounters();
    const auto openBefore = counters.httpConnectionsOpen.load();
    const auto inFlightBefore = counters.httpRequestsInFlight.load();
    std::atomic<bool> release{false};
    TestServer server([&](const Request&, ResponseWriter& response) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!release) {
            timer.expires_after(2ms);
            co_await timer.async_wait(kAsTuple);
        }
        co_await response.write("released");
    });
    {
        TestClient client(server.port());
        client.send(get("/hold"));
        EXPECT_TRUE(
            eventually([&] { return counters.httpRequestsInFlight == inFlightBefore + 1; }));
        EXPECT_EQ(counters.httpConnectionsOpen, openBefore + 1);
        release = true;
        ASSERT_TRUE(client.read());
        EXPECT_TRUE(eventually([&] { return counters.httpRequestsInFlight == inFlightBefore; }));
    }
    EXPECT_TRUE(eventually([&] { return counters.httpConnectionsOpen == openBefore; }));
}

TEST(ServerStop, RefusesNewConnectionsAndServesTheOpenOnesOn) {
    std::atomic<bool> release{false};
    ServerOptions twoThreads;
    twoThreads.threads = 2;
    TestServer server(
        [&](const Request& request, ResponseWriter& response) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (request.path == "/hold" && !release) {
                timer.expires_after(2ms);
                co_await timer.async_wait(kAsTuple);
            }
            co_await response.write(request.path);
        },
        twoThreads);
    TestClient held(server.port());
    held.send(get("/hold"));
    TestClient idle(server.port());
    ASSERT_TRUE(idle.exchange(get("/before")));

    const std::function<void()> stop = server.acceptingStop();
    stop();
    stop();  // a second stop changes nothing
    EXPECT_TRUE(eventually([&] {
        try {
            TestClient late(server.port());
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    }));
    // The request in flight ends, and a kept-alive connection is still served.
    release = true;
    const auto answer = held.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "/hold");
    const auto after = idle.exchange(get("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body(), "/after");
}

// bcrypt of "s3cret", cost 4.
constexpr const char* kSecretHash = "$2b$04$lSORh1qkVb3wybKB.ZtY8OLQJdT/FZlKANVwOE6D4N7lYIAZKazXu";

TEST(ServerSecurity, RefusesUnauthenticatedRequestsBeforeAnyHandler) {
    std::atomic<int> calls{0};
    ServerOptions options;
    options.security.users = {{"prometheus", kSecretHash}};
    options.security.headers = {{"X-Frame-Options", "DENY"}};
    TestServer server(testHandler(calls), options);
    const std::string good = "Authorization: Basic cHJvbWV0aGV1czpzM2NyZXQ=\r\n";
    const std::string refused[] = {
        get("/metrics"),
        get("/", "1.1", "Host: h\r\nAuthorization: Basic cHJvbWV0aGV1czpzM2NyZXQh\r\n"),
        get("/", "1.1", "Host: h\r\nAuthorization: Basic cm9vdDpzM2NyZXQ=\r\n"),
        "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    for (const std::string& request : refused) {
        TestClient client(server.port());
        const auto response = client.exchange(request);
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->result_int(), 401) << request;
        EXPECT_EQ((*response)["WWW-Authenticate"], "Basic") << request;
        EXPECT_EQ((*response)["X-Frame-Options"], "DENY") << request;
        EXPECT_EQ(response->body(), "Unauthorized\n") << request;
    }
    EXPECT_EQ(calls, 0);

    TestClient client(server.port());
    for (int i = 0; i < 2; ++i) {
        const auto response = client.exchange(get("/metrics", "1.1", "Host: h\r\n" + good));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
        EXPECT_EQ(response->body(), "GET /metrics");
        EXPECT_EQ((*response)["X-Frame-Options"], "DENY");
    }
    EXPECT_EQ(calls, 2);
}

TEST(ServerListen, ListensOnTheGivenHostOnly) {
    std::atomic<int> calls{0};
    ServerOptions options;
    options.host = "127.0.0.2";
    options.port = 0;
    TestServer server(testHandler(calls), options);
    // The loopback address of the server answers; 127.0.0.1 is another address.
    TestClient refusedClient;
    EXPECT_THROW(refusedClient.connect(server.port()), std::exception);
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.2"), server.port()});
    EXPECT_TRUE(socket.is_open());
}

TEST(ServerListen, FailureNamesAddressCallAndReason) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor occupant(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = occupant.local_endpoint().port();
    const std::string expected =
        "listen tcp :" + std::to_string(port) + ": bind: address already in use";
    ServerOptions options;
    options.port = port;
    options.threads = 1;
    const Handler unused = [](const Request&, ResponseWriter&) -> asio::awaitable<void> {
        co_return;
    };

    const auto opened = Server::open(ioc, unused, options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, expected);
    EXPECT_EQ(serve(ioc, unused, options).text, expected);
}

// Runs out of file descriptors for as long as it lives: no new one can be opened.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorsExhausted() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST_F(ServerTest, RetriesTemporaryAcceptFailures) {
    TestClient client;
    testing::internal::CaptureStderr();
    {
        DescriptorsExhausted exhausted;
        client.connect(server_.port());  // completes in the kernel; accepting it fails
        std::this_thread::sleep_for(100ms);
    }
    const auto response = client.exchange(get("/served"));
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "GET /served");
    const std::string failure =
        "http: Accept error: accept tcp [::]:" + std::to_string(server_.port()) +
        ": accept: too many open files; retrying in ";
    EXPECT_NE(diagnostics.find(failure + "5ms\n"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find(failure + "10ms\n"), std::string::npos) << diagnostics;
}

}  // namespace
}  // namespace http
