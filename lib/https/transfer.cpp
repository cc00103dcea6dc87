#include "https/transfer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/ascii.hpp"
#include "base/printable.hpp"
#include "base/runtime_counters.hpp"
#include "base/trim.hpp"
#include "https/engine.hpp"
#include "https/no_proxy.hpp"
#include "https/redaction.hpp"

namespace https::detail {
namespace {

// Received bytes waiting for the consumer beyond which the transfer is paused: with the bytes
// the consumer has taken, a transfer holds about twice this much of its answer.
constexpr std::size_t kPauseBytes = 128 * 1024;
// Decoded bytes one share of the consumer's work hands on before it makes way for other work
// of the pool: a large answer is decoded in many short runs.
constexpr std::size_t kShareBytes = 256 * 1024;
// Pieces handed to the consumer, the size libcurl hands a body over in.
constexpr std::size_t kPieceBytes = 16 * 1024;

// The pool under a strand, where the consumer of a request awaited on that strand runs: the
// strands the program makes, over the pool's executor or a type-erased one, tracking work or not.
template <class Inner, class... More>
boost::asio::any_io_executor poolOf(const boost::asio::any_io_executor& executor) {
    if (const auto* onStrand = executor.target<boost::asio::strand<Inner>>()) {
        return onStrand->get_inner_executor();
    }
    if constexpr (sizeof...(More) > 0) {
        return poolOf<More...>(executor);
    } else {
        return executor;
    }
}

using PoolExecutor = boost::asio::io_context::executor_type;
using TrackingPoolExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<PoolExecutor>(), boost::asio::execution::outstanding_work.tracked))>;

// Strands go: a gather's strand stands over its connection's.
boost::asio::any_io_executor decodingExecutor(boost::asio::any_io_executor executor) {
    for (;;) {
        auto inner =
            poolOf<boost::asio::any_io_executor, PoolExecutor, TrackingPoolExecutor>(executor);
        if (inner == executor) return executor;
        executor = std::move(inner);
    }
}

std::string mebibytes(std::size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

// Applies every setting of the client to a fresh easy handle; the first failure wins.
class Setter {
  public:
    explicit Setter(CURL* easy) : easy_(easy) {}
    template <class Value>
    Setter& set(CURLoption option, Value value) {
        if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
        return *this;
    }
    CURLcode result() const { return result_; }

  private:
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
};

}  // namespace

CURLcode configure(CURL* easy, const ClientOptions& options, CURLSH* share) {
    const std::string noProxy = noProxyWithLoopback(options.noProxy);
    Setter setter(easy);
    setter.set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_SHARE, share)
        .set(CURLOPT_HTTPGET, 1L)
        // HTTP/1.1 only: the answers are the same as over HTTP/2, and a Panorama's two
        // queries are better read on two connections than multiplexed on one.
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        // The query carries secrets, so neither the request nor a redirect may leave TLS.
        .set(CURLOPT_PROTOCOLS_STR, "https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "https")
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, options.maxRedirects)
        // The request announces gzip, and the answer is decoded by its consumer's side rather
        // than by libcurl on the engine thread (see Transfer::consumeShare).
        .set(CURLOPT_ACCEPT_ENCODING, "gzip")
        .set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()))
        .set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.requestTimeout.count()))
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAlive.count()))
        .set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAlive.count()))
        .set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idleConnectionMaxAge.count()))
        // Set even when empty: an empty proxy stops libcurl from reading the environment on
        // its own, with rules that differ from ours.
        .set(CURLOPT_PROXY, options.proxy.c_str())
        .set(CURLOPT_NOPROXY, noProxy.c_str())
        .set(CURLOPT_HTTPPROXYTUNNEL, 1L)
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.caFile.empty()) {
        setter.set(CURLOPT_CAINFO, options.caFile.c_str())
            .set(CURLOPT_PROXY_CAINFO, options.caFile.c_str());
    }
    if (!options.caDirectory.empty()) {
        setter.set(CURLOPT_CAPATH, options.caDirectory.c_str())
            .set(CURLOPT_PROXY_CAPATH, options.caDirectory.c_str());
    }
    return setter.result();
}

namespace {

// " (<the system's reason>)" when the file cannot be opened for reading, else nothing.
std::string whyUnreadable(const std::string& fileName) {
    if (fileName.empty()) return {};
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return {};
    }
    return " (" + std::generic_category().message(errno) + ")";
}

