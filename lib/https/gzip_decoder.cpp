#include "https/gzip_decoder.hpp"

#include <isa-l/igzip_lib.h>

#include <cstdint>

namespace https::detail {
namespace {

constexpr std::size_t kPieceSize = 16 * 1024;

std::string describe(int status) {
    switch (status) {
        case ISAL_INVALID_WRAPPER:
            return "gzip answer without a gzip header";
        case ISAL_UNSUPPORTED_METHOD:
            return "gzip answer in an unsupported compression method";
        case ISAL_INCORRECT_CHECKSUM:
            return "gzip answer with a wrong checksum";
        default:
            return "gzip answer with invalid compressed data";
    }
}

}  // namespace

// The state is left uninitialised but for what igzip's initialisation sets: it reads nothing
// else before writing it.
GzipDecoder::GzipDecoder() : state_(new inflate_state), piece_(new unsigned char[kPieceSize]) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
}

GzipDecoder::~GzipDecoder() = default;

bool GzipDecoder::finished() const {
    return state_->block_state == ISAL_BLOCK_FINISH;
}

std::optional<std::string> GzipDecoder::input(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    if (finished()) return "data after the end of the gzip answer";
    // igzip only reads the input.
    state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()));
    state_->avail_in = static_cast<std::uint32_t>(bytes.size());
    outputLeft_ = true;
    return std::nullopt;
}

std::optional<std::string> GzipDecoder::next(std::string_view& piece) {
    piece = {};
    if (!outputLeft_) return std::nullopt;
    state_->next_out = piece_.get();
    state_->avail_out = kPieceSize;
    const int status = isal_inflate(state_.get());
    const std::size_t decoded = kPieceSize - state_->avail_out;
    // A full piece may leave decoded bytes behind in igzip's state.
    outputLeft_ = state_->avail_out == 0;
    if (status < 0) {
        outputLeft_ = false;
        return describe(status);
    }
    piece = {reinterpret_cast<const char*>(piece_.get()), decoded};
    // With room left in the piece, igzip stops short of the input only at the stream's end.
    if (!outputLeft_ && state_->avail_in > 0) return "data after the end of the gzip answer";
    return std::nullopt;
}

std::optional<std::string> GzipDecoder::decode(
    std::string_view bytes, const std::function<void(std::string_view)>& consume) {
    if (auto wrong = input(bytes)) return wrong;
    for (;;) {
        std::string_view piece;
        auto wrong = next(piece);
        if (!piece.empty()) consume(piece);
        if (wrong) return wrong;
        if (piece.empty() && !outputLeft_) return std::nullopt;
    }
}

}  // namespace https::detail
