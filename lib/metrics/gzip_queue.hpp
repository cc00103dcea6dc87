// Gzip compression of whole encoded bodies at libdeflate's default level (6), one body at a
// time. Compressing a body in one call rather than as a stream costs half the CPU of zlib
// at the same level and gives a smaller body; the price is that the encoded body is held
// whole while it is compressed, which is why bodies take turns.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

struct libdeflate_compressor;

namespace metrics {

// A gzip stream in memory of its own, taken from a memory resource with room for the worst
// case: pages that the stream does not reach are never touched, so a resource that maps
// pages costs only what the stream fills.
class GzipStream {
  public:
    GzipStream(std::pmr::memory_resource* memory, std::size_t capacity);
    ~GzipStream();
    GzipStream(GzipStream&& other) noexcept;
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    GzipStream& operator=(GzipStream&&) = delete;

    std::string_view bytes() const { return {data_, size_}; }

  private:
    friend class GzipCompressor;

    std::pmr::memory_resource* memory_;
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Makes single gzip streams (one member, as every client reads them).
class GzipCompressor {
  public:
    GzipCompressor();  // throws std::bad_alloc when libdeflate cannot get its memory
    ~GzipCompressor();
    GzipCompressor(const GzipCompressor&) = delete;
    GzipCompressor& operator=(const GzipCompressor&) = delete;

    // The gzip stream of `input`, in memory from `memory`.
    GzipStream compress(std::string_view input, std::pmr::memory_resource* memory);

  private:
    libdeflate_compressor* compressor_;
};

// Runs the encoding and compression of whole bodies one at a time, with one compressor
// (and its match-finder state of a few hundred KiB) reused by all. Scrapes that overlap
// wait for their turn in order, without blocking a thread, so that memory holds one
// encoded body at a time rather than one per concurrent scrape. Running them side by side
// would gain little: the compression is a small part of a scrape, whose other parts keep
// the remaining cores busy. The queue is tied to no execution context: each waiting
// caller is resumed on its own executor.
class GzipQueue {
  public:
    GzipQueue() = default;
    GzipQueue(const GzipQueue&) = delete;
    GzipQueue& operator=(const GzipQueue&) = delete;

    // Runs `work` with the compressor, on the caller's executor, once the work queued
    // before it has run, and resumes the caller after it. `work` must not suspend.
    boost::asio::awaitable<void> inTurn(std::function<void(GzipCompressor&)> work);

  private:
    using Waiter =
        std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void()>>;

    boost::asio::awaitable<void> waitForTurn();
    void passTurn();

    std::mutex mutex_;
    bool taken_ = false;  // a caller holds the turn
    std::deque<Waiter> waiting_;
    std::unique_ptr<GzipCompressor> compressor_;  // created on first use; used in turn only
};

}  // namespace metrics
