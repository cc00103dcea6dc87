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
};

struct EndpointSecurity {
    std::optional<TlsSettings> tls;
    // Added to every response the handlers give (not to the server's own refusals).
    std::vector<std::pair<std::string, std::string>> headers;
    // User name to bcrypt hash; when not empty every request must authenticate.
    std::map<std::string, std::string> users;
};

}  // namespace http
