/*
 * Compresses a whole input into one gzip stream, held in a buffer from a given memory resource,
 * and runs compression work one job at a time on a single shared compressor. A job calls inTurn,
 * which waits for the turn under a mutex-guarded flag and queue of waiters. It then runs the work
 * on the lazily created compressor and passes the turn to the oldest waiter, which resumes on its
 * own executor.
 */
#include "metrics/gzip_queue.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <new>

namespace metrics {
namespace {

// The level that gzip and libdeflate take when none is given.
constexpr int kDefaultLevel = 6;

}  // namespace

GzipCompressor::GzipCompressor() : compressor_(libdeflate_alloc_compressor(kDefaultLevel)) {
    if (!compressor_) throw std::bad_alloc();
}

GzipCompressor::~GzipCompressor() {
    libdeflate_free_compressor(compressor_);
}

GzipStream GzipCompressor::compress(std::string_view input, std::pmr::memory_resource* memory) {
    // The buffer is sized to the bound up front, so a single compress call always fits.
    GzipStream stream(memory, libdeflate_gzip_compress_bound(compressor_, input.size()));
    stream.size_ = libdeflate_gzip_compress(compressor_, input.data(), input.size(), stream.data_,
                                            stream.capacity_);
    // libdeflate guarantees that the bound suffices.
    if (stream.size_ == 0) std::abort();
    return stream;
}

GzipStream::GzipStream(std::pmr::memory_resource* memory, std::size_t capacity)
    : memory_(memory), data_(static_cast<char*>(memory->allocate(capacity))), capacity_(capacity) {}

GzipStream::~GzipStream() {
    // A moved-from stream has data_ null, so only the current owner frees the buffer.
    if (data_) memory_->deallocate(data_, capacity_);
}

GzipStream::GzipStream(GzipStream&& other) noexcept
    : memory_(other.memory_),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(other.capacity_),
      size_(other.size_) {}

boost::asio::awaitable<void> GzipQueue::inTurn(std::function<void(GzipCompressor&)> work) {
    co_await waitForTurn();
    // The turn passes on however the work ends.
    struct PassOn {
        GzipQueue& queue;
        ~PassOn() { queue.passTurn(); }
    } passOn{*this};
    // Created on first use and kept for later turns. Only the holder of the turn touches it.
    if (!compressor_) compressor_ = std::make_unique<GzipCompressor>();
    // If the work throws, PassOn's destructor still hands the turn on.
    work(*compressor_);
}

boost::asio::awaitable<void> GzipQueue::waitForTurn() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
            // The waiter is resumed on its own associated executor, not on the one that passes the
            // turn.
            auto executor = boost::asio::get_associated_executor(handler);
            std::unique_lock lock(mutex_);
            // While another job holds the turn, the handler is parked until passTurn resumes it.
            if (taken_) {
                waiting_.emplace_back(std::move(executor), std::move(handler));
                return;
            }
            taken_ = true;
            lock.unlock();
            boost::asio::post(executor, std::move(handler));
        },
        boost::asio::use_awaitable);
}

void GzipQueue::passTurn() {
    std::unique_lock lock(mutex_);
    // With nobody waiting, the flag is cleared, so the next waitForTurn takes the turn directly.
    if (waiting_.empty()) {
        taken_ = false;
        return;
    }
    // The turn goes straight to the first waiter: taken_ stays set.
    auto [executor, handler] = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    // Waiters resume in the order they arrived.
    boost::asio::post(executor, std::move(handler));
}

}  // namespace metrics
