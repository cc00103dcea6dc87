#include "http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "log/log.hpp"

namespace http {
namespace {

namespace ssl = boost::asio::ssl;

int protocolVersion(TlsVersion version) {
    switch (version) {
        case TlsVersion::tls10:
            return TLS1_VERSION;
        case TlsVersion::tls11:
            return TLS1_1_VERSION;
        case TlsVersion::tls12:
            return TLS1_2_VERSION;
        case TlsVersion::tls13:
            return TLS1_3_VERSION;
    }
    return TLS1_2_VERSION;
}

// OpenSSL's reason for the latest failure, and the queue emptied.
std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "unknown error";
}

// For the modes that ask for a certificate but do not judge it.
int acceptAnyCertificate(int /*preverified*/, X509_STORE_CTX* /*store*/) {
    return 1;
}

int verifyMode(ClientAuth auth) {
    switch (auth) {
        case ClientAuth::none:
            return SSL_VERIFY_NONE;
        case ClientAuth::request:
        case ClientAuth::verifyIfGiven:
            return SSL_VERIFY_PEER;
        case ClientAuth::requireAny:
        case ClientAuth::requireAndVerify:
            return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    return SSL_VERIFY_NONE;
}

std::string stamp(const std::string& file) {
    struct stat status {};
    if (file.empty() || ::stat(file.c_str(), &status) != 0) return "-;";
    return std::to_string(status.st_ino) + "," + std::to_string(status.st_size) + "," +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) +
           "," + std::to_string(status.st_ctim.tv_sec) + "." +
           std::to_string(status.st_ctim.tv_nsec) + ";";
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> makeTlsContext(const TlsSettings& settings) {
    ERR_clear_error();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_options(
        native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A connection waiting between requests holds no read or write buffer: an idle TLS
    // connection then costs a few kilobytes instead of tens.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_min_proto_version(native, protocolVersion(settings.minVersion));
    if (settings.maxVersion)
        SSL_CTX_set_max_proto_version(native, protocolVersion(*settings.maxVersion));
    if (SSL_CTX_use_certificate_chain_file(native, settings.certFile.c_str()) != 1) {
        return base::Error{"cannot load certificate file " + settings.certFile + ": " +
                           openSslReason()};
    }
    if (SSL_CTX_use_PrivateKey_file(native, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return base::Error{"cannot load key file " + settings.keyFile + ": " + openSslReason()};
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        return base::Error{"key file " + settings.keyFile + " does not match certificate file " +
                           settings.certFile};
    }
    if (!settings.clientCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(native, settings.clientCaFile.c_str(), nullptr) != 1) {
            return base::Error{"cannot load client CA file " + settings.clientCaFile + ": " +
                               openSslReason()};
        }
        // Tells clients which authorities' certificates to present.
        SSL_CTX_set_client_CA_list(native, SSL_load_client_CA_file(settings.clientCaFile.c_str()));
    }
    const bool judges = settings.clientAuth == ClientAuth::verifyIfGiven ||
                        settings.clientAuth == ClientAuth::requireAndVerify;
    SSL_CTX_set_verify(native, verifyMode(settings.clientAuth),
                       judges ? nullptr : &acceptAnyCertificate);
    // Resumed sessions of verified clients need a context id, or OpenSSL refuses them.
    static constexpr unsigned char kSessionContext[] = "panos-device-exporter";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
    return context;
}

base::Result<std::shared_ptr<TlsContexts>> TlsContexts::open(TlsSettings settings) {
    std::shared_ptr<TlsContexts> contexts(new TlsContexts(std::move(settings)));
    contexts->stamps_ = contexts->fileStamps();
    auto context = makeTlsContext(contexts->settings_);
    if (!context) return context.error();
    contexts->context_ = std::move(context).value();
    return contexts;
}

TlsContexts::TlsContexts(TlsSettings settings) : settings_(std::move(settings)) {}

std::shared_ptr<ssl::context> TlsContexts::current() {
    std::lock_guard lock(mutex_);
    std::string stamps = fileStamps();
    if (stamps == stamps_) return context_;
    stamps_ = std::move(stamps);
    auto rebuilt = makeTlsContext(settings_);
    if (!rebuilt) {
        console::diagnostic("http: TLS files changed but do not load, serving the previous ones: " +
                            rebuilt.error().text);
        return context_;
    }
    context_ = std::move(rebuilt).value();
    return context_;
}

std::string TlsContexts::fileStamps() const {
    return stamp(settings_.certFile) + stamp(settings_.keyFile) + stamp(settings_.clientCaFile);
}

}  // namespace http
