/*
 * Checks query escaping, the URL and form builders and the host checker against fixed expected
 * texts. It also checks the keygen and requestPan paths against a simulated Panorama running as a
 * child process. The fixture starts the simulator with fixed credentials and key. It reads back
 * the requests the simulator received through its control endpoint. run drives one request on its
 * own io_context until the request finishes.
 */
#include "panorama/panoBaseRequest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <optional>

#include "https/testing/child_server.hpp"
#include "panorama/panoramaHost.hpp"

namespace {

using https::testkit::ChildServer;
using https::testkit::controlRequest;
using https::testkit::sourcePath;

// One escaping case: the raw input and the exact percent-encoded text expected for it.
struct EscapeCase {
    std::string value;
    std::string want;
};

// Test names show the expected text, which is printable.
void PrintTo(const EscapeCase& row, std::ostream* out) {
    *out << row.want;
}

class QueryEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(QueryEscapeTest, EncodesEverythingButUnreserved) {
    EXPECT_EQ(queryEscape(GetParam().value), GetParam().want);
}

// Covers the empty value, the unreserved characters left as they are, reserved punctuation, and an
// XML command as requestPan sends it. It also covers non-ASCII bytes and NUL, DEL and 0xFF, each
// becoming its own upper-case %XX.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryEscapeTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"AZaz09-._~", "AZaz09-._~"},
                    EscapeCase{"a b", "a%20b"},
                    EscapeCase{"&#%+/<>=?", "%26%23%25%2B%2F%3C%3E%3D%3F"},
                    EscapeCase{"<show><devices><all></all></devices></show>",
                               "%3Cshow%3E%3Cdevices%3E%3Call%3E%3C%2Fall%3E%3C%2Fdevices%3E%3C%"
                               "2Fshow%3E"},
                    EscapeCase{"w\xC3\xB6rd \xE2\x82\xAC", "w%C3%B6rd%20%E2%82%AC"},
                    EscapeCase{std::string("\0\x7F\xFF", 3), "%00%7F%FF"}));

// url holds a builder's output, computed when the cases are instantiated; want is the text it must
// equal.
struct UrlCase {
    std::string url;
    std::string want;
};

void PrintTo(const UrlCase& row, std::ostream* out) {
    *out << row.want;
}

class UrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTest, JoinsTheParts) {
    EXPECT_EQ(GetParam().url, GetParam().want);
}

// Covers an encoded key and command, an empty key, and host:port and [IPv6]:port kept verbatim. It
// also covers form values with blanks and reserved characters, an empty password, and a bare IPv6
// address gaining brackets while a bracketed one keeps its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlTest,
    testing::Values(UrlCase{operationalUrl("pano.example", "K+y=", "op", "<a/>"),
                            "https://pano.example/api?key=K%2By%3D&type=op&cmd=%3Ca%2F%3E"},
                    UrlCase{operationalUrl("10.1.2.3:8443", "", "op", "x y"),
                            "https://10.1.2.3:8443/api?key=&type=op&cmd=x%20y"},
                    UrlCase{keygenUrl("pano.example"), "https://pano.example/api?type=keygen"},
                    UrlCase{keygenUrl("[::1]:9443"), "https://[::1]:9443/api?type=keygen"},
                    UrlCase{keygenForm("ad min", "p&ss#"), "user=ad%20min&password=p%26ss%23"},
                    UrlCase{keygenForm("admin", ""), "user=admin&password="},
                    UrlCase{operationalUrl("::1", "k", "op", "c"),
                            "https://[::1]/api?key=k&type=op&cmd=c"},
                    UrlCase{operationalUrl("[2001:db8::1]", "k", "op", "c"),
                            "https://[2001:db8::1]/api?key=k&type=op&cmd=c"}));

// Names, IPv4 addresses, bare and bracketed IPv6 addresses and the highest port, 65535, must all
// pass.
TEST(PanoramaHostTest, AcceptsHostPortAndIpv6Forms) {
    for (const char* host :
         {"panorama", "pano.example.com", "pano.example.com:8443", "10.0.0.5", "10.0.0.5:443",
          "::1", "2001:db8::1", "[::1]", "[2001:db8::1]:9443", "localhost:65535"}) {
        EXPECT_TRUE(checkPanoramaHost(host).ok()) << host;
    }
}

