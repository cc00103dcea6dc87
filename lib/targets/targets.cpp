/*
 * Reads a YAML targets file into Target records. load reads the file and passes getenv as the
 * environment. parse hands the root to targetList, which checks the top mapping, then each entry's
 * name, keys and uniqueness, before target fills in host, username, password, CA text and optional
 * metric groups through the caller's Checks. Any Refusal raised inside an entry is rethrown with
 * "target <name>", or "target <position>" before the name is known, in front of it. The file
 * prefix is passed to yamlfile::parse and to the warnings.
 */
#include "targets/targets.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/ascii.hpp"
#include "log/log.hpp"
#include "yamlfile/yaml_file.hpp"

namespace targets {
namespace {

using yamlfile::inDirectory;
using yamlfile::nonEmpty;
using yamlfile::Refusal;
using yamlfile::refuseUnknownKeys;
using yamlfile::scalar;
using yamlfile::where;

// A password file that others than its owner may read is worth a warning, not a refusal:
// where credentials live differs from one deployment to the next, and a group that holds the
// exporter's user alone may be meant. `where` names the file and the target, as errors do.
void warnIfReadableByOthers(const std::string& path, const std::string& where) {
    struct stat status {};
    // A failed stat skips the warning silently. Only the group and other read bits matter; write
    // bits alone warn nothing.
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    char mode[8];
    // The mask keeps the permission bits, so a mode of 0644 prints "0644": four digits and the
    // terminator fit in the eight bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    console::warn(where, ": password_file ", path, " is readable by ",
                  (status.st_mode & S_IROTH) != 0 ? "every user" : "its group", " (mode ", mode,
                  "): chmod 600 it, so that only the exporter's user can read the password.");
}

std::string password(const YAML::Node& entry, const std::string& where,
                     const std::string& directory,
                     const std::function<std::optional<std::string>(const std::string&)>& env) {
    const YAML::Node file = entry["password_file"];
    const YAML::Node variable = entry["password_env"];
    // Exactly one source is accepted; both or neither refuse the entry.
    if (file && variable) throw Refusal{"give password_file or password_env, not both"};
    if (!file && !variable) throw Refusal{"password_file or password_env is missing"};
    if (file) {
        const std::string path = inDirectory(nonEmpty(file, "password_file"), directory);
        std::string text = yamlfile::readWhole(path, "password_file");
        warnIfReadableByOthers(path, where);
        // An editor's final line feed is no part of the password.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // A file holding a lone line feed counts as empty.
        if (text.empty()) throw Refusal{"password_file " + path + " is empty"};
        return text;
    }
    const std::string name = nonEmpty(variable, "password_env");
    std::optional<std::string> value = env(name);
    // A set but empty variable is refused like an unset one.
    if (!value || value->empty()) {
        throw Refusal{"password_env names " + name + ", which is unset or empty"};
    }
    return std::move(*value);
}

std::vector<std::string> groupList(const YAML::Node& node) {
    std::vector<std::string> groups;
    // A key with no value, "optional_metrics:", gives an empty list rather than a refusal.
    if (node.IsNull()) return groups;
    if (!node.IsSequence()) {
        throw Refusal{"optional_metrics must be a list of group names" + where(node)};
    }
    for (const auto& group : node) groups.push_back(nonEmpty(group, "optional_metrics entry"));
    return groups;
}

// `where` names the file and the target for the warnings written while it is read.
Target target(const YAML::Node& entry, const std::string& where, const std::string& directory,
              const Checks& checks,
              const std::function<std::optional<std::string>(const std::string&)>& env) {
    Target result;
    result.host = nonEmpty(entry["host"], "host");
    // The caller's check decides what a host may be; its error text is prefixed with the key.
    if (auto checked = checks.host(result.host); !checked) {
        throw Refusal{"host: " + checked.error().text};
    }
    // An absent key gets its own message before nonEmpty checks the value.
    if (!entry["username"]) throw Refusal{"username is missing"};
    result.username = nonEmpty(entry["username"], "username");
    result.password = password(entry, where, directory, env);
    if (const YAML::Node ca = entry["ca_file"]) {
        result.caFile = inDirectory(nonEmpty(ca, "ca_file"), directory);
        // The CA file is read now, so a missing or empty one refuses the whole targets file when
        // it is loaded.
        result.caText = yamlfile::readWhole(result.caFile, "ca_file");
        if (result.caText.empty()) {
            throw Refusal{"ca_file " + result.caFile + " is empty"};
        }
    }
    // Without the key, optionalMetrics is left unset, which differs from an explicitly empty list.
    if (const YAML::Node groups = entry["optional_metrics"]) {
        result.optionalMetrics = groupList(groups);
        if (auto checked = checks.optionalMetrics(*result.optionalMetrics); !checked) {
            throw Refusal{"optional_metrics: " + checked.error().text};
        }
    }
    return result;
}

std::vector<Target> targetList(
    const YAML::Node& root, const std::string& prefix, const std::string& directory,
    const Checks& checks,
    const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (!root.IsMap()) throw Refusal{"the file must be a mapping with the key targets"};
    refuseUnknownKeys(root, {"targets"}, "", "unknown");
    const YAML::Node list = root["targets"];
    // A missing key, a null value and an empty list all give the same message.
    if (!list || list.IsNull() || (list.IsSequence() && list.size() == 0)) {
        throw Refusal{"targets lists no target"};
    }
    if (!list.IsSequence()) throw Refusal{"targets must be a list" + where(list)};
    std::vector<Target> result;
    std::set<std::string> names;
    std::size_t position = 0;
    for (const auto& entry : list) {
        ++position;
        // Until the name is read, errors are labelled by position, e.g. "target 3: name is
        // missing".
        std::string label = "target " + std::to_string(position);
        try {
            if (!entry.IsMap()) throw Refusal{"must be a mapping" + where(entry)};
            if (!entry["name"]) throw Refusal{"name is missing"};
            const std::string name = scalar(entry["name"], "name");
            if (!isTargetName(name)) {
                throw Refusal{"name must be letters, digits, '-', '_' and '.'" +
                              where(entry["name"])};
            }
            // From here on, errors carry the name, e.g. "target fw1: host is missing".
            label = "target " + name;
            refuseUnknownKeys(entry,
                              {"name", "host", "username", "password_file", "password_env",
                               "ca_file", "optional_metrics"},
                              "", "unknown");
            // The set holds every name read so far, so a second entry called fw1 is refused even
            // if the first one was valid.
            if (!names.insert(name).second) throw Refusal{"the name is given twice"};
            if (!entry["host"]) throw Refusal{"host is missing"};
            // The warnings' `where` becomes e.g. "targets file t.yaml: target fw1".
            Target checked = target(entry, prefix + label, directory, checks, env);
            checked.name = name;
            result.push_back(std::move(checked));
        } catch (const Refusal& refusal) {
            // Each entry's refusal gets its label exactly once, since the catch wraps a single
            // entry.
            throw Refusal{label + ": " + refusal.text};
        }
    }
    return result;
}

}  // namespace

bool isTargetName(std::string_view name) {
    // The empty name is refused here; the other characters are left to base::allAlnumOr with
    // "-_.".
    if (name.empty()) return false;
    return base::allAlnumOr(name, "-_.");
}

base::Result<std::vector<Target>> parse(
    std::string_view text, const std::string& name, const std::string& directory,
    const Checks& checks,
    const std::function<std::optional<std::string>(const std::string&)>& environment) {
    const std::string prefix = "targets file " + name + ": ";
    return yamlfile::parse(text, prefix, [&](const YAML::Node& root) {
        return targetList(root, prefix, directory, checks, environment);
    });
}

base::Result<std::vector<Target>> load(const std::string& path, const Checks& checks) {
    auto source = yamlfile::load(path, "targets file");
    if (!source) return source.error();
    return parse(source.value().text, path, source.value().directory, checks,
                 [](const std::string& variable) -> std::optional<std::string> {
                     // An unset variable becomes nullopt; an empty value is passed on, for
                     // password to refuse.
                     const char* value = std::getenv(variable.c_str());
                     if (value == nullptr) return std::nullopt;
                     return std::string(value);
                 });
}

}  // namespace targets
