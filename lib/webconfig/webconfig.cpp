#include "webconfig/webconfig.hpp"

#include <yaml-cpp/yaml.h>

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

void requireMap(const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) throw Refusal{key + " must be a mapping" + where(node)};
}

http::TlsVersion tlsVersion(const YAML::Node& node, const std::string& key) {
    const std::string text = scalar(node, key);
    if (text == "TLS10") return http::TlsVersion::tls10;
    if (text == "TLS11") return http::TlsVersion::tls11;
    if (text == "TLS12") return http::TlsVersion::tls12;
    if (text == "TLS13") return http::TlsVersion::tls13;
    throw Refusal{key + " must be one of TLS10, TLS11, TLS12, TLS13" + where(node)};
}

http::ClientAuth clientAuth(const YAML::Node& node, const std::string& key) {
    const std::string text = scalar(node, key);
    if (text == "NoClientCert") return http::ClientAuth::none;
    if (text == "RequestClientCert") return http::ClientAuth::request;
    if (text == "RequireAnyClientCert") return http::ClientAuth::requireAny;
    if (text == "VerifyClientCertIfGiven") return http::ClientAuth::verifyIfGiven;
    if (text == "RequireAndVerifyClientCert") return http::ClientAuth::requireAndVerify;
    throw Refusal{key +
                  " must be one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                  "VerifyClientCertIfGiven, RequireAndVerifyClientCert" +
                  where(node)};
}

// `file` made relative to the configuration's directory, and checked for readability.
std::string readableFile(const YAML::Node& node, const std::string& key,
                         const std::string& directory) {
    const std::string file = inDirectory(nonEmpty(node, key), directory);
    if (yamlfile::readWhole(file, key).empty()) {
        throw Refusal{key + " " + file + " cannot be read: it is empty"};
    }
    return file;
}

http::TlsSettings tlsSettings(const YAML::Node& node, const std::string& directory) {
    const std::string section = "tls_server_config";
    requireMap(node, section);
    refuseUnknownKeys(node,
                      {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version",
                       "max_version"},
                      section, "unsupported");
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
    if (node["client_auth_type"]) {
        tls.clientAuth = clientAuth(node["client_auth_type"], section + ".client_auth_type");
    }
    const bool verifies = tls.clientAuth == http::ClientAuth::verifyIfGiven ||
                          tls.clientAuth == http::ClientAuth::requireAndVerify;
    if (verifies && tls.clientCaFile.empty()) {
        throw Refusal{section + ".client_auth_type verifies client certificates, so " + section +
                      ".client_ca_file is needed"};
    }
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

// The fields a configuration may add: those that tighten how browsers treat the answers.
// Framing, caching and authentication fields stay the server's own.
bool isAllowedHeader(std::string_view name) {
    for (std::string_view allowed :
         {"Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options",
          "X-XSS-Protection", "Content-Security-Policy"}) {
        if (base::equalsIgnoringAsciiCase(allowed, name)) return true;
    }
    return false;
}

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
    if (const YAML::Node http2 = node["http2"]) {
        // HTTP/2 is not offered, so only a file that asks for none of it is honoured.
        bool wanted = true;
        if (!http2.IsScalar() || !YAML::convert<bool>::decode(http2, wanted)) {
            throw Refusal{section + ".http2 must be true or false" + where(http2)};
        }
        if (wanted) throw Refusal{section + ".http2: HTTP/2 is not supported; set it to false"};
    }
    std::vector<std::pair<std::string, std::string>> fields;
    const YAML::Node list = node["headers"];
    if (!list || list.IsNull()) return fields;
    requireMap(list, section + ".headers");
    for (const auto& entry : list) {
        const std::string name = scalar(entry.first, section + ".headers key");
        const std::string key = section + ".headers." + name;
        if (!isAllowedHeader(name)) throw Refusal{"unsupported header " + key + where(entry.first)};
        const std::string value = scalar(entry.second, key);
        if (!isFieldValue(value)) throw Refusal{key + " holds a control character"};
        fields.emplace_back(name, value);
    }
    return fields;
}

std::map<std::string, std::string> users(const YAML::Node& node) {
    const std::string section = "basic_auth_users";
    std::map<std::string, std::string> result;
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
        const std::string hash = scalar(entry.second, key);
        if (!http::isBcryptHash(hash))
            throw Refusal{key + " is not a bcrypt hash" + where(entry.second)};
        if (!result.emplace(name, hash).second) throw Refusal{key + " is given twice"};
    }
    return result;
}

http::EndpointSecurity settings(const YAML::Node& root, const std::string& directory) {
    http::EndpointSecurity security;
    if (root.IsNull()) return security;  // an empty file: plain HTTP, open to all
    requireMap(root, "the file");
    refuseUnknownKeys(root, {"tls_server_config", "http_server_config", "basic_auth_users"}, "",
                      "unsupported");
    if (const YAML::Node tls = root["tls_server_config"])
        security.tls = tlsSettings(tls, directory);
    if (const YAML::Node http = root["http_server_config"]) security.headers = headers(http);
    if (const YAML::Node list = root["basic_auth_users"]) security.users = users(list);
    return security;
}

}  // namespace

base::Result<http::EndpointSecurity> parse(std::string_view text, const std::string& name,
                                           const std::string& directory) {
    return yamlfile::parse(text, "web configuration " + name + ": ",
                           [&](const YAML::Node& root) { return settings(root, directory); });
}

base::Result<http::EndpointSecurity> load(const std::string& path) {
    auto source = yamlfile::load(path, "web configuration");
    if (!source) return source.error();
    return parse(source.value().text, path, source.value().directory);
}

}  // namespace webconfig