TEST(PanoramaHostTest, RefusesWhatIsNoHostAndShowsTheExpectedForms) {
    struct Case {
        std::string host;
        std::string problem;
    };
    // Each refused host must name its own problem, e.g. port 0 and port 65536 both count as a bad
    // port. Every error must also show the accepted forms and hold no newline, so a newline in the
    // input cannot split the log line.
    const std::vector<Case> cases = {
        {"https://panorama.example:443", "\"https://panorama.example:443\" has a scheme"},
        {"localhost:34583/", "has a path"},
        {"pano/api", "has a path"},
        {"pano?x=1", "has a query"},
        {"pano#top", "has a fragment"},
        {"pano example", "holds blanks"},
        {" pano", "holds blanks"},
        {"admin@pano", "has a user name"},
        {"pano:", "has a bad port"},
        {"pano:0", "has a bad port"},
        {"pano:65536", "has a bad port"},
        {"pano:44x", "has a bad port"},
        {":443", "has no host name"},
        {"[::1]:", "has a bad port"},
        {"[::1]x", "has a bad port"},
        {"[pano]:443", "not an IPv6 address"},
        {"a:b:c", "is not a valid IPv6 address"},
        {"pano\nINFO", "holds control characters"},
    };
    for (const Case& c : cases) {
        const auto checked = checkPanoramaHost(c.host);
        ASSERT_FALSE(checked.ok()) << c.host;
        EXPECT_NE(checked.error().text.find(c.problem), std::string::npos) << checked.error().text;
        EXPECT_NE(checked.error().text.find("expected host, host:port or [IPv6]:port"),
                  std::string::npos);
        EXPECT_EQ(checked.error().text.find('\n'), std::string::npos);
    }
}

// Credentials and key hold blanks, reserved characters and non-ASCII bytes. The tests pass only if
// the encoding here and the simulator's decoding round-trip them exactly.
constexpr char kUser[] = "us er&#%+\xC3\xBC";
constexpr char kPassword[] = "pa&ss #%+w\xC3\xB6rd/?=";
constexpr char kKey[] = "LUFRPT1+k/ey==";
constexpr char kInventoryCommand[] = "<show><devices><all></all></devices></show>";

// The simulated Panorama, accepting exactly kUser and kPassword and handing out kKey.
class PanoramaTest : public testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the simulator pick its port, which port() reads back. It serves five devices
        // and accepts only these credentials.
        sim_.emplace(sourcePath("tools/panorama-sim/panorama_sim.py"),
                     std::vector<std::string>{"--port", "0", "--devices", "5", "--user", kUser,
                                              "--password", kPassword, "--key", kKey});
        ASSERT_TRUE(sim_->ready()) << sim_->failure();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(sim_->port()); }
    // The simulator's CA file, taken from its ready info, is what every client in these tests
    // trusts.
    std::string ca() const { return sim_->readyInfo().at("ca").as_string().c_str(); }

    // The requests the simulator received, each with its method, its decoded query
    // parameters ("query") and its decoded form body ("form").
    std::vector<boost::json::object> receivedRequests() const {
        // If the control endpoint is unreachable, the result is an empty list, which the size
        // assertions then catch.
        const auto answer = controlRequest("GET", "https://" + host() + "/_sim/requests", "", ca());
        std::vector<boost::json::object> received;
        if (!answer.ok) return received;
        // Named: a range-for over a member of a temporary outlives the temporary.
        const auto requests = boost::json::parse(answer.body);
        for (const auto& request : requests.as_array()) {
            received.push_back(request.as_object());
        }
        return received;
    }

    // The decoded query parameters of the requests the simulator received.
    std::vector<boost::json::object> receivedQueries() const {
        // Same fetch as receivedRequests, keeping only each request's decoded query object.
        const auto answer = controlRequest("GET", "https://" + host() + "/_sim/requests", "", ca());
        std::vector<boost::json::object> queries;
        if (!answer.ok) return queries;
        const auto requests = boost::json::parse(answer.body);
        for (const auto& request : requests.as_array()) {
            queries.push_back(request.at("query").as_object());
        }
        return queries;
    }

    // Optional, so SetUp can start the server itself and stop the test through ASSERT when the
    // start failed.
    std::optional<ChildServer> sim_;
};

// What run collected: the response, if the coroutine ended without an exception, and every body
// chunk in order.
struct Fetched {
    std::optional<https::Response> response;
    std::string body;
};

template <class Start>
Fetched run(Start start) {
    // A fresh io_context per call: io.run() returns once the spawned request and its completion
    // handler are done, so fetched is complete when run returns.
    boost::asio::io_context io;
    Fetched fetched;
    boost::asio::co_spawn(io, start([&](std::string_view chunk) { fetched.body.append(chunk); }),
                          [&](std::exception_ptr failure, https::Response response) {
                              // After an exception, response stays empty, and the tests'
                              // ASSERT_TRUE(fetched.response) reports it.
                              if (!failure) fetched.response = std::move(response);
                          });
    io.run();
    return fetched;
}

