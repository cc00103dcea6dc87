/*
 * Tests the HTTPS client against a simulator child process that is started once for the whole test
 * binary and reset before each test through its control endpoints: a fault setting shapes its next
 * answers, and the requests it received can be read back and cleared. Each test builds a Client
 * that trusts the simulator's CA, runs the request on an io_context of its own through fetch or an
 * explicit co_spawn, and checks the Response, the body handed to the consumer, and that error
 * texts carry no secret from the query. A bare loopback socket stands for a server that never
 * speaks TLS. A CONNECT proxy child process records each tunnel it opens.
 */
#include "https/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/runtime_counters.hpp"
#include "https/testing/child_server.hpp"

namespace https {
namespace {

using namespace std::chrono_literals;
using testkit::ChildServer;
using testkit::controlRequest;
using testkit::sourcePath;

constexpr char kUser[] = "admin";
// Each secret holds characters that a query has to percent-encode (space as %20, & as %26, # as
// %23), so the tests can look for both the raw and the escaped form in an error text.
constexpr char kPassword[] = "pa ss&wd#1";
constexpr char kPasswordEscaped[] = "pa%20ss%26wd%231";
// Its +, / and = become %2B, %2F and %3D in the escaped form below.
constexpr char kKey[] = "K3y+/=secret";
constexpr char kKeyEscaped[] = "K3y%2B%2F%3Dsecret";

ChildServer& simulator() {
    // A function-local static: the simulator starts on first use and serves every test that
    // follows. With "--port 0" it picks a free port, read back through port(). Its certificate
    // names loopback by both name and address, and also panorama.test for the proxy tests.
    static ChildServer sim(
        sourcePath("tools/panorama-sim/panorama_sim.py"),
        {"--port", "0", "--devices", "5", "--cert-names", "localhost,127.0.0.1,panorama.test",
         "--user", kUser, "--password", kPassword, "--key", kKey});
    return sim;
}

std::string simCa() {
    // The path of the CA file comes from the JSON the simulator reports once it is ready.
    return simulator().readyInfo().at("ca").as_string().c_str();
}

std::string simBase(const std::string& host = "127.0.0.1") {
    // The default host is the loopback address; the proxy tests pass other names that the
    // certificate also covers.
    return "https://" + host + ":" + std::to_string(simulator().port());
}

// A key-generation URL that carries every secret of the tests in its query.
std::string secretUrl(const std::string& base) {
    // Every secret sits in the query, so an error text that names only base + "/api" shows none of
    // them.
    return base + "/api?type=keygen&user=" + kUser + "&password=" + kPasswordEscaped +
           "&key=" + kKeyEscaped;
}

void setFaults(const std::string& json) {
    // A fatal assertion inside a helper returns only from the helper; the calling test goes on,
    // and its own checks then fail.
    ASSERT_TRUE(controlRequest("POST", simBase() + "/_sim/faults", json, simCa()).ok) << json;
}

boost::json::array receivedRequests() {
    auto answer = controlRequest("GET", simBase() + "/_sim/requests", "", simCa());
    // A failed control request yields an empty array, so the size checks that follow fail instead
    // of a parse throwing.
    return answer.ok ? boost::json::parse(answer.body).as_array() : boost::json::array{};
}

void clearReceivedRequests() {
    ASSERT_TRUE(controlRequest("DELETE", simBase() + "/_sim/requests", "", simCa()).ok);
}

ClientOptions trustingSimulator() {
    ClientOptions options;
    options.caFile = simCa();
    return options;
}

// A text of the given length that gzip cannot shrink to nothing.
std::string varied(size_t length) {
    std::string text;
    // A fixed seed makes every call with the same length return the same text.
    unsigned state = 12345;
    while (text.size() < length) {
        // A linear congruential step; unsigned arithmetic wraps modulo 2^32 by definition. The
        // letter is taken from the bits above 16, since the low bits of such a generator repeat
        // after short cycles.
        state = state * 1103515245 + 12345;
        text.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    return text;
}

// `response` is set only when the coroutine ended without an exception; `failure` then holds that
// exception instead.
struct Fetched {
    std::optional<Response> response;
    std::exception_ptr failure;
    std::string body;
};

Fetched fetch(Client& client, const std::string& url) {
    // A fresh io_context per call. io.run() returns once the request has completed, because the
    // work tracked by the client ends with the completion.
    boost::asio::io_context io;
    Fetched fetched;
    boost::asio::co_spawn(
        io, client.get(url, [&](std::string_view chunk) { fetched.body.append(chunk); }),
        [&](std::exception_ptr failure, Response response) {
            fetched.failure = failure;
            if (!failure) fetched.response = std::move(response);
        });
    io.run();
    return fetched;
}

void expectNoSecrets(const std::string& text) {
    // No '?' at all: the error text must not show even an empty query.
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
    for (const char* secret : {kPassword, kPasswordEscaped, kKey, kKeyEscaped}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

class SimulatorTest : public testing::Test {
  protected:
    void SetUp() override {
        // Faults and recorded requests are cleared first, so each test sees only its own.
        ASSERT_TRUE(simulator().ready()) << simulator().failure();
        setFaults("{}");
        clearReceivedRequests();
    }
    // Clearing again here keeps a failed test's fault from shaping the next test.
    void TearDown() override { setFaults("{}"); }
};

class StatusTest : public SimulatorTest, public testing::WithParamInterface<int> {};

TEST_P(StatusTest, BodyIsHandedOverWhateverTheStatus) {
    const std::string body = "<response status=\"error\"><result/></response>";
    // The JSON string escapes the quotes of the body, so the C++ literal escapes both the
    // backslash and the quote.
    setFaults("{\"status\": " + std::to_string(GetParam()) + ", \"body\": \"" +
              "<response status=\\\"error\\\"><result/></response>\"}");
    Client client(trustingSimulator());
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    // ok() tracks only whether the body was read whole; an error status still counts as success,
    // with the status reported apart.
    EXPECT_TRUE(fetched.response->ok()) << fetched.response->error;
    EXPECT_EQ(fetched.response->status, GetParam());
    EXPECT_EQ(fetched.body, body);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest, testing::Values(200, 403, 500));

TEST_F(SimulatorTest, GzipAnswerIsHandedOverDecoded) {
    const std::string body = varied(20000);  // well above the size the server compresses
    setFaults("{\"body\": \"" + body + "\"}");
    Client client(trustingSimulator());
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    EXPECT_TRUE(fetched.response->ok()) << fetched.response->error;
    EXPECT_EQ(fetched.body, body);
    // The simulator recorded exactly this one request, with the client offering gzip and nothing
    // else.
    const auto requests = receivedRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0].at("headers").as_object();
    ASSERT_TRUE(headers.contains("Accept-Encoding"));
    EXPECT_EQ(headers.at("Accept-Encoding").as_string(), "gzip");
}

// The answer reaches the client as sent; only identity and gzip are decoded, and a gzip label
// on a body that is not gzip fails like any other undecodable one.
TEST_F(SimulatorTest, AnswersInOtherContentEncodingsFailNamingThem) {
    const std::string body = varied(20000);
    const struct {
        const char* encoding;
        // The empty string marks a case whose answer is handed over as it is.
        const char* error;  // empty when the body is handed over as it is
    } cases[] = {
        {"identity", ""},
        {"IDENTITY", ""},
        {"br", "unsupported Content-Encoding \"br\""},
        {"gzip, gzip", "unsupported Content-Encoding \"gzip, gzip\""},
        {"gzip", "gzip answer without a gzip header"},
    };
    Client client(trustingSimulator());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        setFaults("{\"body\": \"" + body + "\", \"content_encoding\": \"" + c.encoding + "\"}");
        const auto fetched = fetch(client, secretUrl(simBase()));
        ASSERT_TRUE(fetched.response);
        // `*c.error == '\0'` tests for the empty error text, that is a case expected to succeed;
        // the others must fail as a body read, with the text found in the error.
        if (*c.error == '\0') {
            EXPECT_TRUE(fetched.response->ok()) << fetched.response->error;
            EXPECT_EQ(fetched.body, body);
            continue;
        }
        EXPECT_EQ(fetched.response->failure, Response::Failure::BodyRead);
        EXPECT_NE(fetched.response->error.find(c.error), std::string::npos)
            << fetched.response->error;
        expectNoSecrets(fetched.response->error);
    }
}

// What a consumer throws must not unwind through libcurl: the transfer fails as a body read,
// is counted out of the requests in flight, and the client goes on serving.
TEST_F(SimulatorTest, AThrowingBodyConsumerFailsOnlyItsTransfer) {
    setFaults("{\"body\": \"" + varied(20000) + "\"}");
    Client client(trustingSimulator());
    auto& inFlight = base::runtimeCounters().upstreamRequestsInFlight;
    const auto before = inFlight.load();
    // One exception derived from std::exception and one that is not, so both kinds of throw are
    // covered.
    const std::function<void()> throwers[] = {
        [] { throw std::bad_alloc(); },
        [] { throw 42; },
    };
    for (const auto& thrower : throwers) {
        boost::asio::io_context io;
        std::optional<Response> response;
        boost::asio::co_spawn(
            io, client.get(secretUrl(simBase()), [&](std::string_view) { thrower(); }),
            [&](std::exception_ptr failure, Response outcome) {
                ASSERT_FALSE(failure);
                response = std::move(outcome);
            });
        io.run();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->failure, Response::Failure::BodyRead);
        EXPECT_NE(response->error.find("body consumer failed"), std::string::npos)
            << response->error;
        // The in-flight counter is back to its starting value after each failed transfer.
        EXPECT_EQ(inFlight.load(), before);
    }
    // A last ordinary request shows the client still serves after both failures.
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    EXPECT_TRUE(fetched.response->ok()) << fetched.response->error;
}

TEST_F(SimulatorTest, ParallelRequestsAllSucceed) {
    Client client(trustingSimulator());
    boost::asio::io_context io;
    constexpr int kRequests = 16;
    std::vector<std::string> bodies(kRequests);
    std::vector<std::optional<Response>> responses(kRequests);
    // Sixteen coroutines on one io_context and one thread; each consumer appends only to its own
    // slot, indexed by i.
    for (int i = 0; i < kRequests; ++i) {
        boost::asio::co_spawn(
            io,
            client.get(secretUrl(simBase()),
                       [&bodies, i](std::string_view chunk) { bodies[i].append(chunk); }),
            [&responses, i](std::exception_ptr failure, Response response) {
                if (!failure) responses[i] = std::move(response);
            });
    }
    io.run();
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(responses[i]) << i;
        EXPECT_TRUE(responses[i]->ok()) << responses[i]->error;
        // The simulator's answer carries the key decoded from the query, so it also shows that the
        // escaped secrets arrived as sent.
        EXPECT_NE(bodies[i].find(std::string("<key>") + kKey + "</key>"), std::string::npos)
            << bodies[i];
    }
    // Every transfer has been counted out once io.run() has returned.
    EXPECT_EQ(base::runtimeCounters().upstreamRequestsInFlight.load(), 0);
}

TEST_F(SimulatorTest, SlowAnswerOnAnEstablishedConnectionIsNoHandshakeTimeout) {
    // Each answer waits 0.6 s, three times the 200 ms handshake bound below, so the bound must
    // stop counting once the handshake is done.
    setFaults(R"({"delay": 0.6})");
    auto options = trustingSimulator();
    options.tlsHandshakeTimeout = 200ms;
    Client client(options);
    // The second round reuses the pooled connection, with no handshake before its wait.
    for (int round = 0; round < 2; ++round) {  // a new connection, then a reused one
        const auto fetched = fetch(client, secretUrl(simBase()));
        ASSERT_TRUE(fetched.response);
        EXPECT_TRUE(fetched.response->ok()) << fetched.response->error;
    }
}

// A row for FailureTest: the faults to set, an adjustment of the options, the expected kind of
// failure and a text the error must contain; an empty errorPart matches any error, since find("")
// returns 0.
struct FailureCase {
    const char* name;
    std::string faults;
    std::function<void(ClientOptions&)> adjust;
    Response::Failure failure;
    const char* errorPart;
};

// gtest prints a failing parameter through PrintTo; this prints only the row's name.
void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

class FailureTest : public SimulatorTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailsWithoutLeakingSecrets) {
    const auto& row = GetParam();
    setFaults(row.faults);
    auto options = trustingSimulator();
    row.adjust(options);
    Client client(options);
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->failure, row.failure) << fetched.response->error;
    EXPECT_EQ(fetched.response->error.rfind("Get \"" + simBase() + "/api\": ", 0), 0u)
        << fetched.response->error;
    EXPECT_NE(fetched.response->error.find(row.errorPart), std::string::npos)
        << fetched.response->error;
    expectNoSecrets(fetched.response->error);
}

