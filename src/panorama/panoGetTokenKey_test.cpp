#include "panorama/panoGetTokenKey.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https/testing/child_server.hpp"
#include "log/test_support.hpp"

namespace {

using https::testkit::ChildServer;
using https::testkit::controlRequest;
using https::testkit::sourcePath;

constexpr char kKey[] = "KEY-renewal+/=";

// One judgement of a key answer serves the start, the renewals and --check alike.
TEST(JudgeKeyRequest, OneRuleForEveryKeyAnswer) {
    using Failure = https::Response::Failure;
    const auto request = [](Failure failure, long status, std::optional<std::string> answerStatus,
                            std::string key, bool decoded = true) {
        KeyRequest r;
        r.response.failure = failure;
        r.response.status = status;
        if (failure != Failure::None) r.response.error = "transfer broke";
        r.answer.status = std::move(answerStatus);
        r.answer.key = std::move(key);
        r.answer.resultMsg = "Invalid Credential";
        if (!decoded) r.decoded = base::Error{"no element found"};
        return r;
    };
    const struct {
        const char* name;
        KeyRequest request;
        bool judgeWhatWasRead;
        const char* key;      // empty: a failure
        const char* failure;  // its text
        bool credentialsRefused;
    } cases[] = {
        {"success with a key", request(Failure::None, 200, "success", "K"), false, "K", "", false},
        {"no status with a key", request(Failure::None, 200, std::nullopt, "K"), false, "K", "",
         false},
        {"an error answer with a key", request(Failure::None, 200, "error", "K"), false, "",
         "Panorama refused the key request: \"Invalid Credential\"", true},
        {"an error answer of a failing server", request(Failure::None, 503, "error", ""), false, "",
         "Panorama refused the key request: \"Invalid Credential\"", false},
        {"success without a key", request(Failure::None, 200, "success", ""), false, "",
         "Panorama refused the key request: \"Invalid Credential\"", false},
        {"no answer", request(Failure::Request, 0, std::nullopt, ""), true, "", "transfer broke",
         false},
        {"a body cut short", request(Failure::BodyRead, 200, "success", "K"), false, "",
         "transfer broke", false},
        {"a body cut short, judged as read", request(Failure::BodyRead, 200, "success", "K"), true,
         "K", "", false},
        {"a failed decoding", request(Failure::None, 502, "error", "K", false), false, "",
         "no element found (HTTP status 502)", false},
        {"a failed decoding, judged as read", request(Failure::None, 200, "success", "K", false),
         true, "K", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyVerdict verdict = judgeKeyRequest(c.request, c.judgeWhatWasRead);
        EXPECT_EQ(verdict.key, c.key);
        ASSERT_EQ(verdict.failure.has_value(), std::string_view(c.key).empty());
        if (!verdict.failure) continue;
        EXPECT_EQ(verdict.failure->text, c.failure);
        EXPECT_EQ(verdict.failure->credentialsRefused, c.credentialsRefused);
    }
}

// A simulated Panorama whose keys expire at once: every key request after the first hands out
// a new key.
class KeyRenewalTest : public testing::Test {
  protected:
    void SetUp() override {
        sim_.emplace(sourcePath("tools/panorama-sim/panorama_sim.py"),
                     std::vector<std::string>{"--port", "0", "--devices", "1", "--key", kKey});
        ASSERT_TRUE(sim_->ready()) << sim_->failure();
        ASSERT_TRUE(control("POST", "/_sim/faults", R"({"key_lifetime_requests": 0})").ok);
        https::ClientOptions options;
        options.caFile = ca();
        pano_ = std::make_unique<Panorama>(host(), "admin", "admin", options);
        pano_->setTokenKey(kKey);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(sim_->port()); }
    std::string ca() const { return sim_->readyInfo().at("ca").as_string().c_str(); }
    https::testkit::ControlAnswer control(const std::string& method, const std::string& path,
                                          const std::string& body = "") const {
        return controlRequest(method, "https://" + host() + path, body, ca());
    }
    std::int64_t keyRequests() const {
        return boost::json::parse(control("GET", "/_sim/keys").body).at("requests").as_int64();
    }

    // Runs renew(refusedKey) `callers` times at once; whether each call got a new key.
    std::vector<bool> renewAtOnce(KeyRenewal& renewal, const std::string& refusedKey, int callers,
                                  std::vector<std::string>* whyNot = nullptr) {
        boost::asio::io_context io;
        std::vector<bool> outcomes;
        for (int i = 0; i < callers; ++i) {
            boost::asio::co_spawn(io, renewal.renew(refusedKey),
                                  [&](std::exception_ptr failure, RenewalOutcome outcome) {
                                      EXPECT_FALSE(failure);
                                      outcomes.push_back(outcome.renewed);
                                      if (whyNot && !outcome.renewed)
                                          whyNot->push_back(outcome.why);
                                  });
        }
        io.run();
        return outcomes;
    }

    RenewalOutcome readyNow(KeyRenewal& renewal) {
        boost::asio::io_context io;
        RenewalOutcome outcome;
        boost::asio::co_spawn(io, renewal.ready(),
                              [&](std::exception_ptr failure, RenewalOutcome got) {
                                  EXPECT_FALSE(failure);
                                  outcome = std::move(got);
                              });
        io.run();
        return outcome;
    }

    std::optional<ChildServer> sim_;
    std::unique_ptr<Panorama> pano_;
};

TEST_F(KeyRenewalTest, ConcurrentCallersShareOneKeyRequest) {
    KeyRenewal renewal(*pano_);
    EXPECT_EQ(renewAtOnce(renewal, kKey, 8), std::vector<bool>(8, true));
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_EQ(pano_->panoTokenKey(), std::string(kKey) + "-1");
    EXPECT_EQ(renewal.renewals(), 1u);
    EXPECT_EQ(renewal.failedRequests(), 0u);
    EXPECT_FALSE(renewal.failing());

    // A caller that was refused the old key after the renewal just uses the new one.
    EXPECT_EQ(renewAtOnce(renewal, kKey, 1), std::vector<bool>{true});
    EXPECT_EQ(keyRequests(), 1);
}

// A new key refused at once defers the next key request, for longer each time, up to the
// longest back-off; a key that works ends the back-off.
TEST_F(KeyRenewalTest, RefusedNewKeysBackOff) {
    using std::chrono::milliseconds;
    KeyRenewal renewal(*pano_, {milliseconds(1000), milliseconds(2500)});
    ASSERT_EQ(renewAtOnce(renewal, kKey, 1), std::vector<bool>{true});
    const struct {
        const char* deferral;
        milliseconds backoff;
    } rounds[] = {{"renewal deferred for 1 s after a refused new key", milliseconds(1000)},
                  {"renewal deferred for 2 s after a refused new key", milliseconds(2000)},
                  {"renewal deferred for 3 s after a refused new key", milliseconds(2500)}};
    std::int64_t requests = 1;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.deferral);
        // The new key is refused as well, before any query was answered with it.
        const std::string refused = pano_->panoTokenKey();
        std::vector<std::string> whyNot;
        EXPECT_EQ(renewAtOnce(renewal, refused, 2, &whyNot), std::vector<bool>(2, false));
        EXPECT_EQ(whyNot, std::vector<std::string>(2, round.deferral));
        EXPECT_TRUE(renewal.failing());
        EXPECT_EQ(keyRequests(), requests);
        std::this_thread::sleep_for(round.backoff - milliseconds(500));
        EXPECT_EQ(renewAtOnce(renewal, refused, 1), std::vector<bool>{false}) << "too early";
        std::this_thread::sleep_for(milliseconds(700));
        EXPECT_EQ(renewAtOnce(renewal, refused, 1), std::vector<bool>{true});
        EXPECT_FALSE(renewal.failing()) << "a key was obtained";
        EXPECT_EQ(keyRequests(), ++requests);
    }
    // A key that Panorama accepted once does not defer the renewal when it is refused later.
    renewal.accepted(pano_->panoTokenKey());
    EXPECT_EQ(renewAtOnce(renewal, pano_->panoTokenKey(), 1), std::vector<bool>{true});
    EXPECT_EQ(keyRequests(), ++requests);
    EXPECT_EQ(renewal.renewals(), static_cast<std::uint64_t>(requests));
    // Each of the three new keys refused at once counts as a failed key request.
    EXPECT_EQ(renewal.failedRequests(), 3u);
}

