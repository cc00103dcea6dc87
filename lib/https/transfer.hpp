// One request on its way through the engine: the configured easy handle, the body consumer, what
// the callbacks learn about the connection and the response, and the awaiting operation's handler.
//
// The engine thread only moves bytes: the write callback queues the body as received, and the
// decoding (gzip, then the consumer) runs on the awaiting executor's thread pool, a share at a
// time and in order. Once more than a small bound of received bytes wait there, the transfer is
// paused and resumed by the engine when its consumer has taken them, so a slow consumer holds
// only its own transfer, in bounded memory. The awaiting operation completes once the consumer
// has seen its last byte.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https/client.hpp"
#include "https/curl_handles.hpp"
#include "https/gzip_decoder.hpp"

namespace https::detail {

using Completion = boost::asio::any_completion_handler<void(boost::system::error_code, Response)>;

// Applies every setting of the client to a fresh easy handle (with `share`, when not null, as
// its caches); the first failure wins.
CURLcode configure(CURL* easy, const ClientOptions& options, CURLSH* share);

class Engine;

class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    using Clock = std::chrono::steady_clock;

    // `work` is the awaiting operation's executor, holding it busy until completion.
    // With a `form`, the request is a POST of that form; without one, a GET.
    Transfer(const ClientOptions& options, CURLSH* share, std::string url,
             std::optional<std::string> form, BodyConsumer onBody, Completion completion,
             boost::asio::any_io_executor work);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_.get(); }
    // CURLE_OK when the easy handle was created and took every setting.
    CURLcode setupResult() const;

    // True while a new connection is being set up and its TLS handshake has not completed.
    bool settingUpConnection() const { return newConnection_ && !connectionReady_; }
    // True once the handshake of a new connection has outlasted its bound. Starts the clock
    // when it first sees one of the connection's sockets connected. Engine thread only.
    bool tlsHandshakeOverdue(Clock::time_point now);

    // The engine that runs it, told before it is started; the consumer asks it to resume or to
    // stop the transfer.
    void attach(std::weak_ptr<Engine> engine) { engine_ = std::move(engine); }

    // Completion paths, on the engine thread (or where the transfer could not be started);
    // each releases the easy handle (already removed from its multi handle). The handler is
    // posted to the awaiting executor once the consumer has finished: at once when it is
    // idle, else by the consumer. Exactly one of them is called.
    void finish(CURLcode result);
    // Fails the request without a usable response, for `cause` found outside libcurl.
    void failRequest(const std::string& cause);
    void abort();

    // Asks the transfer to stop: from any thread, and heeded by the body callback too, so
    // that a fast answer stops at its next chunk rather than when the worker next looks.
    void requestCancel() { cancelRequested_ = true; }
    bool cancelRequested() const { return cancelRequested_; }

    // Whether the consumer has failed the body (it could not be decoded, it passed its bound,
    // the consumer threw): the transfer is to end without reading the rest.
    bool consumerFailed() const { return consumerFailed_; }

  private:
    static size_t onBodyChunk(char* data, size_t size, size_t count, void* self);
    // Queues a chunk as received for the consumer; the count to answer libcurl with.
    size_t queueBody(std::string_view received);
    // A share of the consumer's work, on the serving pool: decodes the queued bytes and hands
    // them to the consumer, then posts itself again or goes idle.
    void consumeShare();
    // The next piece of the body for the consumer, from the bytes taken; empty when they are
    // used up. What is wrong when they cannot be decoded.
    std::optional<std::string> nextPiece(std::string_view& piece);
    void failBody(std::string cause);
    void failBody(const char* what, bool consumerThrew) noexcept;
    // Has the engine resume the paused transfer, or stop it once its consumer has failed.
    void askEngineTo(bool resume);
    void deliver();
    void noteContentEncoding(std::string_view value);
    static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
    static int onSocketCreated(void* self, curl_socket_t, curlsocktype);
    static int onConnectionReady(void* self, char*, char*, int, int);

    Response responseFor(CURLcode result) const;
    // Records the transfer's outcome and delivers it once the consumer is idle.
    void complete(boost::system::error_code error, Response response);

    EasyHandle easy_;
    std::string url_;
    std::optional<std::string> form_;  // libcurl reads it from here while sending
    BodyConsumer onBody_;
    Completion completion_;
    boost::asio::any_io_executor work_;
    // Where the consumer runs: the awaiting executor's pool, without its strand, so that the
    // answers of one strand's requests decode side by side.
    boost::asio::any_io_executor decoding_;
    std::weak_ptr<Engine> engine_;
    std::chrono::milliseconds tlsHandshakeTimeout_;
    std::chrono::milliseconds requestTimeout_;
    std::optional<Clock::time_point> deadline_;  // of the whole request, consumer included
    std::size_t maxAnswerBytes_;
    std::string caFile_;  // the trusted roots, kept to explain a file that cannot be loaded
    CURLcode setupResult_ = CURLE_OK;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> consumerFailed_{false};
    std::atomic<bool> bodyAbandoned_{false};  // the transfer failed: the rest goes unread

    // The body's hand-off, under the mutex: bytes received and not yet taken by the consumer,
    // whether a share of the consumer's work is posted or running, whether the engine paused
    // the transfer for it, and the outcome waiting for the consumer to finish.
    std::mutex bodyMutex_;
    std::string received_;
    bool consuming_ = false;
    bool paused_ = false;
    bool bodyStarted_ = false;
    bool bodyGzip_ = false;
    std::string consumerError_;
    struct Outcome {
        boost::system::error_code error;
        Response response;
    };
    std::optional<Outcome> outcome_;
    bool delivered_ = false;

    // The consumer's side, touched by one share at a time: the bytes taken, and how far they
    // and the decoded answer have gone.
    std::string taken_;
    std::size_t takenOffset_ = 0;
    std::size_t decodedBytes_ = 0;
    std::optional<GzipDecoder> bodyDecoder_;

    // Connection set-up, seen through the socket and pre-request callbacks. libcurl reports
    // the TCP connect time only once TLS is done too, so the sockets are asked directly; the
    // inode tells a socket from a later one that reuses its descriptor.
    struct SetupSocket {
        curl_socket_t descriptor;
        ino_t inode;
    };
    std::vector<SetupSocket> setupSockets_;
    bool newConnection_ = false;
    bool connectionReady_ = false;
    std::optional<Clock::time_point> handshakeDeadline_;

    // Headers of the response being received. libcurl hands the body over as received: it is
    // decoded by the consumer's side when gzip-compressed, and refused when in any other
    // encoding (whose name is kept for the error text).
    bool locationSeen_ = false;
    bool finalHeadersReceived_ = false;
    bool gzipEncoded_ = false;
    std::optional<std::string> unsupportedEncoding_;
};

}  // namespace https::detail