// Namespace-scope objects of one file are initialised in the order they are defined, so this text
// is built before the rows below read it.
const std::string kTrickledBody = varied(3000);  // below the size the server compresses

// Rows: a redirect loop; a 200000-byte header against the 100 KiB limit; a connection dropped
// inside the body, where any error text passes; a 5 s delay against a 500 ms request bound; and a
// body trickled past a 1 s bound. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    testing::Values(FailureCase{"RedirectLoop", R"({"redirect_loop": true})", [](ClientOptions&) {},
                                Response::Failure::Request, "redirects"},
                    FailureCase{"HugeHeader", R"({"huge_header": 200000})", [](ClientOptions&) {},
                                Response::Failure::Request, "header larger than 100 KiB"},
                    FailureCase{"DropMidBody",
                                R"({"drop_mid_body": true, "body": ")" + kTrickledBody + "\"}",
                                [](ClientOptions&) {}, Response::Failure::BodyRead, ""},
                    FailureCase{"NoAnswer", R"({"delay": 5})",
                                [](ClientOptions& options) { options.requestTimeout = 500ms; },
                                Response::Failure::Request, "timed out"},
                    FailureCase{"BodyTooSlow",
                                R"({"trickle": 1000, "body": ")" + kTrickledBody + "\"}",
                                [](ClientOptions& options) { options.requestTimeout = 1000ms; },
                                Response::Failure::BodyRead, "timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatorTest, RedirectLoopStopsAfterTenRequests) {
    setFaults(R"({"redirect_loop": true})");
    Client client(trustingSimulator());
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->failure, Response::Failure::Request);
    // With maxRedirects at its default of 9, the tenth request's redirect is the one that fails
    // it.
    EXPECT_EQ(receivedRequests().size(), 10u);
}

