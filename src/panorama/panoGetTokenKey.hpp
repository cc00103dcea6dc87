// Key generation: exchanges the Panorama user name and password for an API key, once at
// start-up and again, through KeyRenewal, whenever Panorama stops accepting the key in use
// (or, for a Panorama met at its first query, when there is no key yet).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/one_shot.hpp"
#include "base/result.hpp"
#include "https/client.hpp"
#include "panorama/panoAnswer.hpp"
#include "panorama/panorama.hpp"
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

// Why a key request gave no key.
struct KeyFailure {
    std::string text;  // fit to end a record: never the password
    // Panorama answered with an error: it refused these credentials, and asking again with
    // them cannot pass.
    bool credentialsRefused = false;
};

// One key request as far as it got: the transfer, and the answer decoded from what arrived.
struct KeyRequest {
    https::Response response;
    KeyAnswer answer;
    base::Result<void> decoded;
};

// The key that a key request gives, or why it gives none: the one judgement of a key answer,
// at start, at a renewal and in --check. A key counts only in an answer that is no error
// answer; an error answer read whole that no server failure (5xx) explains refuses the
// credentials. An answer cut short (its body or its decoding failed) gives no key, unless
// `judgeWhatWasRead`, where the part that arrived is judged as a whole answer would be.
struct KeyVerdict {
    std::string key;                    // when there is no failure
    std::optional<KeyFailure> failure;  // when there is no key
};
KeyVerdict judgeKeyRequest(const KeyRequest& request, bool judgeWhatWasRead = false);

// Asks Panorama for an API key at start-up and stores it in `pano`. Without a key the service
// cannot work: whatever judgeKeyRequest finds no key in is a failure; at log level disable a
// failed read or decoding is judged by the part that was read. The start-up decides what a
// failure ends with.
std::optional<KeyFailure> GetTokenKey(Panorama& pano);

// Asks Panorama for a key once, for --check, and stores it in `pano` when one is given.
// Writes no record: the caller reports the failure.
boost::asio::awaitable<std::optional<KeyFailure>> ObtainTokenKey(Panorama& pano);

// What a coroutine that outlives its caller holds, so that the object it works for lives as
// long: a share of that object's owner. Empty for an object that outlives every such
// coroutine by itself.
using KeepAlive = std::function<std::shared_ptr<const void>()>;

// What a renewal gave a query whose key Panorama refused, or a scrape that asked for a key
// it may use.
struct RenewalOutcome {
    bool renewed = false;  // a key to use is in place
    std::string why;       // when none is: what happened, fit to end a record
};

// How long KeyRenewal defers key requests after a refused new key or a failed key request,
// and how often it reminds of credentials that Panorama refused.
struct KeyRenewalBackoff {
    std::chrono::steady_clock::duration first = std::chrono::seconds(10);
    std::chrono::steady_clock::duration longest = std::chrono::minutes(10);
    std::chrono::steady_clock::duration heldReminder = std::chrono::minutes(10);
};

// What ends a hold of key requests, as the hold's records tell it: `until` completes "no
// further key request is sent until ...", `then` says what the operator does once the
// password or the account is mended.
struct HoldRemedy {
    std::string until = "a SIGHUP (systemctl reload) or a restart";
    std::string then = "send SIGHUP";
};

// Where the key of a Panorama stands.
enum class KeyState {
    valid,       // a key is in place that Panorama has not refused
    stale,       // Panorama refused the key in place (or there is none): the next scrape asks
    renewing,    // a key request is in flight
    backingOff,  // the key in place was refused and key requests are deferred
    held,        // Panorama refused the credentials: no key request until release()
};

