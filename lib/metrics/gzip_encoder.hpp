// Gzip compression of a body while it is being produced, with ISA-L's igzip: the body is
// handed over piece by piece and comes out as one gzip stream (a single member, as every
// client reads them) in output pieces of a fixed size. Besides one output piece, only the
// compressor's window and match-finder state are held, never the body.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct isal_zstream;

namespace metrics {

// The level of gzip answers: igzip's fastest that searches for matches. Level 3 gives a body
// about 5% smaller for more than twice the CPU time.
inline constexpr int kGzipLevel = 1;

class GzipEncoder {
  public:
    // Output in pieces of `pieceSize` bytes (the last one shorter), at igzip `level` 0 to 3.
    explicit GzipEncoder(std::size_t pieceSize, int level = kGzipLevel);
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    // Hands over the next part of the body, its end when `last`. The bytes must stay as they
    // are until compress() has returned an empty view; they may change after that.
    void setInput(std::string_view input, bool last);

    // Compresses the input until a piece of output is full, or until the input is taken (and,
    // after the last input, the stream ended). Returns the full piece, or the final one once
    // the stream has ended; an empty view once the input is taken and no piece is ready. A
    // piece stays valid until the next call.
    std::string_view compress();

  private:
    bool ended() const;

    std::unique_ptr<isal_zstream> stream_;
    std::unique_ptr<unsigned char[]> levelBuffer_;
    std::unique_ptr<unsigned char[]> piece_;
    std::size_t pieceSize_;
    std::size_t pieceUsed_ = 0;
    bool pieceHandedOut_ = false;
};

}  // namespace metrics
