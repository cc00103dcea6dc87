/*
 * Turns the text of a web configuration file into http::EndpointSecurity, refusing anything it
 * cannot honour. load gets the file's text and directory from yamlfile::load and hands them to
 * parse. parse gives yamlfile::parse the label "web configuration <name>: " and a callback that
 * runs settings on the root node. settings sends each of the three top-level sections to
 * tlsSettings, headers or users, and every failed check throws a Refusal. The Refusal's text is
 * the dotted key path plus, where a node is at hand, its place from where.
 */
#include "webconfig/webconfig.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "http/basic_auth.hpp"
#include "yamlfile/yaml_file.hpp"

namespace webconfig {
namespace {

using yamlfile::inDirectory;
using yamlfile::nonEmpty;
using yamlfile::Refusal;
using yamlfile::refuseUnknownKeys;
using yamlfile::scalar;
using yamlfile::where;

// Used for the root and for each section, so a scalar or list where a mapping belongs is refused
// under its key.
void requireMap(const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) throw Refusal{key + " must be a mapping" + where(node)};
}

// Only these four exact spellings map to a version; anything else, such as tls12, is refused with
// the key and its place.
http::TlsVersion tlsVersion(const YAML::Node& node, const std::string& key) {
    const std::string text = scalar(node, key);
    if (text == "TLS10") return http::TlsVersion::tls10;
    if (text == "TLS11") return http::TlsVersion::tls11;
    if (text == "TLS12") return http::TlsVersion::tls12;
    if (text == "TLS13") return http::TlsVersion::tls13;
    throw Refusal{key + " must be one of TLS10, TLS11, TLS12, TLS13" + where(node)};
}

// Each accepted name maps to one client certificate policy; two names lead to requireAny.
http::ClientAuth clientAuth(const YAML::Node& node, const std::string& key) {
    const std::string text = scalar(node, key);
    if (text == "NoClientCert") return http::ClientAuth::none;
    if (text == "RequestClientCert") return http::ClientAuth::request;
    // RequireClientCert is the older name the format still accepts.
    if (text == "RequireAnyClientCert" || text == "RequireClientCert") {
        return http::ClientAuth::requireAny;
    }
    if (text == "VerifyClientCertIfGiven") return http::ClientAuth::verifyIfGiven;
    if (text == "RequireAndVerifyClientCert") return http::ClientAuth::requireAndVerify;
    throw Refusal{key +
                  " must be one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                  "VerifyClientCertIfGiven, RequireAndVerifyClientCert" +
                  where(node)};
}

// The cipher suite names the format accepts: the suites Go offers as secure, named as IANA
// names them. The TLS 1.3 ones are accepted and, as in Go, change nothing.
constexpr std::string_view kTls12Suites[] = {
    "TLS_RSA_WITH_AES_128_CBC_SHA",
    "TLS_RSA_WITH_AES_256_CBC_SHA",
    "TLS_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
};
// cipherSuites checks names against this list but never adds them to its result.
constexpr std::string_view kTls13Suites[] = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
};

struct Curve {
    std::string_view name;   // the format's
    std::string_view group;  // OpenSSL's
};
// Turns each curve name the format accepts into the group name stored in tls.groups; for example,
// CurveP256 becomes P-256.
constexpr Curve kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// The single values of the list `node`, each checked by `check`, which names the entry's key.
template <class Check>
void forEachEntry(const YAML::Node& node, const std::string& key, Check check) {
    // A key written with no value counts as an empty list rather than a refusal. Each entry's key
    // carries its index; for example, the third suite is tls_server_config.cipher_suites[2].
    if (node.IsNull()) return;
    if (!node.IsSequence()) throw Refusal{key + " must be a list" + where(node)};
    for (std::size_t i = 0; i < node.size(); ++i) {
        check(node[i], key + "[" + std::to_string(i) + "]");
    }
}