TEST_F(SimulatorTest, UntrustedCertificateFailsTheRequest) {
    // With no caFile, the simulator's own CA is not among the trusted roots.
    Client client(ClientOptions{});  // the system's roots only
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->failure, Response::Failure::Request);
    EXPECT_NE(fetched.response->error.find("certificate"), std::string::npos)
        << fetched.response->error;
    expectNoSecrets(fetched.response->error);
    // The handshake fails before any HTTP request is sent, so the simulator records none.
    EXPECT_TRUE(receivedRequests().empty());
}

TEST(CertificateHostTest, CertificateForAnotherHostFailsTheRequest) {
    // A simulator of its own, whose certificate names only wrong.example; this test runs without
    // the fixture, so the shared simulator is not involved.
    ChildServer sim(sourcePath("tools/panorama-sim/panorama_sim.py"),
                    {"--port", "0", "--devices", "1", "--cert-names", "wrong.example"});
    ASSERT_TRUE(sim.ready()) << sim.failure();
    ClientOptions options;
    options.caFile = sim.readyInfo().at("ca").as_string().c_str();
    Client client(options);
    // The check has to fail for an address and for a name alike.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const auto fetched = fetch(
            client, secretUrl("https://" + std::string(host) + ":" + std::to_string(sim.port())));
        ASSERT_TRUE(fetched.response);
        EXPECT_EQ(fetched.response->failure, Response::Failure::Request) << host;
        expectNoSecrets(fetched.response->error);
    }
}

