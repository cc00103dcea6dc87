#include "http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/test_client.hpp"

namespace http {
namespace {

using test::TestClient;
using test::TestServer;

// A handler that answers with a fixed body and counts its calls.
Handler answering(std::string body, std::atomic<int>& calls) {
    return [body = std::move(body), &calls](
               const Request&, ResponseWriter& response) -> boost::asio::awaitable<void> {
        ++calls;
        co_await response.write(body);
    };
}

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() : server_(makeRouter()) {}

    Router makeRouter() {
        Router router;
        router.add("/metrics", answering("metrics", metricsCalls_));
        router.add("/", answering("index", otherCalls_));
        router.add("/twice", answering("first", otherCalls_));
        router.add("/twice", answering("second", otherCalls_));
        return router;
    }

    std::optional<test::Response> get(const std::string& method, const std::string& target) {
        TestClient client(server_.port());
        return client.exchange(method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }

    std::atomic<int> metricsCalls_{0};
    std::atomic<int> otherCalls_{0};
    TestServer server_;
};

TEST_F(RouterTest, RoutesByExactDecodedPathOnly) {
    struct Case {
        const char* method;
        const char* target;
        int metricsCalls;  // calls of the "/metrics" route the request makes
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/metrics?x=1", 1, 200, "metrics"},
        {"DELETE", "/metrics", 1, 200, "metrics"},
        {"GET", "http://example.com/metrics", 1, 200, "metrics"},
        {"GET", "/metrics/", 0, 404, "404 page not found\n"},
        {"GET", "/METRICS", 0, 404, "404 page not found\n"},
        {"GET", "/metric", 0, 404, "404 page not found\n"},
        {"GET", "/metrics%2F", 0, 404, "404 page not found\n"},
        {"GET", "/", 0, 200, "index"},
        {"GET", "/twice", 0, 200, "first"},
    };
    for (const auto& c : cases) {
        const int before = metricsCalls_;
        const auto response = get(c.method, c.target);
        ASSERT_TRUE(response) << c.method << " " << c.target;
        EXPECT_EQ(response->result_int(), c.status) << c.target;
        EXPECT_EQ(response->body(), c.body) << c.target;
        EXPECT_EQ(metricsCalls_ - before, c.metricsCalls) << c.target;
        if (c.status == 404) {
            EXPECT_EQ((*response)["Content-Type"], "text/plain; charset=utf-8");
            EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
        }
    }
}

TEST_F(RouterTest, RedirectsPathsNotInCleanForm) {
    struct Case {
        const char* target;
        const char* location;
    };
    const Case cases[] = {
        {"//metrics?x=1", "/metrics?x=1"},
        {"/%2Fmetrics", "/metrics"},
        {"/a/../metrics", "/metrics"},
        {"/./", "/"},
        {"/..", "/"},
        {"//metrics?", "/metrics?"},
        {"/a//b%20c/", "/a/b%20c/"},
        {"/x/..%2F%3F", "/%3F"},
        {"http://example.com:9393//metrics?x=1", "http://example.com:9393/metrics?x=1"},
        {"http://example.com", "http://example.com/"},
    };
    for (const auto& c : cases) {
        const auto response = get("GET", c.target);
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->result_int(), 301) << c.target;
        EXPECT_EQ((*response)["Location"], c.location) << c.target;
        EXPECT_EQ(response->body(), "") << c.target;
        EXPECT_EQ((*response)["Content-Length"], "0") << c.target;
    }
    EXPECT_EQ(metricsCalls_, 0);
    EXPECT_EQ(otherCalls_, 0);
}

}  // namespace
}  // namespace http