// Keeps the TLS 1.2 names in the order given. A TLS 1.3 name passes the check but is dropped, so
// [TLS_AES_128_GCM_SHA256] yields an empty list. A name in neither table is refused.
std::vector<std::string> cipherSuites(const YAML::Node& node, const std::string& key) {
    std::vector<std::string> suites;
    forEachEntry(node, key, [&suites](const YAML::Node& entry, const std::string& entryKey) {
        const std::string name = scalar(entry, entryKey);
        if (std::find(std::begin(kTls12Suites), std::end(kTls12Suites), name) !=
            std::end(kTls12Suites)) {
            suites.push_back(name);
        } else if (std::find(std::begin(kTls13Suites), std::end(kTls13Suites), name) ==
                   std::end(kTls13Suites)) {
            throw Refusal{entryKey + " is not a cipher suite of the format: " + name +
                          where(entry)};
        }
    });
    return suites;
}

std::vector<std::string> groups(const YAML::Node& node, const std::string& key) {
    std::vector<std::string> chosen;
    forEachEntry(node, key, [&chosen](const YAML::Node& entry, const std::string& entryKey) {
        const std::string name = scalar(entry, entryKey);
        // The return ends only this entry's call, so the next entry is looked up in turn; a curve
        // listed twice is kept twice.
        for (const Curve& curve : kCurves) {
            if (curve.name == name) {
                chosen.emplace_back(curve.group);
                return;
            }
        }
        throw Refusal{entryKey + " must be one of CurveP256, CurveP384, CurveP521, X25519" +
                      where(entry)};
    });
    return chosen;
}

bool boolean(const YAML::Node& node, const std::string& key) {
    bool value = false;
    // Anything that is not a scalar, or that yaml-cpp cannot decode as a boolean, is refused; a
    // list or a word such as maybe fails.
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
        throw Refusal{key + " must be true or false" + where(node)};
    }
    return value;
}

// `file` made relative to the configuration's directory, and checked for readability.
std::string readableFile(const YAML::Node& node, const std::string& key,
                         const std::string& directory) {
    const std::string file = inDirectory(nonEmpty(node, key), directory);
    // The content is read only to check that the file can be opened and holds something. It is the
    // file name, not the content, that is returned.
    if (yamlfile::readWhole(file, key).empty()) {
        throw Refusal{key + " " + file + " cannot be read: it is empty"};
    }
    return file;
}

