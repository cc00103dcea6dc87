/*
 * Tests KeyRenewal against a simulated Panorama that runs as a child process for each test. SetUp
 * starts the simulator with one device and the key kKey and switches it to expire every key at
 * once. It then builds a Panorama that trusts the simulator's certificate and already holds kKey,
 * so every renewal must fetch a new key. renewAtOnce starts several renew calls on one event loop
 * so that they overlap, and keyRequests reads the simulator's count of key requests to show how
 * many actually reached it.
 */
#include "panoGetTokenKey.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "https/testing/child_server.hpp"

namespace {

using https::testkit::ChildServer;
using https::testkit::controlRequest;
using https::testkit::sourcePath;

constexpr char kKey[] = "KEY-renewal+/=";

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

    // Runs renew(refusedKey) `callers` times at once; the outcome of each call.
    std::vector<bool> renewAtOnce(KeyRenewal& renewal, const std::string& refusedKey, int callers) {
        boost::asio::io_context io;
        std::vector<bool> outcomes;
        for (int i = 0; i < callers; ++i) {
            // All calls are spawned before run(). The first one becomes the leader and suspends on
            // its request, while the later ones find it in flight and join as followers.
            boost::asio::co_spawn(io, renewal.renew(refusedKey),
                                  [&](std::exception_ptr failure, bool renewed) {
                                      EXPECT_FALSE(failure);
                                      outcomes.push_back(renewed);
                                  });
        }
        io.run();
        return outcomes;
    }

    std::optional<ChildServer> sim_;
    std::unique_ptr<Panorama> pano_;
};

TEST_F(KeyRenewalTest, ConcurrentCallersShareOneKeyRequest) {
    KeyRenewal renewal(*pano_);
    EXPECT_EQ(renewAtOnce(renewal, kKey, 8), std::vector<bool>(8, true));
    EXPECT_EQ(keyRequests(), 1);
    // The simulator's second key is kKey with "-1" appended, and it has replaced the refused key
    // in the Panorama object.
    EXPECT_EQ(pano_->panoTokenKey(), std::string(kKey) + "-1");
    EXPECT_EQ(renewal.renewals(), 1u);

    // A caller that was refused the old key after the renewal just uses the new one.
    EXPECT_EQ(renewAtOnce(renewal, kKey, 1), std::vector<bool>{true});
    // The caller's refused key no longer matches the key in place, so join answers alreadyRenewed
    // and no request is sent.
    EXPECT_EQ(keyRequests(), 1);
}

TEST_F(KeyRenewalTest, AtMostOneKeyRequestPerInterval) {
    const struct {
        std::chrono::seconds interval;
        bool renewedAgain;
    } cases[] = {{std::chrono::seconds(60), false}, {std::chrono::seconds(0), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval.count());
        // SetUp replaces the simulator and the Panorama, so the key request count starts again
        // from zero.
        if (&c != cases) SetUp();  // a fresh Panorama for every case
        KeyRenewal renewal(*pano_, c.interval);
        ASSERT_EQ(renewAtOnce(renewal, kKey, 1), std::vector<bool>{true});
        // The new key is refused as well.
        const std::string renewed = pano_->panoTokenKey();
        // Both callers of the second round get the same outcome: either both are too soon, or one
        // leader and one follower share the new key.
        EXPECT_EQ(renewAtOnce(renewal, renewed, 2), std::vector<bool>(2, c.renewedAgain));
        EXPECT_EQ(keyRequests(), c.renewedAgain ? 2 : 1);
        EXPECT_EQ(pano_->panoTokenKey() != renewed, c.renewedAgain);
        EXPECT_EQ(renewal.renewals(), c.renewedAgain ? 2u : 1u);
    }
}

TEST_F(KeyRenewalTest, RefusedKeyRequestKeepsTheKey) {
    ASSERT_TRUE(
        control("POST", "/_sim/faults", R"({"key_lifetime_requests": 0, "keygen_refused": true})")
            .ok);
    KeyRenewal renewal(*pano_);
    // The refusal fails the one shared request, so every waiter is told false and the refused key
    // stays in place.
    EXPECT_EQ(renewAtOnce(renewal, kKey, 3), std::vector<bool>(3, false));
    EXPECT_EQ(keyRequests(), 1);
    EXPECT_EQ(pano_->panoTokenKey(), kKey);
    EXPECT_EQ(renewal.renewals(), 0u);
}

}  // namespace
