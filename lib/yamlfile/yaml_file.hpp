// What the readers of the exporter's YAML files (the web configuration, the targets file) share:
// a refusal that carries the text of the file's error, the line a node stands on, single
// values, and files named relative to the YAML file's own directory.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace yamlfile {

// A problem found while checking; the reader turns it into the file's error at the top.
struct Refusal {
    std::string text;
};

// " (line N)" for a node read from a file, else nothing.
std::string where(const YAML::Node& node);

// The text of a single value; a list or a mapping is refused, naming `key`.
std::string scalar(const YAML::Node& node, const std::string& key);

// The same, refusing the empty text too.
std::string nonEmpty(const YAML::Node& node, const std::string& key);

// `file` as a path: a relative one is taken from `directory` (the YAML file's own).
std::string inDirectory(std::string file, const std::string& directory);

// The whole content of `file`; a directory or a file that cannot be read is refused, naming
// `key`, the file and the system's reason.
std::string readWhole(const std::string& file, const std::string& key);

}  // namespace yamlfile
