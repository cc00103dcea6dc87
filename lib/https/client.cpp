/*
 * Each request goes through Impl::start, which wraps the awaiting coroutine's handler in a
 * type-erased completion, builds a Transfer holding the request, the consumer, that completion and
 * a work guard on the handler's executor, and hands it to the engine that every client of the
 * process shares. A cancellation handler that holds only weak pointers asks the engine to cancel
 * that transfer. get and postForm differ only in whether a form is present; both go through send,
 * which initiates the operation for use_awaitable. Destroying the client asks the engine to cancel
 * the transfers tagged with its Impl.
 */
#include "https/client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "https/curl_handles.hpp"
#include "https/engine.hpp"
#include "https/transfer.hpp"

namespace https {

using detail::Engine;
using detail::Transfer;

struct Client::Impl {
    // Engine::shared reads `options`, which is already built here: members are initialised in
    // declaration order, and options is declared before engine.
    explicit Impl(ClientOptions settings)
        : options(std::move(settings)), engine(Engine::shared(options)) {}
    // The engine goes on for the other clients; this one's transfers end first.
    ~Impl() { engine->cancelAll(this); }

    template <class Handler>
    void start(Handler handler, std::string url, std::optional<std::string> form,
               BodyConsumer onBody) {
        // The tracked work keeps the handler's executor from running out of work while the engine
        // alone holds the transfer, so for example io.run() does not return before the completion;
        // the guard moves into the transfer and lasts as long as the transfer does.
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        // The type-erased handler chains a cancellation slot of its own to the awaiting
        // operation's slot; the cancellation handler goes there.
        detail::Completion completion(std::move(handler));
        // The slot is taken from the completion before the completion is moved into the transfer.
        auto slot = boost::asio::get_associated_cancellation_slot(completion);
        auto transfer =
            std::make_shared<Transfer>(options, engine->share(), std::move(url), std::move(form),
                                       std::move(onBody), std::move(completion), std::move(work));
        if (slot.is_connected()) {
            // Weak pointers let the slot outlive the transfer and the engine: a signal that comes
            // after either is gone does nothing, and the handler keeps neither of them alive.
            slot.assign([engine = std::weak_ptr<Engine>(engine),
                         transfer = std::weak_ptr<Transfer>(transfer)](
                            boost::asio::cancellation_type type) {
                // A signal of type none asks for no cancellation.
                if (type == boost::asio::cancellation_type::none) return;
                auto liveEngine = engine.lock();
                auto liveTransfer = transfer.lock();
                if (liveEngine && liveTransfer) liveEngine->cancel(std::move(liveTransfer));
            });
        }
        // `this` tags the transfer with its client, so the cancelAll(this) in ~Impl finds it.
        engine->start(std::move(transfer), this);
    }

    const ClientOptions options;
    const std::shared_ptr<Engine> engine;
};

Client::Client(ClientOptions options) {
    // curl's process-wide initialisation comes before Impl reaches the engine.
    detail::initialiseCurlOnce();
    impl_ = std::make_unique<Impl>(std::move(options));
}

Client::~Client() = default;

boost::asio::awaitable<Response> Client::get(std::string url, BodyConsumer onBody) {
    return send(std::move(url), std::nullopt, std::move(onBody));
}

boost::asio::awaitable<Response> Client::postForm(std::string url, std::string form,
                                                  BodyConsumer onBody) {
    return send(std::move(url), std::move(form), std::move(onBody));
}

boost::asio::awaitable<Response> Client::send(std::string url, std::optional<std::string> form,
                                              BodyConsumer onBody) {
    // A named initiation: g++ 12 destroys a lambda temporary of a co_await expression twice
    // (tools/lint), which would free the request's strings under the transfer.
    auto initiation = [impl = impl_.get()](auto handler, std::string url,
                                           std::optional<std::string> form, BodyConsumer onBody) {
        // The raw Impl pointer is used only once the awaitable is co_awaited, so the Client has to
        // exist at that point.
        impl->start(std::move(handler), std::move(url), std::move(form), std::move(onBody));
    };
    auto sending = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                               void(boost::system::error_code, Response)>(
        initiation, boost::asio::use_awaitable, std::move(url), std::move(form), std::move(onBody));
    Response response = co_await std::move(sending);
    co_return response;
}

}  // namespace https
