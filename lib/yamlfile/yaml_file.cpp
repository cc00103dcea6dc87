#include "yamlfile/yaml_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace yamlfile {

std::string where(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "";
    return " (line " + std::to_string(mark.line + 1) + ")";
}

std::string scalar(const YAML::Node& node, const std::string& key) {
    if (!node.IsScalar()) throw Refusal{key + " must be a single value" + where(node)};
    return node.Scalar();
}

std::string nonEmpty(const YAML::Node& node, const std::string& key) {
    std::string value = scalar(node, key);
    if (value.empty()) throw Refusal{key + " is empty" + where(node)};
    return value;
}

std::string inDirectory(std::string file, const std::string& directory) {
    if (file.front() != '/' && !directory.empty()) file = directory + "/" + file;
    return file;
}

std::string readWhole(const std::string& file, const std::string& key) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw Refusal{key + " " + file + " cannot be read: it is a directory"};
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw Refusal{key + " " + file + " cannot be read: " + std::strerror(errno)};
    }
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) throw Refusal{key + " " + file + " cannot be read"};
    return text.str();
}

}  // namespace yamlfile