// A TCP socket bound to a free loopback port, listening if asked: the kernel then completes
// TCP connections to it, but nobody ever reads from them.
class LoopbackSocket {
  public:
    // The zeroed address leaves port 0, so bind takes a free port, which getsockname then reads
    // back. A listen backlog of 8 lets the kernel complete TCP connections that nothing ever
    // accepts.
    explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening) listen(fd_, 8);
    }
    ~LoopbackSocket() { close(fd_); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    int port_ = 0;
};

TEST(TlsHandshakeTest, StalledHandshakeEndsAtItsBound) {
    // The TCP connection completes, but nothing ever answers the ClientHello, so only the
    // handshake bound of 500 ms can end the request.
    LoopbackSocket silent(true);
    ClientOptions options;
    options.tlsHandshakeTimeout = 500ms;
    Client client(options);
    const auto fetched = fetch(client, secretUrl(silent.base()));
    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->failure, Response::Failure::Request);
    // The whole error text is fixed: the URL without its query, then the cause.
    EXPECT_EQ(fetched.response->error, "Get \"" + silent.base() + "/api\": TLS handshake timeout");
}

TEST(UnreachableTest, RequestsThatCannotStartFail) {
    // Three kinds of failure before any answer: a refused connection, a URL with a space in its
    // host, and a plain http URL, which the client does not serve.
    LoopbackSocket closed(false);  // bound but not listening: connections are refused
    Client client;
    for (const std::string& base :
         {closed.base(), std::string("https://bad host"), std::string("http://127.0.0.1:1")}) {
        const auto fetched = fetch(client, secretUrl(base));
        ASSERT_TRUE(fetched.response) << base;
        EXPECT_EQ(fetched.response->failure, Response::Failure::Request) << base;
        EXPECT_EQ(fetched.response->status, 0);
        // Even a URL that does not parse is named in the same 'Get "…/api": ' form.
        EXPECT_EQ(fetched.response->error.rfind("Get \"" + base + "/api\": ", 0), 0u)
            << fetched.response->error;
        expectNoSecrets(fetched.response->error);
    }
}