TEST_F(PanoramaTest, KeygenCredentialsReachPanoramaUnchanged) {
    https::ClientOptions options;
    options.caFile = ca();
    https::Client client(options);
    const auto url = keygenUrl(host());
    const auto form = keygenForm(kUser, kPassword);
    // Posts through the client directly rather than requestPan, so keygenUrl and keygenForm are
    // checked on their own.
    const auto fetched = run([&](auto onBody) { return client.postForm(url, form, onBody); });

    ASSERT_TRUE(fetched.response);
    ASSERT_TRUE(fetched.response->ok()) << fetched.response->error;
    // The simulator hands out the key only for exactly the configured credentials.
    EXPECT_EQ(fetched.response->status, 200);
    EXPECT_NE(fetched.body.find(std::string("<key>") + kKey + "</key>"), std::string::npos)
        << fetched.body;
    const auto requests = receivedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("method").as_string(), "POST");
    EXPECT_EQ(requests[0].at("headers").at("Content-Type").as_string(),
              "application/x-www-form-urlencoded");
    // The simulator decodes the form, so equality with the raw constants shows the encoding lost
    // nothing.
    const auto& received = requests[0].at("form").as_object();
    EXPECT_EQ(received.at("user").as_string(), kUser);
    EXPECT_EQ(received.at("password").as_string(), kPassword);
    // The URL carries nothing but the request type.
    EXPECT_EQ(requests[0].at("raw_query").as_string(), "type=keygen");
}

// A redirected key request goes on as a GET without its body: the credentials reach the
// first server only.
TEST_F(PanoramaTest, RedirectedKeyRequestLeavesItsFormBehind) {
    https::ClientOptions options;
    options.caFile = ca();
    https::Client client(options);
    // For each of 301, 302 and 303, the request log is cleared and the simulator is told to
    // redirect only the keygen POST.
    for (const int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(controlRequest("DELETE", "https://" + host() + "/_sim/requests", "", ca()).ok);
        ASSERT_TRUE(controlRequest(
                        "POST", "https://" + host() + "/_sim/faults",
                        R"({"redirect_post": )" + std::to_string(status) + R"(, "only": "keygen"})",
                        ca())
                        .ok);
        run([&](auto onBody) {
            return client.postForm(keygenUrl(host()), keygenForm(kUser, kPassword), onBody);
        });
        const auto requests = receivedRequests();
        // There must be exactly two requests: the original POST carrying the password, then a GET
        // with an empty form and no password in its query.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].at("method").as_string(), "POST");
        EXPECT_EQ(requests[0].at("form").at("password").as_string(), kPassword);
        EXPECT_EQ(requests[1].at("method").as_string(), "GET");
        EXPECT_TRUE(requests[1].at("form").as_object().empty());
        EXPECT_EQ(requests[1].at("raw_query").as_string().find("password"), std::string::npos);
    }
}

// requestPan goes through the Panorama's own client, which trusts the simulator's CA.
class RequestPanTest : public PanoramaTest {
  protected:
    // The host is a parameter, so a test can point the Panorama at an address where nothing
    // listens.
    Panorama panorama(const std::string& host) {
        https::ClientOptions options;
        options.caFile = ca();
        return Panorama(host, kUser, kPassword, options);
    }
};

TEST_F(RequestPanTest, SendsKeyTypeAndCommand) {
    Panorama pano = panorama(host());
    std::string key = kKey;
    std::string type = "op";
    std::string command = kInventoryCommand;
    // The arguments are overwritten after requestPan returns but before its awaitable runs. The
    // simulator still receiving the originals shows the URL was built inside the call.
    const auto fetched = run([&](auto onBody) {
        auto request = requestPan(pano, key, type, command, onBody);
        // The request holds no view of its arguments.
        key.assign(key.size(), '#');
        type.assign(type.size(), '#');
        command.assign(command.size(), '#');
        return request;
    });

    ASSERT_TRUE(fetched.response);
    ASSERT_TRUE(fetched.response->ok()) << fetched.response->error;
    // Finding "<devices>" in the body shows the inventory command arrived whole.
    EXPECT_NE(fetched.body.find("<devices>"), std::string::npos) << fetched.body;
    const auto queries = receivedQueries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].at("key").as_string(), kKey);
    EXPECT_EQ(queries[0].at("type").as_string(), "op");
    EXPECT_EQ(queries[0].at("cmd").as_string(), kInventoryCommand);
}

TEST_F(RequestPanTest, FailureTextCarriesNoKey) {
    Panorama pano = panorama("127.0.0.1:1");  // nothing listens there
    const auto fetched =
        run([&](auto onBody) { return requestPan(pano, kKey, "op", kInventoryCommand, onBody); });

    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->failure, https::Response::Failure::Request);
    // The error quotes the URL only up to its path. Both the raw and the percent-encoded key must
    // be absent, and the lack of any "?" shows no query was quoted.
    EXPECT_EQ(fetched.response->error.rfind("Get \"https://127.0.0.1:1/api\": ", 0), 0u)
        << fetched.response->error;
    for (const std::string& secret : {std::string(kKey), queryEscape(kKey)}) {
        EXPECT_EQ(fetched.response->error.find(secret), std::string::npos)
            << fetched.response->error;
    }
    EXPECT_EQ(fetched.response->error.find('?'), std::string::npos) << fetched.response->error;
}

}  // namespace
