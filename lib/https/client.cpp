#include "https/client.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "https/curl_handles.hpp"
#include "https/transfer.hpp"
#include "https/worker.hpp"

namespace https {

using detail::Transfer;
using detail::Worker;

struct Client::Impl {
    explicit Impl(ClientOptions settings) : options(std::move(settings)) {
        options.workerThreads = std::max(1u, options.workerThreads);
        for (unsigned i = 0; i < options.workerThreads; ++i) {
            workers.push_back(std::make_shared<Worker>(options));
        }
    }

    // Hands a new transfer to the next worker in turn, so that requests sent side by side
    // are read and consumed on different threads.
    template <class Handler>
    void start(Handler handler, std::string url, std::optional<std::string> form,
               BodyConsumer onBody) {
        auto worker = workers[nextWorker++ % workers.size()];
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        // The type-erased handler chains a cancellation slot of its own to the awaiting
        // operation's slot; the cancellation handler goes there.
        detail::Completion completion(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(completion);
        auto transfer =
            std::make_shared<Transfer>(options, caches.handle(), std::move(url), std::move(form),
                                       std::move(onBody), std::move(completion), std::move(work));
        if (slot.is_connected()) {
            slot.assign([worker = std::weak_ptr<Worker>(worker),
                         transfer = std::weak_ptr<Transfer>(transfer)](
                            boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                auto liveWorker = worker.lock();
                auto liveTransfer = transfer.lock();
                if (liveWorker && liveTransfer) liveWorker->cancel(std::move(liveTransfer));
            });
        }
        worker->start(std::move(transfer));
    }

    ClientOptions options;
    detail::SharedCaches caches;  // outlives the workers, whose easy handles use it
    std::vector<std::shared_ptr<Worker>> workers;
    std::atomic<unsigned> nextWorker{0};
};

Client::Client(ClientOptions options) {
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
        impl->start(std::move(handler), std::move(url), std::move(form), std::move(onBody));
    };
    auto sending = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                               void(boost::system::error_code, Response)>(
        initiation, boost::asio::use_awaitable, std::move(url), std::move(form), std::move(onBody));
    Response response = co_await std::move(sending);
    co_return response;
}

}  // namespace https
