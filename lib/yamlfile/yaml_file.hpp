// What the readers of the exporter's YAML files (the web configuration, the targets file) share:
// reading a file within a size bound, a refusal that carries the text of the file's error, the
// line a node stands on, single values, unknown keys, and files named relative to the YAML
// file's own directory.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace yamlfile {

// The largest file read: far above any real configuration, far below what would strain the
// process if a wrong file were named.
inline constexpr std::size_t kFileSizeLimit = 16 * 1024 * 1024;

// A file whose modification time is this recent may be in the middle of a rewrite: it is
// read once it is this old.
inline constexpr std::chrono::milliseconds kSettleTime{100};

// Reads of a file that changes while it is read, before the reader gives up on it.
inline constexpr int kReadAttempts = 10;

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

// Refuses the first key of the mapping `node` that is not one of `known`, as
// "<verdict> key <section>.<key> (line N)" (without "<section>." for the top level).
void refuseUnknownKeys(const YAML::Node& node, std::initializer_list<std::string_view> known,
                       const std::string& section, std::string_view verdict);

// `file` as a path: a relative one is taken from `directory` (the YAML file's own).
std::string inDirectory(std::string file, const std::string& directory);

// The whole content of `file`, as one state of it, or why it cannot be read: a file that is not
// a regular one (a directory, a FIFO, a device), a file over kFileSizeLimit, one that keeps
// changing while it is read and one that cannot be read are refused with the reason. Never
// waits on a FIFO or a device; waits up to kSettleTime for a file just written.
base::Result<std::string> readFile(const std::string& file);

// The same, as a Refusal naming `key`, the file and the reason.
std::string readWhole(const std::string& file, const std::string& key);

// A YAML file's content and the directory its relative file names are taken from.
struct Source {
    std::string text;
    std::string directory;
};

// Reads the YAML file at `path` whole, refused as readWhole refuses; the error reads
// "<label> <path>: cannot be read: <reason>".
base::Result<Source> load(const std::string& path, const std::string& label);

// Parses `text` and hands its root to `read`. A Refusal thrown there, or YAML that does not
// parse, becomes an error after `prefix` (which names the file).
template <class Read>
auto parse(std::string_view text, const std::string& prefix, Read read)
    -> base::Result<decltype(read(YAML::Node()))> {
    try {
        return read(YAML::Load(std::string(text)));
    } catch (const Refusal& refusal) {
        return base::Error{prefix + refusal.text};
    } catch (const YAML::Exception& failure) {
        // yaml-cpp's messages name the position and the kind of fault, not the content.
        return base::Error{prefix + "not valid YAML: line " +
                           std::to_string(failure.mark.line + 1) + ", column " +
                           std::to_string(failure.mark.column + 1) + ": " + failure.msg};
    }
}

}  // namespace yamlfile