// Whether the socket is still the one created for the connection and its TCP connection is
// established (a connect in progress or failed leaves it without a peer).
bool isConnected(curl_socket_t socket, ino_t inode) {
    struct stat status {};
    if (fstat(socket, &status) != 0 || status.st_ino != inode) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace

Transfer::Transfer(const ClientOptions& options, CURLSH* share, std::string url,
                   std::optional<std::string> form, BodyConsumer onBody, Completion completion,
                   boost::asio::any_io_executor work)
    : easy_(curl_easy_init()),
      url_(std::move(url)),
      form_(std::move(form)),
      onBody_(std::move(onBody)),
      completion_(std::move(completion)),
      work_(std::move(work)),
      decoding_(decodingExecutor(work_)),
      tlsHandshakeTimeout_(options.tlsHandshakeTimeout),
      requestTimeout_(options.requestTimeout),
      maxAnswerBytes_(options.maxAnswerBytes),
      caFile_(options.caFile) {
    if (requestTimeout_.count() > 0) deadline_ = Clock::now() + requestTimeout_;
    ++base::runtimeCounters().upstreamRequestsInFlight;
    if (!easy_) return;
    CURL* easy = easy_.get();
    setupResult_ = configure(easy, options, share);
    Setter setter(easy);
    setter.set(CURLOPT_URL, url_.c_str())
        .set(CURLOPT_PRIVATE, this)
        .set(CURLOPT_ERRORBUFFER, errorBuffer_)
        .set(CURLOPT_WRITEFUNCTION, &Transfer::onBodyChunk)
        .set(CURLOPT_WRITEDATA, this)
        .set(CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine)
        .set(CURLOPT_HEADERDATA, this)
        .set(CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocketCreated)
        .set(CURLOPT_SOCKOPTDATA, this)
        .set(CURLOPT_PREREQFUNCTION, &Transfer::onConnectionReady)
        .set(CURLOPT_PREREQDATA, this);
    if (form_) {
        // libcurl sends this as application/x-www-form-urlencoded. CURLOPT_POSTREDIR stays at
        // its default, under which a 301, 302 or 303 is followed as a GET without the body.
        setter.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_->size()))
            .set(CURLOPT_POSTFIELDS, form_->data());
    }
    if (setupResult_ == CURLE_OK) setupResult_ = setter.result();
}

CURLcode Transfer::setupResult() const {
    return easy_ ? setupResult_ : CURLE_FAILED_INIT;
}

bool Transfer::tlsHandshakeOverdue(Clock::time_point now) {
    if (!settingUpConnection()) return false;
    if (handshakeDeadline_) return now >= *handshakeDeadline_;
    for (const auto& socket : setupSockets_) {
        if (isConnected(socket.descriptor, socket.inode)) {
            handshakeDeadline_ = now + tlsHandshakeTimeout_;
            break;
        }
    }
    return false;
}

void Transfer::finish(CURLcode result) {
    complete({}, responseFor(result));
}

void Transfer::failRequest(const std::string& cause) {
    complete({}, {Response::Failure::Request, requestErrorText(url_, cause), 0});
}

void Transfer::abort() {
    complete(boost::asio::error::operation_aborted, {});
}

Response Transfer::responseFor(CURLcode result) const {
    Response response;
    if (easy_) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &response.status);
    if (result == CURLE_OK) return response;

    std::string cause =
        errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(result);
    // libcurl names the trusted-roots file it could not load but not why.
    if (result == CURLE_SSL_CACERT_BADFILE) cause += whyUnreadable(caFile_);
    // libcurl reports a header line beyond its buffer as running out of memory.
    if (result == CURLE_OUT_OF_MEMORY && connectionReady_ && !finalHeadersReceived_) {
        cause = "header larger than " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) +
                " KiB in the response";
    }
    response.error = requestErrorText(url_, cause);
    // Too many redirects arrives after a complete redirect response, which is no usable one.
    if (finalHeadersReceived_ && result != CURLE_TOO_MANY_REDIRECTS) {
        response.failure = Response::Failure::BodyRead;
    } else {
        response.failure = Response::Failure::Request;
        response.status = 0;
    }
    return response;
}

void Transfer::complete(boost::system::error_code error, Response response) {
    easy_.reset();
    --base::runtimeCounters().upstreamRequestsInFlight;
    bool idle = false;
    {
        std::lock_guard lock(bodyMutex_);
        // Bytes still queued matter only to a transfer that read its whole body.
        if (error || !response.ok()) bodyAbandoned_ = true;
        outcome_ = Outcome{error, std::move(response)};
        idle = !consuming_;
    }
    if (idle) deliver();
}