// A key request that fails for a reason other than the credentials (here an answer without a
// key)
// keeps the key and defers the next one; meanwhile a scrape is told at once, without any
// request, that it has no key to use.
TEST_F(KeyRenewalTest, FailedKeyRequestKeepsTheKeyAndDefers) {
    ASSERT_TRUE(control("POST", "/_sim/faults",
                        R"({"key_lifetime_requests": 0, "keygen_without_key": true})")
                    .ok);
    KeyRenewal renewal(*pano_);
    std::vector<std::string> whyNot;
    EXPECT_EQ(renewAtOnce(renewal, kKey, 3, &whyNot), std::vector<bool>(3, false));
    EXPECT_EQ(whyNot, std::vector<std::string>(3, "no new key could be obtained"));
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_EQ(pano_->panoTokenKey(), kKey);
    EXPECT_EQ(renewal.renewals(), 0u);
    EXPECT_EQ(renewal.failedRequests(), 1u);
    EXPECT_TRUE(renewal.failing());
    EXPECT_EQ(renewal.state(), KeyState::backingOff);
    whyNot.clear();
    EXPECT_EQ(renewAtOnce(renewal, kKey, 1, &whyNot), std::vector<bool>{false});
    EXPECT_EQ(whyNot,
              std::vector<std::string>{"renewal deferred for 10 s after a failed key request"});
    const RenewalOutcome ready = readyNow(renewal);
    EXPECT_FALSE(ready.renewed);
    EXPECT_EQ(ready.why, "renewal deferred for 10 s after a failed key request");
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_FALSE(renewal.credentialsRefused());
}

