#include "panorama/panoGetTokenKey.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "base/run_to_completion.hpp"
#include "log/log.hpp"
#include "panorama/panoAnswer.hpp"
#include "panorama/panoBaseRequest.hpp"
#include "xml/decoder.hpp"

const xml::Schema<KeyAnswer>& keyAnswerSchema() {
    static const xml::Schema<KeyAnswer> schema(
        "response",
        withEnvelope(xml::Fields<KeyAnswer>().field({"result", "key"}, &KeyAnswer::key)));
    return schema;
}

namespace {

boost::asio::awaitable<KeyRequest> requestKey(Panorama& pano) {
    KeyRequest request;
    xml::Decoder<KeyAnswer> decoder(keyAnswerSchema(), request.answer);
    // The body consumer is named before the co_await: g++ 12 destroys a lambda temporary of a
    // co_await expression twice (tools/lint).
    https::BodyConsumer onBody = [&decoder](std::string_view chunk) { decoder.feed(chunk); };
    auto posting = pano.client().postForm(
        keygenUrl(pano.panoHost), keygenForm(pano.user(), pano.password()), std::move(onBody));
    request.response = co_await std::move(posting);
    if (request.response.failure != https::Response::Failure::Request) {
        request.decoded = decoder.finish();
    }
    co_return request;
}

// "renewal deferred for N s after `after`", N the whole seconds of `left`, rounded up.
std::string deferralText(std::chrono::steady_clock::duration left, const std::string& after) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return "renewal deferred for " + std::to_string(seconds) + " s after " + after;
}

std::string refusal(const KeyAnswer& answer) {
    return "Panorama refused the key request: " + answer.panoramaMessage();
}

// Whether Panorama refused the credentials themselves: an error answer, read whole, that no
// server failure (a 5xx status) explains. Sending them again would be refused the same way.
bool refusesCredentials(const KeyRequest& request) {
    return request.response.ok() && request.decoded && request.answer.isErrorAnswer() &&
           request.response.status < 500;
}

// The user name stays out, as every secret does.
std::string holdText(const KeyAnswer& answer, const HoldRemedy& remedy) {
    return "Panorama refused the credentials (" + answer.panoramaMessage() +
           "); no further key request is sent until " + remedy.until +
           ": check the password and the account on Panorama, then " + remedy.then + ".";
}

}  // namespace

KeyVerdict judgeKeyRequest(const KeyRequest& request, bool judgeWhatWasRead) {
    const auto failed = [](std::string text, bool credentialsRefused = false) {
        return KeyVerdict{{}, KeyFailure{std::move(text), credentialsRefused}};
    };
    switch (request.response.failure) {
        case https::Response::Failure::Request:
            return failed(request.response.error);
        case https::Response::Failure::BodyRead:
            if (!judgeWhatWasRead) return failed(request.response.error);
            break;
        case https::Response::Failure::None:
            break;
    }
    if (!request.decoded && !judgeWhatWasRead) {
        return failed(decodingFailure(request.decoded.error().text, request.response.status));
    }
    if (!request.answer.grantsKey()) {
        return failed(refusal(request.answer), refusesCredentials(request));
    }
    return KeyVerdict{request.answer.key, std::nullopt};
}

std::optional<KeyFailure> GetTokenKey(Panorama& pano) {
    // Start-up runs before any other work, so the key request gets an event loop of its own.
    const base::Result<KeyRequest> ran = base::runToCompletion(requestKey(pano));
    if (!ran) return KeyFailure{"The key request failed: " + ran.error().text};
    // At level disable a failed read or decoding ends nothing: start-up goes on with what was
    // read, when that holds a key.
    KeyVerdict verdict = judgeKeyRequest(ran.value(), console::level() == console::Level::Disable);
    if (verdict.failure) return verdict.failure;
    pano.setTokenKey(std::move(verdict.key));
    return std::nullopt;
}

boost::asio::awaitable<std::optional<KeyFailure>> ObtainTokenKey(Panorama& pano) {
    KeyRequest request;
    try {
        request = co_await requestKey(pano);
    } catch (const std::exception& e) {
        co_return KeyFailure{std::string("the key request ended early: ") + e.what()};
    }
    KeyVerdict verdict = judgeKeyRequest(request);
    if (verdict.failure) co_return verdict.failure;
    pano.setTokenKey(std::move(verdict.key));
    co_return std::nullopt;
}

KeyRenewal::KeyRenewal(Panorama& pano, Backoff backoff, KeepAlive keepAlive, HoldRemedy remedy)
    : pano_(pano),
      backoff_(backoff),
      keepAlive_(std::move(keepAlive)),
      remedy_(std::move(remedy)) {}

boost::asio::awaitable<RenewalOutcome> KeyRenewal::ready() {
    std::string key = pano_.panoTokenKey();
    {
        std::lock_guard lock(mutex_);
        if (held_) co_return heldLocked(std::chrono::steady_clock::now());
        if (!keyRefused_ && !key.empty() && !flight_) co_return RenewalOutcome{true, {}};
    }
    // The outcome goes through a local: g++ 12 destroys the temporaries of a co_await twice.
    RenewalOutcome outcome = co_await renew(std::move(key));
    co_return outcome;
}