TEST_F(SimulatorTest, CancelledRequestEndsAtOnceAndConsumesNothingLater) {
    // The answer waits 1.5 s; the cancellation comes at 200 ms.
    setFaults(R"({"delay": 1.5})");
    Client client(trustingSimulator());
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::atomic<int> chunks{0};
    std::exception_ptr failure;
    bool completed = false;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    // The completion handler is bound to the signal's slot, so emitting the signal reaches the
    // cancellation handler assigned in Impl::start.
    boost::asio::co_spawn(
        io, client.get(secretUrl(simBase()), [&](std::string_view) { ++chunks; }),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Response) {
            failure = error;
            completed = true;
            took = std::chrono::steady_clock::now() - started;
        }));
    boost::asio::steady_timer timer(io, 200ms);
    timer.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
    io.run();

    ASSERT_TRUE(completed);
    EXPECT_LT(took, 1500ms);  // before the server would have answered
    ASSERT_TRUE(failure);
    try {
        // The awaitable rethrows operation_aborted as a system_error, which the catch then checks.
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    // Waiting past the delayed answer shows that the removed transfer calls its consumer no more
    // and is counted out.
    std::this_thread::sleep_for(1500ms);  // past the delayed answer
    EXPECT_EQ(chunks.load(), 0);
    EXPECT_EQ(base::runtimeCounters().upstreamRequestsInFlight.load(), 0);
}

TEST_F(SimulatorTest, ADestroyedClientEndsItsOwnRequestsAndLeavesTheOthersRunning) {
    // The clients of a process share one engine: a client that goes takes only its own.
    setFaults(R"({"delay": 1})");
    // A unique_ptr, so the timer handler can destroy this client in the middle of the test, on the
    // io thread.
    auto leaving = std::make_unique<Client>(trustingSimulator());
    Client staying(trustingSimulator());
    boost::asio::io_context io;
    std::atomic<int> leftChunks{0};
    std::optional<std::exception_ptr> left;
    Fetched stayed;
    boost::asio::co_spawn(io, leaving->get(secretUrl(simBase()), [&](auto) { ++leftChunks; }),
                          [&](std::exception_ptr failure, Response) { left = failure; });
    boost::asio::co_spawn(
        io, staying.get(secretUrl(simBase()), [&](std::string_view c) { stayed.body.append(c); }),
        [&](std::exception_ptr failure, Response response) {
            stayed.failure = failure;
            if (!failure) stayed.response = std::move(response);
        });
    boost::asio::steady_timer timer(io, 200ms);
    // After 200 ms, well within the answer's 1 s delay.
    timer.async_wait([&](auto) { leaving.reset(); });
    io.run();

    ASSERT_TRUE(left.has_value());
    ASSERT_TRUE(*left);
    try {
        std::rethrow_exception(*left);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    // The leaving client's consumer was never called, while the staying one's request still
    // completed with the whole answer.
    EXPECT_EQ(leftChunks.load(), 0);
    ASSERT_TRUE(stayed.response) << "the other client's request failed";
    EXPECT_TRUE(stayed.response->ok()) << stayed.response->error;
    EXPECT_NE(stayed.body.find("<key>"), std::string::npos) << stayed.body;
}

TEST_F(SimulatorTest, CancelledRequestStopsReadingAtTheNextChunkHoweverFastTheyCome) {
    // The simulator option named huge asks for a very large answer that keeps the transfer busy.
    setFaults(R"({"huge": 50000000})");  // a body that keeps libcurl busy for a while
    Client client(trustingSimulator());
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::atomic<int> chunks{0};
    std::atomic<int> chunksWhenCancelled{-1};
    bool completed = false;
    boost::asio::co_spawn(
        io,
        client.get(secretUrl(simBase()),
                   [&](std::string_view) {
                       // Only the first chunk schedules the cancellation. post runs it on the io
                       // thread after this call returns, and it records how many chunks had
                       // arrived when it fired.
                       if (++chunks == 1) {
                           boost::asio::post(io, [&] {
                               chunksWhenCancelled = chunks.load();
                               cancel.emit(boost::asio::cancellation_type::terminal);
                           });
                       }
                   }),
        boost::asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr, Response) { completed = true; }));
    io.run();
    ASSERT_TRUE(completed);
    ASSERT_GE(chunksWhenCancelled.load(), 1);
    // The chunk being handed over when the cancellation came may still arrive, nothing after.
    EXPECT_LE(chunks.load() - chunksWhenCancelled.load(), 1);
}

