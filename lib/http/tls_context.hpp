// The server's TLS context, built from TlsSettings and built again when the certificate,
// key or client CA file changes on disk, so that a renewed certificate is served to the
// next connection without a restart. A replacement that does not load (a key that does
// not match, a file half written) leaves the previous context in use.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "http/security.hpp"

namespace http {

// Builds a context from the files of `settings`; the error names the file and the cause.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(
    const TlsSettings& settings);

class TlsContexts {
  public:
    static base::Result<std::shared_ptr<TlsContexts>> open(TlsSettings settings);

    // The context for a new connection, rebuilt first when a file has changed.
    std::shared_ptr<boost::asio::ssl::context> current();

  private:
    explicit TlsContexts(TlsSettings settings);
    std::string fileStamps() const;

    TlsSettings settings_;
    std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::string stamps_;  // of the files the last attempt to build read
};

}  // namespace http
