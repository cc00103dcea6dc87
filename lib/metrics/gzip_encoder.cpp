#include "metrics/gzip_encoder.hpp"

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <cstdlib>

namespace metrics {
namespace {

// The working memory igzip suggests for a level (level 0 needs none).
std::size_t levelBufferSize(int level) {
    switch (level) {
        case 0:
            return ISAL_DEF_LVL0_DEFAULT;
        case 1:
            return ISAL_DEF_LVL1_DEFAULT;
        case 2:
            return ISAL_DEF_LVL2_DEFAULT;
        case 3:
            return ISAL_DEF_LVL3_DEFAULT;
        default:
            std::abort();  // the levels are fixed in code
    }
}

}  // namespace

// The state and buffers are left uninitialised: igzip initialises what it reads, and pages
// that a small body never reaches are never touched.
GzipEncoder::GzipEncoder(std::size_t pieceSize, int level)
    : stream_(new isal_zstream),
      levelBuffer_(new unsigned char[levelBufferSize(level)]),
      piece_(new unsigned char[pieceSize]),
      pieceSize_(pieceSize) {
    isal_deflate_init(stream_.get());
    stream_->level = static_cast<std::uint32_t>(level);
    stream_->level_buf = levelBuffer_.get();
    stream_->level_buf_size = static_cast<std::uint32_t>(levelBufferSize(level));
    stream_->gzip_flag = IGZIP_GZIP;
    stream_->avail_in = 0;
}

GzipEncoder::~GzipEncoder() = default;

void GzipEncoder::setInput(std::string_view input, bool last) {
    // igzip only reads the input.
    stream_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(input.data()));
    stream_->avail_in = static_cast<std::uint32_t>(input.size());
    stream_->end_of_stream = last ? 1 : 0;
}

bool GzipEncoder::ended() const {
    return stream_->internal_state.state == ZSTATE_END;
}

std::string_view GzipEncoder::compress() {
    if (pieceHandedOut_) {
        pieceUsed_ = 0;
        pieceHandedOut_ = false;
    }
    for (;;) {
        if (pieceUsed_ == pieceSize_ || (ended() && pieceUsed_ > 0)) {
            pieceHandedOut_ = true;
            return {reinterpret_cast<const char*>(piece_.get()), pieceUsed_};
        }
        if (ended() || (stream_->avail_in == 0 && stream_->end_of_stream == 0)) return {};
        stream_->next_out = piece_.get() + pieceUsed_;
        stream_->avail_out = static_cast<std::uint32_t>(pieceSize_ - pieceUsed_);
        // The settings are fixed at construction and valid, so igzip cannot refuse them.
        if (isal_deflate(stream_.get()) != COMP_OK) std::abort();
        pieceUsed_ = pieceSize_ - stream_->avail_out;
    }
}

}  // namespace metrics
