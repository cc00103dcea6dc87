// Gzip compression of a whole encoded body at libdeflate's default level (6), with a pool
// that keeps compressors (and their match-finder state of a few hundred KiB) for reuse by
// later responses. Compressing the body in one call rather than as a stream costs half the
// CPU of zlib at the same level and gives a smaller body; the price is that the encoded body
// is held whole while it is compressed.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace metrics {

// Makes single gzip streams (one member, as every client reads them).
class GzipCompressor {
  public:
    GzipCompressor();  // throws std::bad_alloc when libdeflate cannot get its memory
    ~GzipCompressor();
    GzipCompressor(const GzipCompressor&) = delete;
    GzipCompressor& operator=(const GzipCompressor&) = delete;

    // Appends the gzip stream of `input` to `out`.
    void compress(std::string_view input, std::pmr::string& out);

  private:
    // Compresses into the `capacity` bytes at the end of `out`; false when they do not hold
    // the result. `out` ends with the stream when true, and as it was when false.
    bool compressInto(std::string_view input, std::pmr::string& out, std::size_t capacity);

    libdeflate_compressor* compressor_;
};

// A mutex-protected free list of compressors. At most `maxIdle` idle compressors are kept;
// beyond that a returned compressor is freed, so a burst of scrapes does not pin memory.
class GzipPool {
  public:
    // A compressor on loan; goes back to the pool on destruction. The pool must outlive its
    // leases.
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
