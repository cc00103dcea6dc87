#include "http/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ssl/verify_context.hpp>
#include <cstring>
#include <vector>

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

// OpenSSL's cipher list for suites given by their IANA names, joined by ':'.
base::Result<std::string> openSslCipherList(const std::vector<std::string>& suites) {
    std::string list;
    for (const std::string& suite : suites) {
        const std::string name = OPENSSL_cipher_name(suite.c_str());
        if (name == "(NONE)") return base::Error{"cipher suite " + suite + " is not available"};
        if (!list.empty()) list += ':';
        list += name;
    }
    return list;
}

std::string asn1Text(const ASN1_STRING* text) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// Whether the IP address in a certificate (4 or 16 bytes) is the address `written`.
bool sameAddress(const ASN1_OCTET_STRING* address, const std::string& written) {
    unsigned char parsed[16];
    const int length = ASN1_STRING_length(address);
    const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
    if (family == AF_UNSPEC || inet_pton(family, written.c_str(), parsed) != 1) return false;
    return std::memcmp(parsed, ASN1_STRING_get0_data(address), static_cast<std::size_t>(length)) ==
           0;
}

// Whether one of the certificate's subject alternative names is in `allowed`.
bool hasAllowedName(X509* certificate, const std::vector<std::string>& allowed) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        for (const std::string& wanted : allowed) {
            switch (name->type) {
                case GEN_DNS:
                case GEN_EMAIL:
                case GEN_URI:
                    found = asn1Text(name->d.ia5) == wanted;
                    break;
                case GEN_IPADD:
                    found = sameAddress(name->d.iPAddress, wanted);
                    break;
                default:
                    break;
            }
            if (found) break;
        }
    }
    GENERAL_NAMES_free(names);
    return found;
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
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (settings.preferServerCipherSuites) {
        SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    if (!settings.cipherSuites.empty()) {
        auto list = openSslCipherList(settings.cipherSuites);
        if (!list) return list.error();
        // Sets the TLS 1.2 suites only: TLS 1.3 has a list of its own, left at its defaults.
        if (SSL_CTX_set_cipher_list(native, list.value().c_str()) != 1) {
            return base::Error{"cannot use cipher suites " + list.value() + ": " + openSslReason()};
        }
    }
    if (!settings.groups.empty()) {
        std::string list;
        for (const std::string& group : settings.groups) {
            list += (list.empty() ? "" : ":") + group;
        }
        if (SSL_CTX_set1_groups_list(native, list.c_str()) != 1) {
            return base::Error{"cannot use curves " + list + ": " + openSslReason()};
        }
    }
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
    const bool checksNames = !settings.clientAllowedSans.empty();
    // Without a certificate there is no name to find among the allowed ones.
    SSL_CTX_set_verify(
        native,
        verifyMode(settings.clientAuth) | (checksNames ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        judges ? nullptr : &acceptAnyCertificate);
    if (checksNames) {
        // The names are those of the client's own certificate, at depth 0, and only once its
        // chain has verified.
        context->set_verify_callback(
            [allowed = settings.clientAllowedSans](bool preverified, ssl::verify_context& store) {
                X509_STORE_CTX* native = store.native_handle();
                if (!preverified || X509_STORE_CTX_get_error_depth(native) != 0) {
                    return preverified;
                }
                return hasAllowedName(X509_STORE_CTX_get_current_cert(native), allowed);
            });
    }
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