// Runs `io` on `threads` threads until it runs out of work.
void runOn(boost::asio::io_context& io, int threads) {
    std::vector<std::thread> pool;
    // Each thread runs the same io_context; joining all of them returns once the context has no
    // work left.
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    for (auto& thread : pool) thread.join();
}

// Waits until `flag` is set or `limit` has passed; whether it was set.
bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return flag;
}

// The gather awaits both queries of a scrape on one strand, over the strand of the connection:
// their answers must still decode at the same time, on the threads of the pool.
TEST_F(SimulatorTest, AnswersAwaitedOnOneStrandDecodeSideBySide) {
    setFaults("{\"body\": \"" + varied(20000) + "\"}");
    Client client(trustingSimulator());
    boost::asio::io_context io;
    // A strand for the connection, with the gather's strand made on top of it, as the scrape nests
    // them.
    const boost::asio::any_io_executor connection = boost::asio::make_strand(io);
    auto strand = boost::asio::make_strand(connection);
    std::atomic<int> decoding{0};
    std::atomic<bool> bothAtOnce[2] = {false, false};
    std::atomic<int> completed{0};
    for (int i = 0; i < 2; ++i) {
        // `first` is mutable state of the lambda, so only the first chunk of each answer waits;
        // later chunks return at once.
        auto consumer = [&, i, first = true](std::string_view) mutable {
            if (!std::exchange(first, false)) return;
            ++decoding;
            // Held until the other answer is being decoded too, for at most a few seconds.
            const auto until = std::chrono::steady_clock::now() + 3s;
            // If the two consumers ran one after the other, `decoding` would stay at 1 here until
            // the 3 s ran out, and bothAtOnce would stay false.
            while (decoding < 2 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            bothAtOnce[i] = decoding == 2;
        };
        boost::asio::co_spawn(strand, client.get(secretUrl(simBase()), std::move(consumer)),
                              [&](std::exception_ptr, Response) { ++completed; });
    }
    // Three threads, so that two consumers can block at the same time and the rest of the work
    // still runs.
    runOn(io, 3);
    EXPECT_EQ(completed.load(), 2);
    EXPECT_TRUE(bothAtOnce[0] && bothAtOnce[1]) << "the answers were decoded one after the other";
}

// A consumer that does not keep up pauses only its own transfer: another request of the same
// client completes meanwhile, and the paused answer, resumed, arrives whole.
TEST_F(SimulatorTest, AStalledConsumerHoldsOnlyItsOwnTransfer) {
    // 2 MiB of varied letters still stays large after compression, so the transfer must pause many
    // times while its consumer is behind.
    const std::string large = varied(2 * 1024 * 1024);  // compressed, still many pause bounds
    setFaults("{\"body\": \"" + large + "\"}");
    Client client(trustingSimulator());
    boost::asio::io_context io;
    std::atomic<bool> otherDone{false};
    std::atomic<bool> otherDoneWhileStalled{false};
    std::string largeBody;
    std::optional<Response> largeResponse;
    auto stalling = [&, first = true](std::string_view chunk) mutable {
        // The first chunk starts a second request on io and blocks this consumer for up to 5 s
        // until that request is done; the second thread of runOn serves it.
        if (std::exchange(first, false)) {
            boost::asio::post(io, [&] {
                auto other = client.get(secretUrl(simBase()), [](std::string_view) {});
                boost::asio::co_spawn(io, std::move(other),
                                      [&](std::exception_ptr failure, Response response) {
                                          otherDone = !failure && response.ok();
                                      });
            });
            otherDoneWhileStalled = waitFor(otherDone, 5s);
        }
        // Every chunk, the first included, is appended, so the comparison below checks that
        // nothing was lost across the pause.
        largeBody.append(chunk);
    };
    boost::asio::co_spawn(io, client.get(secretUrl(simBase()), std::move(stalling)),
                          [&](std::exception_ptr failure, Response response) {
                              if (!failure) largeResponse = std::move(response);
                          });
    runOn(io, 2);
    EXPECT_TRUE(otherDoneWhileStalled) << "the other request waited for the stalled consumer";
    ASSERT_TRUE(largeResponse);
    EXPECT_TRUE(largeResponse->ok()) << largeResponse->error;
    EXPECT_EQ(largeBody.size(), large.size());
    EXPECT_TRUE(largeBody == large);
}

// An answer that expands beyond the bound fails at it, and its consumer sees no byte past it.
TEST_F(SimulatorTest, AnAnswerBeyondItsBoundFailsThere) {
    // 3 MiB of one repeated letter compresses to very little, so only the decoded size can reach
    // the 1 MiB bound.
    setFaults("{\"body\": \"" + std::string(3 * 1024 * 1024, 'x') + "\"}");
    auto options = trustingSimulator();
    options.maxAnswerBytes = 1024 * 1024;
    Client client(options);
    const auto fetched = fetch(client, secretUrl(simBase()));
    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->failure, Response::Failure::BodyRead);
    EXPECT_NE(fetched.response->error.find("answer larger than 1 MiB decoded"), std::string::npos)
        << fetched.response->error;
    // The consumer received no byte past the bound, yet more than half of it, so the answer was
    // cut at the bound and not at its start.
    EXPECT_LE(fetched.body.size(), options.maxAnswerBytes);
    EXPECT_GT(fetched.body.size(), options.maxAnswerBytes / 2);
    expectNoSecrets(fetched.response->error);
}

