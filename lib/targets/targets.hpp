// The targets file: the Panoramas that one exporter serves on /probe, in YAML
//
//   targets:
//     - name: emea
//       host: panorama-emea.example.com
//       username: prometheus
//       password_file: emea.password      # or password_env: NAME_OF_A_VARIABLE
//       ca_file: emea-ca.pem              # optional
//       optional_metrics: [content_versions]   # optional
//
// read and checked whole at start and handed on as plain settings. Anything doubtful is
// refused rather than guessed: an unknown key, a missing or doubled password source, a
// password file that cannot be read or is empty, a duplicate or malformed name, a host or an
// optional group the caller's checks refuse. Error texts name the file, the target and the
// problem, never a password. A password file that its group or other users may read is
// accepted with a warn record, written at every read of the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace targets {

// One Panorama of the file.
struct Target {
    std::string name;  // what /probe?target= says
    std::string host;  // as the file writes it
    std::string username;
    std::string password;  // read from password_file or password_env
    std::string caFile;    // empty: the roots every target trusts
    std::string caText;    // the content of caFile when it was read
    // The group names of optional_metrics; absent when the key is not given.
    std::optional<std::vector<std::string>> optionalMetrics;

    bool operator==(const Target&) const = default;
};

// The checks that belong to the caller: whether a host has an accepted form, and whether a
// list of optional metric groups is known. Each returns the problem as its error.
struct Checks {
    std::function<base::Result<void>(std::string_view host)> host;
    std::function<base::Result<void>(const std::vector<std::string>& groups)> optionalMetrics;
};

// Letters, digits, '-', '_' and '.', at least one.
bool isTargetName(std::string_view name);

// Reads and checks the file at `path`. Relative file names inside it are taken from the
// file's own directory.
base::Result<std::vector<Target>> load(const std::string& path, const Checks& checks);

// Checks `text` as the content of a file in `directory`; `name` only labels the errors.
// `environment` looks up password_env variables (nothing when a variable is unset).
base::Result<std::vector<Target>> parse(
    std::string_view text, const std::string& name, const std::string& directory,
    const Checks& checks,
    const std::function<std::optional<std::string>(const std::string&)>& environment);

}  // namespace targets
