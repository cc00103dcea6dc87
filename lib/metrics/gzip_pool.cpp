#include "metrics/gzip_pool.hpp"

#include <libdeflate.h>

#include <algorithm>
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
    // tenfold and more: a quarter of it is tried first, so that the room reserved for the
    // output stays small. What does not fit there is compressed again with room for the
    // worst case.
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor_, input.size());
    const std::size_t guess = std::min(bound, input.size() / 4 + 4096);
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

GzipPool::Lease::Lease(GzipPool& pool, std::unique_ptr<GzipCompressor> compressor)
    : pool_(&pool), compressor_(std::move(compressor)) {}

GzipPool::Lease::~Lease() {
    if (compressor_) pool_->release(std::move(compressor_));
}

GzipPool::GzipPool(std::size_t maxIdle) : maxIdle_(maxIdle) {}

GzipPool::Lease GzipPool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto compressor = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(compressor));
        }
    }
    return Lease(*this, std::make_unique<GzipCompressor>());
}

std::size_t GzipPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void GzipPool::release(std::unique_ptr<GzipCompressor> compressor) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(compressor));
}

}  // namespace metrics
