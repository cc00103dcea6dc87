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

void GzipCompressor::compress(std::string_view input, std::pmr::string& out) {
    // The worst case is a little above the input's size, but an exposition body shrinks
    // tenfold and more: an eighth of it is tried first, so that the room written for the
    // output stays small. What does not fit there is compressed again with room for the
    // worst case.
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor_, input.size());
    const std::size_t guess = std::min(bound, input.size() / 8 + 4096);
    if (compressInto(input, out, guess)) return;
    // libdeflate guarantees that the bound suffices.
    if (!compressInto(input, out, bound)) std::abort();
}

bool GzipCompressor::compressInto(std::string_view input, std::pmr::string& out,
                                  std::size_t capacity) {
    const std::size_t start = out.size();
    out.resize(start + capacity);
    const std::size_t written = libdeflate_gzip_compress(compressor_, input.data(), input.size(),
                                                         out.data() + start, capacity);
    out.resize(written == 0 ? start : start + written);
    return written != 0;
}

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
