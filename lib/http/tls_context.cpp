#include "http/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ssl/verify_context.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "yamlfile/yaml_file.hpp"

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

// Refuses a passphrase: a key is read without one, never by asking at a terminal.
int noPassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*data*/) {
    return -1;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memoryBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Whether the latest failure is only the end of the PEM text, which ends a list of blocks.
bool atEndOfPem() {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        return false;
    }
    ERR_clear_error();
    return true;
}

// The certificate, then the chain certificates after it, as SSL_CTX_use_certificate_chain_file
// reads them from a file.
bool useCertificateChain(SSL_CTX* native, const std::string& pem) {
    const Bio bio = memoryBio(pem);
    X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, &noPassphrase, nullptr);
    if (leaf == nullptr) return false;
    const bool used = SSL_CTX_use_certificate(native, leaf) == 1;
    X509_free(leaf);
    if (!used || SSL_CTX_clear_chain_certs(native) != 1) return false;
    while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, &noPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(native, link) != 1) {
            X509_free(link);
            return false;
        }
    }
    return atEndOfPem();
}

bool usePrivateKey(SSL_CTX* native, const std::string& pem) {
    const Bio bio = memoryBio(pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr);
    if (key == nullptr) return false;
    const bool used = SSL_CTX_use_PrivateKey(native, key) == 1;
    EVP_PKEY_free(key);
    return used;
}

// The certificates (and revocation lists) of `pem` as the authorities client certificates are
// verified against, and their names as those clients are told to present.
base::Result<void> useClientAuthorities(SSL_CTX* native, const std::string& pem) {
    const Bio bio = memoryBio(pem);
    STACK_OF(X509_INFO)* blocks =
        PEM_X509_INFO_read_bio(bio.get(), nullptr, &noPassphrase, nullptr);
    if (blocks == nullptr) return base::Error{openSslReason()};
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    bool stored = names != nullptr;
    int found = 0;
    for (int i = 0; stored && i < sk_X509_INFO_num(blocks); ++i) {
        const X509_INFO* block = sk_X509_INFO_value(blocks, i);
        if (block->x509 != nullptr) {
            ++found;
            stored = X509_STORE_add_cert(store, block->x509) == 1;
            const X509_NAME* name = X509_get_subject_name(block->x509);
            bool known = false;
            for (int j = 0; j < sk_X509_NAME_num(names) && !known; ++j) {
                known = X509_NAME_cmp(sk_X509_NAME_value(names, j), name) == 0;
            }
            if (stored && !known) {
                X509_NAME* copy = X509_NAME_dup(name);
                stored = copy != nullptr && sk_X509_NAME_push(names, copy) > 0;
                if (!stored) X509_NAME_free(copy);
            }
        }
        if (stored && block->crl != nullptr) {
            ++found;
            stored = X509_STORE_add_crl(store, block->crl) == 1;
        }
    }
    sk_X509_INFO_pop_free(blocks, X509_INFO_free);
    if (!stored || found == 0) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return base::Error{stored ? "no certificate found" : openSslReason()};
    }
    SSL_CTX_set_client_CA_list(native, names);
    return {};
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
    auto certificate = yamlfile::readFile(settings.certFile);
    if (!certificate) {
        return base::Error{"cannot load certificate file " + settings.certFile + ": " +
                           certificate.error().text};
    }
    if (!useCertificateChain(native, certificate.value())) {
        return base::Error{"cannot load certificate file " + settings.certFile + ": " +
                           openSslReason()};
    }
    auto key = yamlfile::readFile(settings.keyFile);
    if (!key) {
        return base::Error{"cannot load key file " + settings.keyFile + ": " + key.error().text};
    }
    const bool keyUsed = usePrivateKey(native, key.value());
    // The key's text is not left behind in freed memory.
    OPENSSL_cleanse(key.value().data(), key.value().size());
    if (!keyUsed) {
        return base::Error{"cannot load key file " + settings.keyFile + ": " + openSslReason()};
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        return base::Error{"key file " + settings.keyFile + " does not match certificate file " +
                           settings.certFile};
    }
    if (!settings.clientCaFile.empty()) {
        auto authorities = yamlfile::readFile(settings.clientCaFile);
        const base::Result<void> used = authorities
                                            ? useClientAuthorities(native, authorities.value())
                                            : base::Result<void>(authorities.error());
        if (!used) {
            return base::Error{"cannot load client CA file " + settings.clientCaFile + ": " +
                               used.error().text};
        }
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

struct TlsContexts::Watch {
    explicit Watch(TlsSettings watched) : settings(std::move(watched)) {}

    // Looks at the files every kTlsWatchInterval until stopped.
    void run() {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, kTlsWatchInterval, [this] { return stopping; })) {
            lock.unlock();
            rebuildIfChanged();
            lock.lock();
        }
    }

    void rebuildIfChanged() {
        std::string now = fileStamps();
        if (now == stamps) return;
        // Taken before the files are read: a change during the build is seen at the next look.
        stamps = std::move(now);
        auto rebuilt = makeTlsContext(settings);
        if (!rebuilt) {
            console::diagnostic(
                "http: TLS files changed but do not load, serving the previous ones: " +
                rebuilt.error().text);
            return;
        }
        std::lock_guard lock(mutex);
        context = std::move(rebuilt).value();
    }

    std::string fileStamps() const {
        return stamp(settings.certFile) + stamp(settings.keyFile) + stamp(settings.clientCaFile);
    }

    const TlsSettings settings;
    std::string stamps;  // of the files the last build read; the watch's own

    // Held only to hand the context over and to stop the watch, never while a file is touched.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::shared_ptr<ssl::context> context;
};

base::Result<std::shared_ptr<TlsContexts>> TlsContexts::open(TlsSettings settings) {
    auto watch = std::make_shared<Watch>(std::move(settings));
    watch->stamps = watch->fileStamps();
    auto context = makeTlsContext(watch->settings);
    if (!context) return context.error();
    watch->context = std::move(context).value();
    try {
        std::thread([watch] { watch->run(); }).detach();
    } catch (const std::system_error& failure) {
        return base::Error{std::string("cannot start the TLS file watch: ") + failure.what()};
    }
    return std::shared_ptr<TlsContexts>(new TlsContexts(std::move(watch)));
}

TlsContexts::TlsContexts(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

TlsContexts::~TlsContexts() {
    {
        std::lock_guard lock(watch_->mutex);
        watch_->stopping = true;
    }
    watch_->wake.notify_one();
}

std::shared_ptr<ssl::context> TlsContexts::current() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->context;
}

}  // namespace http