// Refused credentials hold every further key request, by renew() and by ready() alike, until
// release(); then the next scrape's ready() makes one key request. The hold is written once
// when it begins, then at most once per reminder interval.
TEST_F(KeyRenewalTest, RefusedCredentialsHoldKeyRequestsUntilReleased) {
    using std::chrono::milliseconds;
    ASSERT_TRUE(
        control("POST", "/_sim/faults", R"({"key_lifetime_requests": 0, "keygen_refused": true})")
            .ok);
    KeyRenewal renewal(*pano_, {milliseconds(10), milliseconds(10), milliseconds(300)});
    console::test::DescriptorCapture log(STDOUT_FILENO);
    EXPECT_EQ(renewAtOnce(renewal, kKey, 3), std::vector<bool>(3, false));
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_EQ(renewal.state(), KeyState::held);
    EXPECT_TRUE(renewal.credentialsRefused());
    EXPECT_TRUE(renewal.failing());
    // Well past any back-off, the password is not sent again.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(renewAtOnce(renewal, kKey, 2), std::vector<bool>(2, false));
    EXPECT_FALSE(readyNow(renewal).renewed);
    EXPECT_EQ(keyRequests(), 1);
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(readyNow(renewal).renewed);
    const std::string records = log.finish();
    const auto count = [&](std::string_view text) {
        std::size_t found = 0;
        for (auto at = records.find(text); at != std::string::npos; at = records.find(text, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("Panorama refused the credentials (\"Invalid Credential\"); no further key "
                    "request is sent until a SIGHUP (systemctl reload) or a restart"),
              1u)
        << records;
    EXPECT_EQ(count("Key requests are still held"), 1u) << records;
    EXPECT_EQ(count("\n"), 2u) << records;

    ASSERT_TRUE(control("POST", "/_sim/faults", R"({"key_lifetime_requests": 0})").ok);
    EXPECT_FALSE(readyNow(renewal).renewed) << "mending the password alone releases nothing";
    EXPECT_EQ(keyRequests(), 1);
    console::test::DescriptorCapture released(STDOUT_FILENO);
    EXPECT_TRUE(renewal.release());
    EXPECT_FALSE(renewal.release());
    EXPECT_EQ(renewal.state(), KeyState::stale);
    EXPECT_TRUE(renewal.failing()) << "until a key request says otherwise";
    EXPECT_TRUE(readyNow(renewal).renewed);
    EXPECT_EQ(keyRequests(), 2);
    EXPECT_EQ(renewal.state(), KeyState::valid);
    EXPECT_FALSE(renewal.failing());
    EXPECT_TRUE(readyNow(renewal).renewed);
    EXPECT_EQ(keyRequests(), 2);
    // The key that follows a release replaces no refused key: it is obtained, not renewed.
    const std::string after = released.finish();
    EXPECT_NE(after.find("Key requests resume"), std::string::npos) << after;
    EXPECT_NE(after.find("An API key was obtained from " + host() + "."), std::string::npos)
        << after;
    EXPECT_EQ(after.find("refused the API key in use"), std::string::npos) << after;
    EXPECT_EQ(renewal.renewals(), 0u);
    // A key that worked and is refused later is renewed, and counted, again.
    renewal.accepted(pano_->panoTokenKey());
    EXPECT_EQ(renewAtOnce(renewal, pano_->panoTokenKey(), 1), std::vector<bool>{true});
    EXPECT_EQ(renewal.renewals(), 1u);
}

// A Panorama met at its first scrape has no key: ready() asks for one, once for all callers.
TEST_F(KeyRenewalTest, FirstScrapeAsksForTheFirstKey) {
    pano_->setTokenKey("");
    KeyRenewal renewal(*pano_);
    EXPECT_EQ(renewal.state(), KeyState::stale);
    boost::asio::io_context io;
    int ready = 0;
    for (int i = 0; i < 4; ++i) {
        boost::asio::co_spawn(io, renewal.ready(), [&](std::exception_ptr, RenewalOutcome outcome) {
            ready += outcome.renewed ? 1 : 0;
        });
    }
    io.run();
    EXPECT_EQ(ready, 4);
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_EQ(renewal.renewals(), 0u) << "a first key renews nothing";
}

// The key request belongs to no caller: when the caller that started it leaves, it goes on,
// and its key is in place for the next caller.
TEST_F(KeyRenewalTest, CancelledCallerLeavesTheKeyRequestRunning) {
    ASSERT_TRUE(control("POST", "/_sim/faults",
                        R"({"key_lifetime_requests": 0, "only": "keygen", "delay": 0.5})")
                    .ok);
    KeyRenewal renewal(*pano_);
    boost::asio::io_context io;
    boost::asio::cancellation_signal leave;
    bool aborted = false;
    boost::asio::co_spawn(io, renewal.renew(kKey),
                          boost::asio::bind_cancellation_slot(
                              leave.slot(), [&](std::exception_ptr failure, RenewalOutcome) {
                                  aborted = failure != nullptr;
                              }));
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    timer.async_wait(
        [&](boost::system::error_code) { leave.emit(boost::asio::cancellation_type::terminal); });
    io.run_one_for(std::chrono::seconds(5));  // the timer
    while (!aborted && io.run_one_for(std::chrono::seconds(5))) {
    }
    waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(aborted);
    EXPECT_LT(waited, std::chrono::milliseconds(400)) << "the wait outlasted its caller";
    io.run();  // the key request, to its end
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_EQ(pano_->panoTokenKey(), std::string(kKey) + "-1");
    EXPECT_EQ(renewAtOnce(renewal, kKey, 1), std::vector<bool>{true});
    EXPECT_EQ(keyRequests(), 1);
}

}  // namespace