// The request's bound holds however slow its consumer is: the transfer, paused for it, and
// the decoding together end at the bound.
TEST_F(SimulatorTest, TheRequestBoundHoldsForASlowConsumer) {
    // At 40 ms per chunk the consumer would need about 5 s for this answer, against a bound of 1
    // s.
    setFaults("{\"body\": \"" + varied(2 * 1024 * 1024) + "\"}");
    auto options = trustingSimulator();
    options.requestTimeout = 1s;
    Client client(options);
    const auto started = std::chrono::steady_clock::now();
    boost::asio::io_context io;
    std::optional<Response> response;
    boost::asio::co_spawn(io,
                          client.get(secretUrl(simBase()),
                                     [](std::string_view) { std::this_thread::sleep_for(40ms); }),
                          [&](std::exception_ptr failure, Response outcome) {
                              if (!failure) response = std::move(outcome);
                          });
    io.run();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(response);
    EXPECT_EQ(response->failure, Response::Failure::BodyRead);
    // libcurl's own bound ends a transfer paused for its consumer; a consumer still busy
    // when the transfer has ended stops at the bound by itself.
    const bool timedOut =
        response->error.find("Operation timed out after") != std::string::npos ||
        response->error.find("within the request's bound of 1 s") != std::string::npos;
    EXPECT_TRUE(timedOut) << response->error;
    EXPECT_LT(took, 2500ms);  // the whole answer would take the consumer some 5 s
}

