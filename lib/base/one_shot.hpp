// A result that becomes known once and that any number of coroutines await, on any executor.
// Every wait completes when the result is set, or at once with operation_aborted when the
// awaiting coroutine is cancelled, whichever comes first: a scrape whose client has left
// stops waiting for work it does not own (a key renewal, or queries another scrape started),
// while the work and the other waits go on.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

// `T` is copied to every waiter: make it cheap to copy (a shared pointer to a large result).
template <class T>
class OneShot {
  public:
    OneShot() : state_(std::make_shared<State>()) {}
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // Sets the result and completes every wait; a second call is ignored.
    void set(T value) { state_->set(std::move(value)); }

    // The result if it is set already, without waiting.
    std::optional<T> peek() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The result, once it is set. Throws boost::system::system_error (operation_aborted) when
    // the awaiting coroutine is cancelled, also when it was cancelled before the call.
    boost::asio::awaitable<T> wait() const {
        const boost::asio::cancellation_state cancellation =
            co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        // A named initiation: g++ 12 destroys a lambda temporary with captures twice when it
        // stands in the awaited expression itself.
        auto initiation = [shared = state_](auto handler) {
            State::add(shared, std::move(handler));
        };
        T result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                        void(boost::system::error_code, T)>(
            initiation, boost::asio::use_awaitable);
        co_return result;
    }

  private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, T)>;

    struct Waiter {
        std::uint64_t id;
        boost::asio::any_io_executor executor;
        Handler handler;
    };

    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::list<Waiter> waiters;
        std::uint64_t nextId = 0;

        static void complete(Waiter waiter, boost::system::error_code error, T value) {
            boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), error,
                                                value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        }

        template <class CompletionHandler>
        static void add(const std::shared_ptr<State>& state, CompletionHandler completion) {
            boost::asio::any_io_executor executor =
                boost::asio::get_associated_executor(completion);
            // Type erasure chains a cancellation slot of its own to the awaiting coroutine's
            // slot, replacing whatever that slot held: the cancellation handler goes on the
            // erased handler's slot, taken once the handler is erased.
            Handler handler(std::move(completion));
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mutex);
            if (state->value) {
                T value = *state->value;
                lock.unlock();
                complete(Waiter{0, std::move(executor), std::move(handler)}, {}, std::move(value));
                return;
            }
            const std::uint64_t id = state->nextId++;
            if (slot.is_connected()) {
                // The slot keeps this until the coroutine's next operation replaces it, which
                // may be long after the wait completed: it holds no strong reference, and
                // finds nothing to do once the waiter has gone.
                slot.assign(
                    [weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type type) {
                        if (type == boost::asio::cancellation_type::none) return;
                        if (const auto live = weak.lock()) live->abandon(id);
                    });
            }
            state->waiters.push_back(Waiter{id, std::move(executor), std::move(handler)});
        }

        void abandon(std::uint64_t id) {
            std::unique_lock lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->id != id) continue;
                Waiter waiter = std::move(*it);
                waiters.erase(it);
                lock.unlock();
                complete(std::move(waiter), boost::asio::error::operation_aborted, T{});
                return;
            }
        }

        void set(T result) {
            std::list<Waiter> done;
            {
                std::lock_guard lock(mutex);
                if (value) return;
                value = std::move(result);
                done.swap(waiters);
            }
            for (Waiter& waiter : done) complete(std::move(waiter), {}, *value);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace base
