#include "panoGetTokenKey.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "exitStatus.hpp"
#include "log/log.hpp"
#include "panoAnswer.hpp"
#include "panoBaseRequest.hpp"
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
    request.response =
        co_await pano.client().get(keygenUrl(pano.panoHost, pano.user(), pano.password()),
                                   [&decoder](std::string_view chunk) { decoder.feed(chunk); });
    if (request.response.failure != https::Response::Failure::Request) {
        request.decoded = decoder.finish();
    }
    co_return request;
}

std::string refusal(const KeyAnswer& answer) {
    return "Panorama refused the key request: " + answer.panoramaMessage();
}

// Start-up runs before any other work, so the key request gets an event loop of its own.
KeyRequest requestKeyNow(Panorama& pano) {
    boost::asio::io_context ioc;
    KeyRequest request;
    boost::asio::co_spawn(ioc, requestKey(pano),
                          [&](std::exception_ptr failure, KeyRequest outcome) {
                              if (failure) std::rethrow_exception(failure);
                              request = std::move(outcome);
                          });
    ioc.run();
    return request;
}

}  // namespace

void GetTokenKey(Panorama& pano) {
    const KeyRequest request = requestKeyNow(pano);
    // At level disable a failed read or decoding ends nothing: start-up goes on with what was
    // read. Every other failure ends the process at every level.
    const bool goOnWithWhatWasRead = console::level() == console::Level::Disable;
    switch (request.response.failure) {
        case https::Response::Failure::Request:
            console::fatal(request.response.error);
        case https::Response::Failure::BodyRead:
            if (!goOnWithWhatWasRead) console::fatal(request.response.error);
            break;
        case https::Response::Failure::None:
            break;
    }
    if (!request.decoded && !goOnWithWhatWasRead) {
        console::fatal(decodingFailure(request.decoded.error().text, request.response.status));
    }
    if (request.answer.key.empty()) {
        // An error answer refuses these credentials: a new start would send them again.
        console::fatalWithStatus(
            request.answer.isErrorAnswer() ? exitStatus::kConfiguration : exitStatus::kMayPass,
            refusal(request.answer));
    }
    pano.setTokenKey(request.answer.key);
}

KeyRenewal::KeyRenewal(Panorama& pano, std::chrono::steady_clock::duration minInterval)
    : pano_(pano), minInterval_(minInterval) {}

boost::asio::awaitable<bool> KeyRenewal::renew(std::string refusedKey) {
    switch (join(refusedKey)) {
        case Role::alreadyRenewed:
            co_return true;
        case Role::tooSoon:
            co_return false;
        case Role::follower:
            co_return co_await awaitFlight();
        case Role::leader:
            co_return co_await fly();
    }
    co_return false;
}

KeyRenewal::Role KeyRenewal::join(const std::string& refusedKey) {
    std::lock_guard lock(mutex_);
    if (inFlight_) return Role::follower;
    if (pano_.panoTokenKey() != refusedKey) return Role::alreadyRenewed;
    const auto now = std::chrono::steady_clock::now();
    if (lastRequest_ && now - *lastRequest_ < minInterval_) return Role::tooSoon;
    inFlight_ = true;
    lastRequest_ = now;
    return Role::leader;
}

// Waits for the key request in flight and completes with its outcome.
boost::asio::awaitable<bool> KeyRenewal::awaitFlight() {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(bool)>(
        [this](auto handler) {
            auto executor = boost::asio::get_associated_executor(handler);
            std::unique_lock lock(mutex_);
            if (inFlight_) {
                waiters_.emplace_back(std::move(executor), std::move(handler));
                return;
            }
            // The flight landed between joining it and now.
            const bool renewed = lastOutcome_;
            lock.unlock();
            boost::asio::post(executor, [handler = std::move(handler), renewed]() mutable {
                std::move(handler)(renewed);
            });
        },
        boost::asio::use_awaitable);
}

// Makes the key request for every query that waits on it.
boost::asio::awaitable<bool> KeyRenewal::fly() {
    KeyRequest request;
    try {
        request = co_await requestKey(pano_);
    } catch (...) {
        // The scrape that carried the request was cancelled: the waiters learn of no key.
        land(false);
        throw;
    }
    std::string failure;
    if (!request.response.ok()) {
        failure = request.response.error;
    } else if (!request.decoded) {
        failure = decodingFailure(request.decoded.error().text, request.response.status);
    } else if (!request.answer.grantsKey()) {
        failure = refusal(request.answer);
    }
    if (!failure.empty()) {
        console::error("Key renewal failed: ", failure);
        land(false);
        co_return false;
    }
    // A first key (of a Panorama met at its first query) replaces no refused one.
    if (pano_.panoTokenKey().empty()) {
        console::info("An API key was obtained from ", pano_.panoHost, ".");
    } else {
        ++renewals_;
        console::info("Panorama refused the API key in use; a new key was obtained.");
    }
    pano_.setTokenKey(std::move(request.answer.key));
    land(true);
    co_return true;
}

void KeyRenewal::land(bool renewed) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        inFlight_ = false;
        lastOutcome_ = renewed;
        waiters.swap(waiters_);
    }
    for (auto& [executor, handler] : waiters) {
        boost::asio::post(executor, [handler = std::move(handler), renewed]() mutable {
            std::move(handler)(renewed);
        });
    }
}
