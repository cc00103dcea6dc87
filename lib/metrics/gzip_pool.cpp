#include "metrics/gzip_pool.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace metrics {
namespace {

// deflateInit2's windowBits: 15 for the largest window, plus 16 for a gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;  // zlib's default

}  // namespace

GzipCompressor::GzipCompressor() : stream_(std::make_unique<z_stream>()) {
    if (deflateInit2(stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
}

GzipCompressor::~GzipCompressor() {
    deflateEnd(stream_.get());
}

void GzipCompressor::compress(std::string_view input, std::string& out) {
    deflateInto(input, Z_NO_FLUSH, out);
}

void GzipCompressor::finish(std::string& out) {
    deflateInto({}, Z_FINISH, out);
}

void GzipCompressor::reset() {
    deflateReset(stream_.get());
}

void GzipCompressor::deflateInto(std::string_view input, int flush, std::string& out) {
    // avail_in is 32 bits wide; larger inputs go in in slices.
    constexpr std::size_t kMaxSlice = 1u << 30;
    do {
        const std::size_t slice = std::min(input.size(), kMaxSlice);
        const bool lastSlice = slice == input.size();
        const int sliceFlush = lastSlice ? flush : Z_NO_FLUSH;
        // zlib takes a non-const pointer but does not write through next_in.
        stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_->avail_in = static_cast<uInt>(slice);
        int status = Z_OK;
        do {
            stream_->next_out = outputBuffer_.data();
            stream_->avail_out = static_cast<uInt>(outputBuffer_.size());
            status = deflate(stream_.get(), sliceFlush);
            // Z_STREAM_ERROR means a corrupted stream state, a fault in this program.
            if (status == Z_STREAM_ERROR) std::abort();
            out.append(reinterpret_cast<const char*>(outputBuffer_.data()),
                       outputBuffer_.size() - stream_->avail_out);
        } while (stream_->avail_out == 0 || (sliceFlush == Z_FINISH && status != Z_STREAM_END));
        input.remove_prefix(slice);
    } while (!input.empty());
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
    compressor->reset();
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(compressor));
}

}  // namespace metrics
