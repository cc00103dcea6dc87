// Key generation: exchanges the Panorama user name and password for an API key, once at
// start-up and again, through KeyRenewal, whenever Panorama stops accepting the key in use
// (or, for a Panorama met at its first query, when there is no key yet).
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panoAnswer.hpp"
#include "panorama.hpp"
#include "xml/schema.hpp"

// The answer to a key request: the key, inside the envelope that tells a refusal.
struct KeyAnswer : AnswerEnvelope {
    std::string key;

    // Whether the answer hands out a key to use: a key, in an answer that is no error answer.
    bool grantsKey() const { return !key.empty() && !isErrorAnswer(); }

    bool operator==(const KeyAnswer&) const = default;
};

// How the key answer is decoded.
const xml::Schema<KeyAnswer>& keyAnswerSchema();

// Asks Panorama for an API key at start-up and stores it in `pano`. Without a key the
// service cannot work: a failed request and an answer without a key write a fatal record and
// end the process, also at log level disable: with the configuration-error status when
// Panorama refused the credentials (an error answer), else with status 1. A failed read or
// decoding writes a fatal record too; at level disable, where that returns, the part that
// was read is used if it holds a key.
void GetTokenKey(Panorama& pano);

// Obtains a new key for a Panorama that refused the one in use, for all queries at once:
// concurrent callers share one key request, and a key request is made at most once per
// interval. Every renewal writes an info record (never the key), a failed one an error record.
class KeyRenewal {
  public:
    explicit KeyRenewal(Panorama& pano,
                        std::chrono::steady_clock::duration minInterval = std::chrono::seconds(60));

    // Called with the key that Panorama refused. Completes with true when a newer key is in
    // place (obtained by this call or by a concurrent one), false when none could be obtained
    // or the last key request was too recent to make another.
    boost::asio::awaitable<bool> renew(std::string refusedKey);

    // Keys obtained since start.
    std::uint64_t renewals() const { return renewals_.load(); }

  private:
    // What a call of renew does: nothing (the key was renewed meanwhile, or the last key
    // request was too recent), wait for the key request in flight, or make it.
    enum class Role { alreadyRenewed, tooSoon, follower, leader };
    using Waiter =
        std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void(bool)>>;

    Role join(const std::string& refusedKey);
    boost::asio::awaitable<bool> awaitFlight();
    boost::asio::awaitable<bool> fly();
    void land(bool renewed);

    Panorama& pano_;
    const std::chrono::steady_clock::duration minInterval_;
    std::mutex mutex_;
    bool inFlight_ = false;
    bool lastOutcome_ = false;  // of the latest key request, for a caller that joined it late
    std::optional<std::chrono::steady_clock::time_point> lastRequest_;
    std::vector<Waiter> waiters_;
    std::atomic<std::uint64_t> renewals_{0};
};
