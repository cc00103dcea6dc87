// Who may use the endpoint and how it is reached: TLS with optional client certificates,
// extra response header fields and basic-authentication users. Plain settings, filled by
// whoever reads the operator's configuration; an empty EndpointSecurity is plain HTTP
// open to all.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http {

// What the server asks of a client's certificate.
enum class ClientAuth {
    none,              // asks for none
    request,           // asks, accepts any or none, verifies none
    requireAny,        // needs one, verifies none
    verifyIfGiven,     // accepts none; one that is sent must verify
    requireAndVerify,  // needs one that verifies
};

enum class TlsVersion { tls10, tls11, tls12, tls13 };

struct TlsSettings {
    std::string certFile;      // PEM chain, leaf first
    std::string keyFile;       // PEM private key
    std::string clientCaFile;  // PEM roots for client certificates; empty: none
    ClientAuth clientAuth = ClientAuth::none;
    TlsVersion minVersion = TlsVersion::tls12;
    std::optional<TlsVersion> maxVersion;  // none: the newest the library speaks
    // The TLS 1.2 suites allowed, in order of preference, by their IANA names
    // ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"); empty: OpenSSL's defaults. TLS 1.3 suites
    // are OpenSSL's defaults always.
    std::vector<std::string> cipherSuites;
    // The key exchange groups allowed, in order of preference, by OpenSSL's names ("P-256",
    // "X25519"); empty: OpenSSL's defaults.
    std::vector<std::string> groups;
    // The server's order of cipherSuites decides rather than the client's.
    bool preferServerCipherSuites = true;
    // When not empty, a client certificate must carry at least one of these subject
    // alternative names (a DNS name, an e-mail address or a URI, compared as written, or an
    // IP address, compared as an address), whatever its kind, or the handshake fails.
    std::vector<std::string> clientAllowedSans;
};

struct EndpointSecurity {
    std::optional<TlsSettings> tls;
    // Added to every response the handlers give (not to the server's own refusals).
    std::vector<std::pair<std::string, std::string>> headers;
    // User name to bcrypt hash; when not empty every request must authenticate.
    std::map<std::string, std::string> users;
};

}  // namespace http