void Transfer::deliver() {
    Outcome outcome;
    std::string cause;
    {
        std::lock_guard lock(bodyMutex_);
        if (delivered_ || !outcome_) return;
        delivered_ = true;
        outcome = std::move(*outcome_);
        cause = consumerError_;
    }
    Response& response = outcome.response;
    if (!outcome.error) {
        // The consumer's failure explains the transfer's end; libcurl sees the end of the
        // body, but not whether the gzip stream in it was whole.
        if (cause.empty() && response.ok() && bodyDecoder_ && !bodyDecoder_->finished()) {
            cause = "gzip answer cut short";
        }
        if (!cause.empty()) {
            response.error = requestErrorText(url_, cause);
            response.failure = Response::Failure::BodyRead;
        }
    }
    auto work = std::move(work_);
    // The awaiting side clears its cancellation slot, with our cancellation handler in it,
    // when the completion runs there.
    boost::asio::post(work, [completion = std::move(completion_), error = outcome.error,
                             response = std::move(response)]() mutable {
        std::move(completion)(error, std::move(response));
    });
}

size_t Transfer::onBodyChunk(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    // A short count makes libcurl end the transfer at once.
    if (transfer.cancelRequested() || transfer.consumerFailed()) return 0;
    // No exception may cross libcurl.
    try {
        return transfer.queueBody(std::string_view(data, size * count));
    } catch (const std::exception& failure) {
        transfer.failBody(failure.what(), false);
    } catch (...) {
        transfer.failBody("unknown exception", false);
    }
    return 0;
}

size_t Transfer::queueBody(std::string_view received) {
    if (unsupportedEncoding_) {
        failBody("unsupported Content-Encoding \"" + base::escapeControls(*unsupportedEncoding_) +
                 "\"");
        return 0;
    }
    bool post = false;
    {
        std::lock_guard lock(bodyMutex_);
        if (!bodyStarted_) {
            bodyStarted_ = true;
            bodyGzip_ = gzipEncoded_;
        }
        // libcurl keeps the chunk and hands it over again once resumed.
        if (received_.size() >= kPauseBytes) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        received_.append(received);
        post = !std::exchange(consuming_, true);
    }
    if (post) boost::asio::post(decoding_, [self = shared_from_this()] { self->consumeShare(); });
    return received.size();
}

void Transfer::consumeShare() {
    std::size_t handed = 0;
    // Set when the share went idle with nothing left, under the same lock that saw the queue
    // empty: a chunk queued after it posts a share of its own.
    std::optional<bool> idleWithOutcome;
    while (!cancelRequested() && !consumerFailed() && !bodyAbandoned_) {
        std::string_view piece;
        if (auto wrong = nextPiece(piece)) {
            failBody(std::move(*wrong));
            break;
        }
        if (piece.empty()) {
            // What was taken is used up: take what has arrived since.
            bool resume = false;
            {
                std::lock_guard lock(bodyMutex_);
                if (received_.empty()) {
                    consuming_ = false;
                    idleWithOutcome = outcome_.has_value();
                    break;
                }
                taken_.clear();
                taken_.swap(received_);
                takenOffset_ = 0;
                resume = std::exchange(paused_, false);
                if (bodyGzip_ && !bodyDecoder_) bodyDecoder_.emplace();
            }
            if (resume) askEngineTo(true);
            if (bodyDecoder_) {
                if (auto wrong = bodyDecoder_->input(taken_)) {
                    failBody(std::move(*wrong));
                    break;
                }
            }
            continue;
        }
        if (maxAnswerBytes_ != 0 && decodedBytes_ + piece.size() > maxAnswerBytes_) {
            failBody("answer larger than " + mebibytes(maxAnswerBytes_) +
                     " decoded, the most one answer may hold");
            break;
        }
        if (deadline_ && Clock::now() >= *deadline_) {
            failBody("answer not read within the request's bound of " +
                     std::to_string(requestTimeout_.count() / 1000) + " s");
            break;
        }
        decodedBytes_ += piece.size();
        try {
            if (onBody_) onBody_(piece);
        } catch (const std::exception& failure) {
            failBody(failure.what(), true);
            break;
        } catch (...) {
            failBody("unknown exception", true);
            break;
        }
        handed += piece.size();
        if (handed >= kShareBytes) {
            // Makes way for the pool's other work; the share after this one goes on here.
            boost::asio::post(decoding_, [self = shared_from_this()] { self->consumeShare(); });
            return;
        }
    }
    if (idleWithOutcome) {
        if (*idleWithOutcome) deliver();
        return;
    }
    bool outcomeWaits = false;
    {
        std::lock_guard lock(bodyMutex_);
        consuming_ = false;
        outcomeWaits = outcome_.has_value();
        // A consumer that stopped leaves its bytes: the transfer ends without them.
        received_.clear();
    }
    if (outcomeWaits) deliver();
}