// The key state of one Panorama after start, and the key requests that move it: a new key
// for a Panorama that refused the one in use (or that has none yet), for all queries at
// once: concurrent callers share one key request. The key request belongs to no scrape: it
// runs to its end (bounded by the client's request time-out) even when every caller has
// stopped waiting, and its key then serves the next scrape.
//
// A new key that Panorama refuses at once (before any query was answered with it), and a
// key request that failed (time-out, connection, an answer without a key), defer the next
// key request: by `KeyRenewalBackoff::first`, doubled after every further such renewal up to
// `KeyRenewalBackoff::longest`, until a key works again. A key request whose credentials
// Panorama refused holds every further one until release(): sending the same password
// again would only bring the account closer to a lock-out; what ends a hold is its owner's
// rule, which `HoldRemedy` tells in the records. Every renewal writes an info
// record (never the key), a failed one an error record, a deferral a warn record; a hold
// writes an error record when it begins and then at most one every
// `KeyRenewalBackoff::heldReminder` while scrapes meet it.
class KeyRenewal {
  public:
    using Backoff = KeyRenewalBackoff;

    explicit KeyRenewal(Panorama& pano, Backoff backoff = {}, KeepAlive keepAlive = {},
                        HoldRemedy remedy = {});
    KeyRenewal(const KeyRenewal&) = delete;
    KeyRenewal& operator=(const KeyRenewal&) = delete;

    // Asked by a scrape before any query: whether a key that Panorama has not refused is in
    // place, after a key request when none is and none is deferred or held. A scrape that
    // gets none sends no query; what kept the key from it has been written already.
    boost::asio::awaitable<RenewalOutcome> ready();

    // Called with the key that Panorama refused. The wait ends when a newer key is in place
    // (obtained by this call or by a concurrent one), when none could be obtained, or at once
    // when renewals are deferred or held. A cancelled caller stops waiting
    // (operation_aborted); the key request goes on.
    boost::asio::awaitable<RenewalOutcome> renew(std::string refusedKey);

    // Called with a key that Panorama accepted: a key that works ends the back-off.
    void accepted(const std::string& key);

    // Ends a hold: the next scrape asks for a key at once, and the key it gets is a key
    // obtained, not a renewal. Returns whether key requests were held.
    bool release();

    KeyState state() const;
    bool credentialsRefused() const { return state() == KeyState::held; }

    // Keys obtained since start.
    std::uint64_t renewals() const { return renewals_.load(); }
    // Key requests since start that gave no usable key: the request failed, or Panorama
    // refused the new key at its first use.
    std::uint64_t failedRequests() const { return failedRequests_.load(); }
    // Whether the latest key request gave no usable key (it failed, its key was refused at
    // once, or it met refused credentials), as opposed to a key that was obtained: the key is
    // what fails the queries now, not what failed them a while ago.
    bool failing() const { return failing_.load(); }

  private:
    using Flight = base::OneShot<RenewalOutcome>;
    // Why a key request is made.
    enum class Cause {
        noKey,       // there is none yet
        refusedKey,  // Panorama refused the key in use: a renewal
        resumed,     // the first after a hold ended
    };

    boost::asio::awaitable<void> fly(std::shared_ptr<Flight> flight, Cause cause,
                                     std::shared_ptr<const void> owner);
    // Lengthens the back-off and defers renewals from `now`; returns the text of the
    // deferral. Takes the lock held.
    std::string deferLocked(std::chrono::steady_clock::time_point now, const char* after);
    // The outcome of a call that meets the hold, with the reminder record when one is due.
    // Takes the lock held.
    RenewalOutcome heldLocked(std::chrono::steady_clock::time_point now);

    Panorama& pano_;
    const Backoff backoff_;
    const KeepAlive keepAlive_;
    const HoldRemedy remedy_;
    mutable std::mutex mutex_;
    std::shared_ptr<Flight> flight_;  // the key request in flight, if any
    // The key the latest renewal obtained, until a query is answered with it or it is refused.
    std::optional<std::string> untriedKey_;
    bool keyRefused_ = false;  // Panorama refused the key in place
    std::chrono::steady_clock::duration currentBackoff_{0};
    std::chrono::steady_clock::time_point deferredUntil_{};
    std::string deferredAfter_;  // what caused the deferral in force
    bool held_ = false;
    bool resumed_ = false;  // a hold has ended, and no key request has been made since
    std::chrono::steady_clock::time_point heldRecorded_{};  // the latest record of the hold
    std::atomic<std::uint64_t> renewals_{0};
    std::atomic<std::uint64_t> failedRequests_{0};
    std::atomic<bool> failing_{false};
};
