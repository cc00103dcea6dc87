#include "targets/targets.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include "yamlfile/yaml_file.hpp"

namespace targets {
namespace {

using yamlfile::inDirectory;
using yamlfile::nonEmpty;
using yamlfile::Refusal;
using yamlfile::scalar;
using yamlfile::where;

void refuseUnknownKeys(const YAML::Node& node, std::initializer_list<std::string_view> known) {
    for (const auto& entry : node) {
        const std::string key = scalar(entry.first, "a key");
        bool found = false;
        for (std::string_view name : known) found = found || name == key;
        if (!found) throw Refusal{"unknown key " + key + where(entry.first)};
    }
}

std::string password(const YAML::Node& entry, const std::string& directory,
                     const std::function<std::optional<std::string>(const std::string&)>& env) {
    const YAML::Node file = entry["password_file"];
    const YAML::Node variable = entry["password_env"];
    if (file && variable) throw Refusal{"give password_file or password_env, not both"};
    if (!file && !variable) throw Refusal{"password_file or password_env is missing"};
    if (file) {
        const std::string path = inDirectory(nonEmpty(file, "password_file"), directory);
        std::string text = yamlfile::readWhole(path, "password_file");
        // An editor's final line feed is no part of the password.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.empty()) throw Refusal{"password_file " + path + " is empty"};
        return text;
    }
    const std::string name = nonEmpty(variable, "password_env");
    std::optional<std::string> value = env(name);
    if (!value || value->empty()) {
        throw Refusal{"password_env names " + name + ", which is unset or empty"};
    }
    return std::move(*value);
}

std::vector<std::string> groupList(const YAML::Node& node) {
    std::vector<std::string> groups;
    if (node.IsNull()) return groups;
    if (!node.IsSequence()) {
        throw Refusal{"optional_metrics must be a list of group names" + where(node)};
    }
    for (const auto& group : node) groups.push_back(nonEmpty(group, "optional_metrics entry"));
    return groups;
}

Target target(const YAML::Node& entry, const std::string& directory, const Checks& checks,
              const std::function<std::optional<std::string>(const std::string&)>& env) {
    Target result;
    result.host = nonEmpty(entry["host"], "host");
    if (auto checked = checks.host(result.host); !checked) {
        throw Refusal{"host: " + checked.error().text};
    }
    if (!entry["username"]) throw Refusal{"username is missing"};
    result.username = nonEmpty(entry["username"], "username");
    result.password = password(entry, directory, env);
    if (const YAML::Node ca = entry["ca_file"]) {
        result.caFile = inDirectory(nonEmpty(ca, "ca_file"), directory);
        result.caText = yamlfile::readWhole(result.caFile, "ca_file");
        if (result.caText.empty()) {
            throw Refusal{"ca_file " + result.caFile + " is empty"};
        }
    }
    if (const YAML::Node groups = entry["optional_metrics"]) {
        result.optionalMetrics = groupList(groups);
        if (auto checked = checks.optionalMetrics(*result.optionalMetrics); !checked) {
            throw Refusal{"optional_metrics: " + checked.error().text};
        }
    }
    return result;
}

std::vector<Target> targetList(
    const YAML::Node& root, const std::string& directory, const Checks& checks,
    const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (!root.IsMap()) throw Refusal{"the file must be a mapping with the key targets"};
    refuseUnknownKeys(root, {"targets"});
    const YAML::Node list = root["targets"];
    if (!list || list.IsNull() || (list.IsSequence() && list.size() == 0)) {
        throw Refusal{"targets lists no target"};
    }
    if (!list.IsSequence()) throw Refusal{"targets must be a list" + where(list)};
    std::vector<Target> result;
    std::set<std::string> names;
    std::size_t position = 0;
    for (const auto& entry : list) {
        ++position;
        std::string label = "target " + std::to_string(position);
        try {
            if (!entry.IsMap()) throw Refusal{"must be a mapping" + where(entry)};
            if (!entry["name"]) throw Refusal{"name is missing"};
            const std::string name = scalar(entry["name"], "name");
            if (!isTargetName(name)) {
                throw Refusal{"name must be letters, digits, '-', '_' and '.'" +
                              where(entry["name"])};
            }
            label = "target " + name;
            refuseUnknownKeys(entry, {"name", "host", "username", "password_file", "password_env",
                                      "ca_file", "optional_metrics"});
            if (!names.insert(name).second) throw Refusal{"the name is given twice"};
            if (!entry["host"]) throw Refusal{"host is missing"};
            Target checked = target(entry, directory, checks, env);
            checked.name = name;
            result.push_back(std::move(checked));
        } catch (const Refusal& refusal) {
            throw Refusal{label + ": " + refusal.text};
        }
    }
    return result;
}

}  // namespace

bool isTargetName(std::string_view name) {
    if (name.empty()) return false;
    for (const unsigned char c : name) {
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

base::Result<std::vector<Target>> parse(
    std::string_view text, const std::string& name, const std::string& directory,
    const Checks& checks,
    const std::function<std::optional<std::string>(const std::string&)>& environment) {
    const std::string prefix = "targets file " + name + ": ";
    try {
        return targetList(YAML::Load(std::string(text)), directory, checks, environment);
    } catch (const Refusal& refusal) {
        return base::Error{prefix + refusal.text};
    } catch (const YAML::Exception& failure) {
        // yaml-cpp's messages name the position and the kind of fault, not the content.
        return base::Error{prefix + "not valid YAML: line " +
                           std::to_string(failure.mark.line + 1) + ", column " +
                           std::to_string(failure.mark.column + 1) + ": " + failure.msg};
    }
}

base::Result<std::vector<Target>> load(const std::string& path, const Checks& checks) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return base::Error{"targets file " + path + ": cannot be read: " + std::strerror(errno)};
    }
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) return base::Error{"targets file " + path + ": cannot be read"};
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    return parse(text.str(), path, directory, checks,
                 [](const std::string& variable) -> std::optional<std::string> {
                     const char* value = std::getenv(variable.c_str());
                     if (value == nullptr) return std::nullopt;
                     return std::string(value);
                 });
}

}  // namespace targets
