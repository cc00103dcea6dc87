// The endpoint's web configuration file: the YAML format that Prometheus exporters share
// (tls_server_config, http_server_config.headers, basic_auth_users), read and checked
// whole at start and handed on as plain http::EndpointSecurity settings.
//
// Anything the server cannot honour is refused rather than ignored: an unknown or
// unsupported key, a value of the wrong kind, a password hash that is not bcrypt, a
// certificate or key file that cannot be read. Error texts name the file and the key,
// never a hash or a header value.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/security.hpp"

namespace webconfig {

// Reads and checks the file at `path`. File names inside it are taken relative to the
// file's own directory.
base::Result<http::EndpointSecurity> load(const std::string& path);

// Checks `text` as the content of a file in `directory`; `name` only labels the errors.
// Referenced files are checked for readability.
base::Result<http::EndpointSecurity> parse(std::string_view text, const std::string& name,
                                           const std::string& directory);

}  // namespace webconfig