// A reload destroys the client of a replaced target on a serving thread: that must not wait
// for the engine, nor for a consumer busy with the client's answer.
TEST_F(SimulatorTest, DestroyingAClientWaitsForNoConsumer) {
    // Larger than the pause bound even compressed: the transfer is still running, paused.
    setFaults("{\"body\": \"" + varied(2 * 1024 * 1024) + "\"}");
    auto client = std::make_unique<Client>(trustingSimulator());
    boost::asio::io_context io;
    std::atomic<bool> consuming{false};
    std::atomic<bool> released{false};
    std::optional<std::exception_ptr> outcome;
    auto busy = [&](std::string_view) {
        consuming = true;
        waitFor(released, 3s);
    };
    boost::asio::co_spawn(io, client->get(secretUrl(simBase()), std::move(busy)),
                          [&](std::exception_ptr failure, Response) { outcome = failure; });
    std::thread serving([&io] { io.run(); });
    // The reset happens only once the consumer is busy, so the destructor meets a transfer paused
    // for a consumer that is still running.
    ASSERT_TRUE(waitFor(consuming, 5s));
    const auto started = std::chrono::steady_clock::now();
    client.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    // Releasing the consumer lets the io thread go on and deliver the aborted completion before
    // join returns.
    released = true;
    serving.join();
    EXPECT_LT(took, 500ms);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome);  // aborted
    try {
        std::rethrow_exception(*outcome);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
}

std::string readFile(const std::filesystem::path& path) {
    // Reads the whole file as text.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The simulator's certificate names panorama.test, which only the proxy can resolve: a
// request for it succeeds only through the proxy.
class ProxyTest : public SimulatorTest {
  protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        // The proxy starts anew for each test, resolves panorama.test to loopback, and writes each
        // tunnel it opens to record_.
        proxy_.emplace(
            sourcePath("tests/support/connect_proxy.py"),
            std::vector<std::string>{"--port", "0", "--resolve", "panorama.test=127.0.0.1",
                                     "--record", record_.string()});
        ASSERT_TRUE(proxy_->ready()) << proxy_->failure();
    }

    ClientOptions behindProxy(const std::string& noProxy = "") {
        auto options = trustingSimulator();
        options.proxy = "http://127.0.0.1:" + std::to_string(proxy_->port());
        options.noProxy = noProxy;
        // A shorter connect bound keeps a failing attempt from holding the test for the default 30
        // s.
        options.connectTimeout = 3s;
        return options;
    }

    std::string tunnelsSeen() { return readFile(record_); }

    testkit::TempDir dir_;
    // dir_ is declared before record_, so the directory exists when this initialiser calls
    // dir_.path().
    std::filesystem::path record_ = dir_.path() / "connects.txt";
    std::optional<ChildServer> proxy_;
};

TEST_F(ProxyTest, TunnelsToHostsBeyondLoopback) {
    Client client(behindProxy());
    const auto fetched = fetch(client, secretUrl(simBase("panorama.test")));
    ASSERT_TRUE(fetched.response);
    EXPECT_TRUE(fetched.response->ok()) << fetched.response->error;
    // Exactly one tunnel, recorded as host:port followed by a newline.
    EXPECT_EQ(tunnelsSeen(), "panorama.test:" + std::to_string(simulator().port()) + "\n");
}

TEST_F(ProxyTest, LoopbackIsAlwaysReachedDirectly) {
    // A noProxy list that names neither loopback host, so only the rule that always adds loopback
    // sends these requests directly.
    Client client(behindProxy("unrelated.example"));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const auto fetched = fetch(client, secretUrl(simBase(host)));
        ASSERT_TRUE(fetched.response);
        EXPECT_TRUE(fetched.response->ok()) << host << ": " << fetched.response->error;
    }
    EXPECT_EQ(tunnelsSeen(), "");
}

TEST_F(ProxyTest, HostsNamedInNoProxyAreReachedDirectly) {
    // An exact name, a list with spaces and a domain suffix, and the wildcard: each must bypass
    // the proxy.
    for (const char* noProxy : {"panorama.test", "other.example, .test", "*"}) {
        Client client(behindProxy(noProxy));
        const auto fetched = fetch(client, secretUrl(simBase("panorama.test")));
        ASSERT_TRUE(fetched.response);
        // Directly, the name does not resolve.
        EXPECT_EQ(fetched.response->failure, Response::Failure::Request) << noProxy;
        expectNoSecrets(fetched.response->error);
    }
    // No case opened a tunnel.
    EXPECT_EQ(tunnelsSeen(), "");
}

}  // namespace
}  // namespace https