http::TlsSettings tlsSettings(const YAML::Node& node, const std::string& directory) {
    const std::string section = "tls_server_config";
    requireMap(node, section);
    // Keys outside this list are refused with the word unsupported rather than passed over.
    refuseUnknownKeys(node,
                      {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version",
                       "max_version", "cipher_suites", "curve_preferences",
                       "prefer_server_cipher_suites", "client_allowed_sans"},
                      section, "unsupported");
    // Both files must be named; this is checked before either one is read.
    if (!node["cert_file"]) throw Refusal{section + ".cert_file is missing"};
    if (!node["key_file"]) throw Refusal{section + ".key_file is missing"};
    http::TlsSettings tls;
    tls.certFile = readableFile(node["cert_file"], section + ".cert_file", directory);
    tls.keyFile = readableFile(node["key_file"], section + ".key_file", directory);
    if (node["client_ca_file"]) {
        tls.clientCaFile =
            readableFile(node["client_ca_file"], section + ".client_ca_file", directory);
        // As other exporters do: roots without a stated policy mean they are to be used.
        tls.clientAuth = http::ClientAuth::requireAndVerify;
    }
    // client_auth_type is read after client_ca_file, so a stated policy replaces the default that
    // a CA file set; a CA file with RequestClientCert ends as request.
    if (node["client_auth_type"]) {
        tls.clientAuth = clientAuth(node["client_auth_type"], section + ".client_auth_type");
    }
    // Computed once both keys are read. The two verifying policies need roots to verify against,
    // so either one without client_ca_file is refused.
    const bool verifies = tls.clientAuth == http::ClientAuth::verifyIfGiven ||
                          tls.clientAuth == http::ClientAuth::requireAndVerify;
    if (verifies && tls.clientCaFile.empty()) {
        throw Refusal{section + ".client_auth_type verifies client certificates, so " + section +
                      ".client_ca_file is needed"};
    }
    // Absent keys leave the settings' own defaults for suites, groups and the preference flag.
    if (node["cipher_suites"]) {
        tls.cipherSuites = cipherSuites(node["cipher_suites"], section + ".cipher_suites");
    }
    if (node["curve_preferences"]) {
        tls.groups = groups(node["curve_preferences"], section + ".curve_preferences");
    }
    if (node["prefer_server_cipher_suites"]) {
        tls.preferServerCipherSuites =
            boolean(node["prefer_server_cipher_suites"], section + ".prefer_server_cipher_suites");
    }
    if (node["client_allowed_sans"]) {
        forEachEntry(node["client_allowed_sans"], section + ".client_allowed_sans",
                     [&tls](const YAML::Node& entry, const std::string& entryKey) {
                         tls.clientAllowedSans.push_back(nonEmpty(entry, entryKey));
                     });
    }
    // The names of a certificate that nobody verified prove nothing.
    if (!tls.clientAllowedSans.empty() && !verifies) {
        throw Refusal{section + ".client_allowed_sans needs client certificates that are " +
                      "verified: set " + section +
                      ".client_auth_type to RequireAndVerifyClientCert or "
                      "VerifyClientCertIfGiven"};
    }
    // min_version is read before max_version so the comparison sees it. Without min_version,
    // max_version is compared with the minVersion that TlsSettings starts with.
    if (node["min_version"])
        tls.minVersion = tlsVersion(node["min_version"], section + ".min_version");
    if (node["max_version"]) {
        tls.maxVersion = tlsVersion(node["max_version"], section + ".max_version");
        if (*tls.maxVersion < tls.minVersion) {
            throw Refusal{section + ".max_version is older than " + section + ".min_version"};
        }
    }
    return tls;
}

struct AllowedHeader {
    std::string_view name;
    // The values the format allows, as a list for the error text; empty: any value.
    std::string_view values;
};

// The fields a configuration may add: those that tighten how browsers treat the answers.
// Framing, caching and authentication fields stay the server's own.
constexpr AllowedHeader kAllowedHeaders[] = {
    {"Strict-Transport-Security", ""},       {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "deny, sameorigin"}, {"X-XSS-Protection", ""},
    {"Content-Security-Policy", ""},
};

// Field names match without regard to ASCII case, so x-frame-options finds X-Frame-Options. Any
// field not in the table gets nullptr.
const AllowedHeader* allowedHeader(std::string_view name) {
    for (const AllowedHeader& allowed : kAllowedHeaders) {
        if (base::equalsIgnoringAsciiCase(allowed.name, name)) return &allowed;
    }
    return nullptr;
}

// Whether `value` is one of the ", "-separated `values`, or `values` allows any.
bool isAllowedValue(std::string_view values, std::string_view value) {
    // Values compare exactly, so SAMEORIGIN is refused. For the values "deny, sameorigin" and the
    // value sameorigin: the first piece, deny, fails; the rest becomes sameorigin; find gives
    // npos, and that whole rest matches.
    if (values.empty()) return true;
    while (!values.empty()) {
        const std::size_t end = values.find(", ");
        if (values.substr(0, end) == value) return true;
        values = end == std::string_view::npos ? std::string_view() : values.substr(end + 2);
    }
    return false;
}