std::optional<std::string> Transfer::nextPiece(std::string_view& piece) {
    if (bodyDecoder_) return bodyDecoder_->next(piece);
    const std::size_t length = std::min(kPieceBytes, taken_.size() - takenOffset_);
    piece = std::string_view(taken_).substr(takenOffset_, length);
    takenOffset_ += length;
    return std::nullopt;
}

void Transfer::failBody(std::string cause) {
    {
        std::lock_guard lock(bodyMutex_);
        if (consumerFailed_) return;
        consumerError_ = std::move(cause);
        consumerFailed_ = true;
    }
    // The engine ends the transfer, paused or not, and reads no more of it.
    askEngineTo(false);
}

void Transfer::failBody(const char* what, bool consumerThrew) noexcept {
    try {
        failBody(std::string(consumerThrew ? "body consumer failed: " : "") + what);
    } catch (...) {
        // Out of memory for the text too: the transfer still ends, as a failed read.
        consumerFailed_ = true;
        askEngineTo(false);
    }
}

void Transfer::askEngineTo(bool resume) {
    try {
        auto engine = engine_.lock();
        if (!engine) return;  // it stopped, and aborted every transfer
        if (resume) {
            engine->resume(shared_from_this());
        } else {
            engine->stop(shared_from_this());
        }
    } catch (...) {
        // The engine's thread could not be reached: its own end aborts the transfer.
    }
}

void Transfer::noteContentEncoding(std::string_view value) {
    // The header line still ends in its line break.
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    value = base::trimBlanks(value);
    if (base::equalsIgnoringAsciiCase(value, "identity")) return;
    if (base::equalsIgnoringAsciiCase(value, "gzip") && !gzipEncoded_ && !unsupportedEncoding_) {
        gzipEncoded_ = true;
        return;
    }
    // Another coding, or gzip applied twice.
    gzipEncoded_ = false;
    unsupportedEncoding_ = std::string(value);
}

size_t Transfer::onHeaderLine(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer.locationSeen_ = false;
        transfer.finalHeadersReceived_ = false;
        transfer.gzipEncoded_ = false;
        transfer.unsupportedEncoding_.reset();
    } else if (base::startsWithIgnoringAsciiCase(line, "location:")) {
        transfer.locationSeen_ = true;
    } else if (base::startsWithIgnoringAsciiCase(line, "content-encoding:")) {
        // Headers run on the engine thread, where exceptions may not reach libcurl.
        try {
            transfer.noteContentEncoding(line.substr(std::string_view("content-encoding:").size()));
        } catch (...) {
            return 0;
        }
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        const bool informational = status >= 100 && status < 200;
        const bool followedRedirect = status >= 300 && status < 400 && transfer.locationSeen_;
        transfer.finalHeadersReceived_ = !informational && !followedRedirect;
    }
    return size * count;
}

int Transfer::onSocketCreated(void* self, curl_socket_t socket, curlsocktype) {
    auto& transfer = *static_cast<Transfer*>(self);
    if (!transfer.newConnection_ || transfer.connectionReady_) {
        // The first socket of a new connection, also when a reused one turned out dead.
        transfer.setupSockets_.clear();
        transfer.handshakeDeadline_.reset();
    }
    transfer.newConnection_ = true;
    transfer.connectionReady_ = false;
    struct stat status {};
    try {
        if (fstat(socket, &status) == 0) transfer.setupSockets_.push_back({socket, status.st_ino});
    } catch (...) {
        // Without memory to watch its handshake, the connection is given up before use.
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

int Transfer::onConnectionReady(void* self, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.connectionReady_ = true;
    transfer.setupSockets_.clear();
    return CURL_PREREQFUNC_OK;
}

}  // namespace https::detail
