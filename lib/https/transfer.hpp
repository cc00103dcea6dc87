// One request on its way through the engine: the configured easy handle, the body consumer, what
// the callbacks learn about the connection and the response, and the awaiting operation's handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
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

class Transfer {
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

    // Completion paths; each releases the easy handle (already removed from its multi handle)
    // and posts the handler to the awaiting executor. Exactly one of them is called.
    void finish(CURLcode result);
    // Fails the request without a usable response, for `cause` found outside libcurl.
    void failRequest(const std::string& cause);
    void abort();

    // Asks the transfer to stop: from any thread, and heeded by the body callback too, so
    // that a fast answer stops at its next chunk rather than when the worker next looks.
    void requestCancel() { cancelRequested_ = true; }
    bool cancelRequested() const { return cancelRequested_; }

  private:
    static size_t onBodyChunk(char* data, size_t size, size_t count, void* self);
    // Hands a chunk of the body as received to the consumer, decoded; the text of what is
    // wrong when the body cannot be decoded.
    std::optional<std::string> consumeBody(std::string_view received);
    void noteConsumerFailure(const char* what) noexcept;
    void noteContentEncoding(std::string_view value);
    static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
    static int onSocketCreated(void* self, curl_socket_t, curlsocktype);
    static int onConnectionReady(void* self, char*, char*, int, int);

    Response responseFor(CURLcode result) const;
    void complete(boost::system::error_code error, Response response);

    EasyHandle easy_;
    std::string url_;
    std::optional<std::string> form_;  // libcurl reads it from here while sending
    BodyConsumer onBody_;
    Completion completion_;
    boost::asio::any_io_executor work_;
    std::chrono::milliseconds tlsHandshakeTimeout_;
    std::string caFile_;  // the trusted roots, kept to explain a file that cannot be loaded
    CURLcode setupResult_ = CURLE_OK;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    std::string consumerError_;
    std::atomic<bool> cancelRequested_{false};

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

    // Headers of the response being received.
    bool locationSeen_ = false;
    bool finalHeadersReceived_ = false;
    // libcurl hands the body over as received: it is decoded here when gzip-compressed, and
    // refused when in any other encoding (whose name is kept for the error text).
    std::optional<GzipDecoder> gzip_;
    std::optional<std::string> unsupportedEncoding_;
};

}  // namespace https::detail