// Refuses every control byte except tab, and also DEL, so a value can hold no CR or LF that would
// split it into more header lines.
bool isFieldValue(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> headers(const YAML::Node& node) {
    const std::string section = "http_server_config";
    requireMap(node, section);
    refuseUnknownKeys(node, {"headers", "http2"}, section, "unsupported");
    // Only http2: false, or no http2 key at all, passes; a value that boolean cannot read is
    // refused as well.
    if (const YAML::Node http2 = node["http2"]) {
        // HTTP/2 is not offered, so only a file that asks for none of it is honoured.
        if (boolean(http2, section + ".http2")) {
            throw Refusal{section + ".http2: HTTP/2 is not supported; set it to false"};
        }
    }
    std::vector<std::pair<std::string, std::string>> fields;
    const YAML::Node list = node["headers"];
    // A headers key that is absent, or written with no value, adds no field.
    if (!list || list.IsNull()) return fields;
    requireMap(list, section + ".headers");
    for (const auto& entry : list) {
        // The name is kept as the file spells it; only the lookup ignores case.
        const std::string name = scalar(entry.first, section + ".headers key");
        const std::string key = section + ".headers." + name;
        const AllowedHeader* allowed = allowedHeader(name);
        if (allowed == nullptr) throw Refusal{"unsupported header " + key + where(entry.first)};
        const std::string value = scalar(entry.second, key);
        // This refusal carries neither the value nor its place, only the key.
        if (!isFieldValue(value)) throw Refusal{key + " holds a control character"};
        if (!isAllowedValue(allowed->values, value)) {
            throw Refusal{key + " must be one of " + std::string(allowed->values) +
                          where(entry.second)};
        }
        // Fields keep the file's order. Two spellings of one name that differ only in case are
        // both kept.
        fields.emplace_back(name, value);
    }
    return fields;
}

std::map<std::string, std::string> users(const YAML::Node& node) {
    const std::string section = "basic_auth_users";
    std::map<std::string, std::string> result;
    // A key with no value means no users, so the map stays empty.
    if (node.IsNull()) return result;
    requireMap(node, section);
    for (const auto& entry : node) {
        const std::string name = scalar(entry.first, section + " key");
        // The user name is not secret, but it must survive the "user:password" form.
        if (name.empty() || name.find(':') != std::string::npos) {
            throw Refusal{section + " has a user name that is empty or holds a colon" +
                          where(entry.first)};
        }
        const std::string key = section + "." + name;
        // The refusal names the key and the place, never the hash itself.
        const std::string hash = scalar(entry.second, key);
        if (!http::isBcryptHash(hash))
            throw Refusal{key + " is not a bcrypt hash" + where(entry.second)};
        // emplace reports a name that is already in the map, and that name is refused rather than
        // letting one hash replace another.
        if (!result.emplace(name, hash).second) throw Refusal{key + " is given twice"};
    }
    return result;
}

http::EndpointSecurity settings(const YAML::Node& root, const std::string& directory) {
    http::EndpointSecurity security;
    if (root.IsNull()) return security;  // an empty file: plain HTTP, open to all
    requireMap(root, "the file");
    // Top-level keys belong to no section, so "" is passed where the sections pass their own
    // names.
    refuseUnknownKeys(root, {"tls_server_config", "http_server_config", "basic_auth_users"}, "",
                      "unsupported");
    // Each section is read only when present; an absent one leaves that part of security as
    // constructed.
    if (const YAML::Node tls = root["tls_server_config"])
        security.tls = tlsSettings(tls, directory);
    if (const YAML::Node http = root["http_server_config"]) security.headers = headers(http);
    if (const YAML::Node list = root["basic_auth_users"]) security.users = users(list);
    return security;
}

}  // namespace

base::Result<http::EndpointSecurity> parse(std::string_view text, const std::string& name,
                                           const std::string& directory) {
    // The label is prefixed to any refusal text. The lambda holds directory by reference, which
    // stays valid for the length of this call.
    return yamlfile::parse(text, "web configuration " + name + ": ",
                           [&](const YAML::Node& root) { return settings(root, directory); });
}

base::Result<http::EndpointSecurity> load(const std::string& path) {
    auto source = yamlfile::load(path, "web configuration");
    // A read failure is returned as it is, before any parsing.
    if (!source) return source.error();
    // The full path labels the errors, and the directory reported by yamlfile::load resolves the
    // file names inside.
    return parse(source.value().text, path, source.value().directory);
}

}  // namespace webconfig
