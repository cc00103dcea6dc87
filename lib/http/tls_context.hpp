// The server's TLS context, built from TlsSettings, and a watch that builds it again when the
// certificate, key or client CA file changes on disk, so that a renewed certificate is served
// to new connections without a restart. A replacement that does not load (a key that does not
// match, a file half written, a FIFO put in its place) leaves the previous context in use.
//
// The watch runs on a thread of its own: a file that does not answer (a FIFO, a network mount
// that hangs) holds that thread only. A serving thread takes the context in service and never
// touches a file, nor waits on the thread that does.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "http/security.hpp"

namespace http {

// How often the watch looks at the files: a renewed certificate is served to the connections
// that begin this long after it is in place (plus the time the reader lets a new file settle).
inline constexpr std::chrono::milliseconds kTlsWatchInterval{1000};

// Builds a context from the files of `settings`, read whole and without waiting (a file that is
// not a regular one is refused); the error names the file and the cause.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(
    const TlsSettings& settings);

class TlsContexts {
  public:
    // Builds the first context on the caller's thread and starts the watch; fails when the
    // files do not load or no thread can be made for the watch.
    static base::Result<std::shared_ptr<TlsContexts>> open(TlsSettings settings);

    // Ends the watch without waiting for it: a watch held by a file that does not answer ends
    // once the file does.
    ~TlsContexts();
    TlsContexts(const TlsContexts&) = delete;
    TlsContexts& operator=(const TlsContexts&) = delete;

    // The context in service, for a new connection.
    std::shared_ptr<boost::asio::ssl::context> current() const;

  private:
    struct Watch;
    explicit TlsContexts(std::shared_ptr<Watch> watch);

    std::shared_ptr<Watch> watch_;  // shared with the watch's thread, which may outlive this
};

}  // namespace http
