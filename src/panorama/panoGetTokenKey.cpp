#include "panorama/panoGetTokenKey.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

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

// One key request as far as it got: the transfer, and the answer decoded from what arrived.
struct KeyRequest {
    https::Response response;
    KeyAnswer answer;
    base::Result<void> decoded;
};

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

// Why a key request that ended gave no key; empty when it gave one.
std::string failureOf(const KeyRequest& request) {
    if (!request.response.ok()) return request.response.error;
    if (!request.decoded) {
        return decodingFailure(request.decoded.error().text, request.response.status);
    }
    if (!request.answer.grantsKey()) return refusal(request.answer);
    return {};
}

}  // namespace

std::optional<KeyFailure> GetTokenKey(Panorama& pano) {
    // Start-up runs before any other work, so the key request gets an event loop of its own.
    const base::Result<KeyRequest> ran = base::runToCompletion(requestKey(pano));
    if (!ran) return KeyFailure{"The key request failed: " + ran.error().text};
    const KeyRequest& request = ran.value();
    // At level disable a failed read or decoding ends nothing: start-up goes on with what was
    // read. Every other failure ends the process at every level.
    const bool goOnWithWhatWasRead = console::level() == console::Level::Disable;
    switch (request.response.failure) {
        case https::Response::Failure::Request:
            return KeyFailure{request.response.error};
        case https::Response::Failure::BodyRead:
            if (!goOnWithWhatWasRead) return KeyFailure{request.response.error};
            break;
        case https::Response::Failure::None:
            break;
    }
    if (!request.decoded && !goOnWithWhatWasRead) {
        return KeyFailure{decodingFailure(request.decoded.error().text, request.response.status)};
    }
    if (request.answer.key.empty()) {
        return KeyFailure{refusal(request.answer), request.answer.isErrorAnswer()};
    }
    pano.setTokenKey(request.answer.key);
    return std::nullopt;
}

boost::asio::awaitable<std::optional<KeyFailure>> ObtainTokenKey(Panorama& pano) {
    KeyRequest request;
    try {
        request = co_await requestKey(pano);
    } catch (const std::exception& e) {
        co_return KeyFailure{std::string("the key request ended early: ") + e.what()};
    }
    std::string failure = failureOf(request);
    if (!failure.empty()) {
        co_return KeyFailure{std::move(failure), request.response.ok() && request.decoded &&
                                                     request.answer.isErrorAnswer()};
    }
    pano.setTokenKey(std::move(request.answer.key));
    co_return std::nullopt;
}

KeyRenewal::KeyRenewal(Panorama& pano, Backoff backoff) : pano_(pano), backoff_(backoff) {}

boost::asio::awaitable<RenewalOutcome> KeyRenewal::renew(std::string refusedKey) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard lock(mutex_);
        flight = flight_;
        if (!flight) {
            if (pano_.panoTokenKey() != refusedKey) co_return RenewalOutcome{true, {}};
            const auto now = std::chrono::steady_clock::now();
            if (untriedKey_ == refusedKey) {
                untriedKey_.reset();
                ++failedRequests_;
                const std::string deferral = deferLocked(now, "a refused new key");
                console::warn("Panorama refused the new API key at once; ", deferral, ".");
            }
            if (now < deferredUntil_) {
                co_return RenewalOutcome{false, deferralText(deferredUntil_ - now, deferredAfter_)};
            }
            flight = flight_ = std::make_shared<Flight>();
            boost::asio::co_spawn(executor, fly(flight), boost::asio::detached);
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

std::string KeyRenewal::deferLocked(std::chrono::steady_clock::time_point now, const char* after) {
    currentBackoff_ = currentBackoff_ == std::chrono::steady_clock::duration{}
                          ? backoff_.first
                          : std::min(currentBackoff_ * 2, backoff_.longest);
    deferredUntil_ = now + currentBackoff_;
    deferredAfter_ = after;
    return deferralText(currentBackoff_, deferredAfter_);
}

// Makes the key request for every query that waits on it, whether any still does or not.
boost::asio::awaitable<void> KeyRenewal::fly(std::shared_ptr<Flight> flight) {
    KeyRequest request;
    std::string failure;
    try {
        request = co_await requestKey(pano_);
    } catch (const std::exception& e) {
        failure = std::string("the key request ended early: ") + e.what();
    }
    // Deferrals count from the end of the request, however long it took.
    const auto ended = std::chrono::steady_clock::now();
    if (failure.empty()) failure = failureOf(request);
    RenewalOutcome outcome{true, {}};
    // A first key (of a Panorama met at its first query) replaces no refused one.
    const bool firstKey = pano_.panoTokenKey().empty();
    {
        std::lock_guard lock(mutex_);
        flight_.reset();
        if (failure.empty()) {
            untriedKey_ = request.answer.key;
            pano_.setTokenKey(std::move(request.answer.key));
            if (!firstKey) ++renewals_;
        } else {
            outcome = RenewalOutcome{false, "no new key could be obtained"};
            ++failedRequests_;
            failure += "; " + deferLocked(ended, "a failed key request");
        }
    }
    if (failure.empty() && firstKey) {
        console::info("An API key was obtained from ", pano_.panoHost, ".");
    } else if (failure.empty()) {
        console::info("Panorama refused the API key in use; a new key was obtained.");
    } else {
        console::error("Key renewal failed: ", failure);
    }
    flight->set(std::move(outcome));
}
