// Streaming gzip compression at zlib's default level, with a pool that keeps compressors
// (and their deflate state of a few hundred KiB) for reuse by later responses.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct z_stream_s;

namespace metrics {

// One gzip stream. Output is appended to a caller's buffer as zlib releases it.
class GzipCompressor {
  public:
    GzipCompressor();  // throws std::bad_alloc when zlib cannot get its memory
    ~GzipCompressor();
    GzipCompressor(const GzipCompressor&) = delete;
    GzipCompressor& operator=(const GzipCompressor&) = delete;

    // Compresses `input`, appending the output produced so far to `out`.
    void compress(std::string_view input, std::string& out);
    // Ends the stream, appending the remaining output and the gzip trailer to `out`.
    void finish(std::string& out);
    // Starts a new stream, keeping the allocated state; also drops an unfinished stream.
    void reset();

  private:
    void deflateInto(std::string_view input, int flush, std::string& out);

    std::unique_ptr<z_stream_s> stream_;
    std::array<unsigned char, 32 * 1024> outputBuffer_{};
};

// A mutex-protected free list of compressors. At most `maxIdle` idle compressors are kept;
// beyond that a returned compressor is freed, so a burst of scrapes does not pin memory.
class GzipPool {
  public:
    // A compressor on loan, at the start of a fresh stream; goes back to the pool on
    // destruction. The pool must outlive its leases.
    class Lease {
      public:
        Lease(GzipPool& pool, std::unique_ptr<GzipCompressor> compressor);
        ~Lease();
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;

        GzipCompressor& operator*() const { return *compressor_; }
        GzipCompressor* operator->() const { return compressor_.get(); }

      private:
        GzipPool* pool_;
        std::unique_ptr<GzipCompressor> compressor_;
    };

    explicit GzipPool(std::size_t maxIdle = 8);

    Lease acquire();
    std::size_t idleCount() const;

  private:
    void release(std::unique_ptr<GzipCompressor> compressor);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<GzipCompressor>> idle_;
    std::size_t maxIdle_;
};

}  // namespace metrics