boost::asio::awaitable<RenewalOutcome> KeyRenewal::renew(std::string refusedKey) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Flight> flight;
    std::optional<Cause> starts;  // set when this call starts the key request
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (held_) co_return heldLocked(now);
        flight = flight_;
        if (!flight) {
            if (pano_.panoTokenKey() != refusedKey) co_return RenewalOutcome{true, {}};
            keyRefused_ = true;
            if (untriedKey_ == refusedKey) {
                untriedKey_.reset();
                ++failedRequests_;
                failing_ = true;
                const std::string deferral = deferLocked(now, "a refused new key");
                pano_.log.warn("Panorama refused the new API key at once; ", deferral, ".");
            }
            if (now < deferredUntil_) {
                co_return RenewalOutcome{false, deferralText(deferredUntil_ - now, deferredAfter_)};
            }
            flight = flight_ = std::make_shared<Flight>();
            const bool resumed = std::exchange(resumed_, false);
            starts = refusedKey.empty() ? Cause::noKey
                     : resumed          ? Cause::resumed
                                        : Cause::refusedKey;
        }
    }
    if (starts) {
        // Started outside the lock: Asio may run the key request on this thread at once, up to
        // its end when it fails before its first wait, and its end takes the lock.
        try {
            boost::asio::co_spawn(executor,
                                  fly(flight, *starts, keepAlive_ ? keepAlive_() : nullptr),
                                  boost::asio::detached);
        } catch (...) {
            // Nothing flies: the waiters of this flight, and the next caller, must not wait
            // on it.
            {
                std::lock_guard lock(mutex_);
                if (flight_ == flight) flight_.reset();
            }
            flight->set(RenewalOutcome{false, "the key request could not be started"});
            throw;
        }
    }
    co_return co_await flight->wait();
}

void KeyRenewal::accepted(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (untriedKey_ != key) return;
    untriedKey_.reset();
    currentBackoff_ = {};
}

bool KeyRenewal::release() {
    std::lock_guard lock(mutex_);
    if (!held_) return false;
    held_ = false;
    resumed_ = true;
    currentBackoff_ = {};
    deferredUntil_ = {};
    pano_.log.info("Key requests resume: the next scrape asks Panorama for a key.");
    return true;
}

KeyState KeyRenewal::state() const {
    std::lock_guard lock(mutex_);
    if (held_) return KeyState::held;
    if (flight_) return KeyState::renewing;
    if (!keyRefused_ && !pano_.panoTokenKey().empty()) return KeyState::valid;
    return std::chrono::steady_clock::now() < deferredUntil_ ? KeyState::backingOff
                                                             : KeyState::stale;
}

std::string KeyRenewal::deferLocked(std::chrono::steady_clock::time_point now, const char* after) {
    currentBackoff_ = currentBackoff_ == std::chrono::steady_clock::duration{}
                          ? backoff_.first
                          : std::min(currentBackoff_ * 2, backoff_.longest);
    deferredUntil_ = now + currentBackoff_;
    deferredAfter_ = after;
    return deferralText(currentBackoff_, deferredAfter_);
}

RenewalOutcome KeyRenewal::heldLocked(std::chrono::steady_clock::time_point now) {
    if (now - heldRecorded_ >= backoff_.heldReminder) {
        heldRecorded_ = now;
        pano_.log.error(
            "Key requests are still held: Panorama refused the credentials; no key request is "
            "sent until ",
            remedy_.until, ".");
    }
    return RenewalOutcome{false, "key requests are held: Panorama refused the credentials"};
}

// Makes the key request for every query that waits on it, whether any still does or not.
// The last parameter, a share of this object's owner, is kept in the coroutine's frame: it
// keeps this object alive to the end of the key request, whoever else lets it go.
boost::asio::awaitable<void> KeyRenewal::fly(std::shared_ptr<Flight> flight, Cause cause,
                                             std::shared_ptr<const void> /*owner*/) {
    KeyRequest request;
    KeyVerdict verdict;
    try {
        request = co_await requestKey(pano_);
        verdict = judgeKeyRequest(request);
    } catch (const std::exception& e) {
        verdict.failure = KeyFailure{std::string("the key request ended early: ") + e.what()};
    }
    // Deferrals count from the end of the request, however long it took.
    const auto ended = std::chrono::steady_clock::now();
    const bool credentialsRefused = verdict.failure && verdict.failure->credentialsRefused;
    std::string failure = verdict.failure ? verdict.failure->text : std::string();
    RenewalOutcome outcome{true, {}};
    {
        std::lock_guard lock(mutex_);
        flight_.reset();
        if (!verdict.failure) {
            untriedKey_ = verdict.key;
            keyRefused_ = false;
            pano_.setTokenKey(std::move(verdict.key));
            // Only a key in place of one that Panorama refused is a renewal.
            if (cause == Cause::refusedKey) ++renewals_;
            failing_ = false;
        } else if (credentialsRefused) {
            held_ = true;
            heldRecorded_ = ended;
            ++failedRequests_;
            failing_ = true;
            outcome = RenewalOutcome{false, "Panorama refused the credentials"};
        } else {
            outcome = RenewalOutcome{false, "no new key could be obtained"};
            ++failedRequests_;
            failing_ = true;
            failure += "; " + deferLocked(ended, "a failed key request");
        }
    }
    if (!verdict.failure && cause == Cause::refusedKey) {
        pano_.log.info("Panorama refused the API key in use; a new key was obtained.");
    } else if (!verdict.failure) {
        pano_.log.info("An API key was obtained from ", pano_.panoHost, ".");
    } else if (credentialsRefused) {
        pano_.log.error(holdText(request.answer, remedy_));
    } else {
        pano_.log.error("Key renewal failed: ", failure);
    }
    flight->set(std::move(outcome));
}
