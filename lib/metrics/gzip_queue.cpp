#include "metrics/gzip_queue.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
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
    if (data_) memory_->deallocate(data_, capacity_);
}

GzipStream::GzipStream(GzipStream&& other) noexcept
    : memory_(other.memory_),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(other.capacity_),
      size_(other.size_) {}

boost::asio::awaitable<void> GzipQueue::inTurn(std::function<void(GzipCompressor&)> work) {
    Strand& strand = strandFor(co_await boost::asio::this_coro::executor);
    // The work runs as a coroutine of the strand's own and never suspends, so it holds the
    // strand from start to end and the next one starts only after it.
    co_await boost::asio::co_spawn(
        strand,
        [this, &work]() -> boost::asio::awaitable<void> {
            if (!compressor_) compressor_ = std::make_unique<GzipCompressor>();
            work(*compressor_);
            co_return;
        },
        boost::asio::use_awaitable);
}

GzipQueue::Strand& GzipQueue::strandFor(const boost::asio::any_io_executor& executor) {
    // Every scrape runs on the server's one execution context; the first one names it.
    std::call_once(strandCreated_, [&] { strand_.emplace(boost::asio::make_strand(executor)); });
    return *strand_;
}

}  // namespace metrics
