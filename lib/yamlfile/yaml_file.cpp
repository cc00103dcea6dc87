#include "yamlfile/yaml_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace yamlfile {
namespace {

// Closes a file descriptor when it goes.
class OpenFile {
  public:
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
    ~OpenFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// The content of `file`, or why it cannot be read. The size is checked before reading and
// the read stops one byte past the bound, so that neither a large file nor one that grows
// (or reports no size, as pipes do) is taken in whole.
base::Result<std::string> readBounded(const std::string& file) {
    const OpenFile opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0) return base::Error{std::strerror(errno)};
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return base::Error{std::strerror(errno)};
    if (S_ISDIR(status.st_mode)) return base::Error{"it is a directory"};
    const base::Error tooLarge{"it is larger than " + std::to_string(kFileSizeLimit >> 20) +
                               " MiB"};
    if (status.st_size > static_cast<off_t>(kFileSizeLimit)) return tooLarge;
    std::string text;
    std::size_t filled = 0;
    text.resize(static_cast<std::size_t>(status.st_size) + 1);
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > kFileSizeLimit) return tooLarge;
            text.resize(std::min(text.size() * 2, kFileSizeLimit + 1));
        }
        const ssize_t got = ::read(opened.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::Error{std::strerror(errno)};
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

}  // namespace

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

void refuseUnknownKeys(const YAML::Node& node, std::initializer_list<std::string_view> known,
                       const std::string& section, std::string_view verdict) {
    for (const auto& entry : node) {
        const std::string key = scalar(entry.first, section.empty() ? "a key" : section + " key");
        bool found = false;
        for (std::string_view name : known) found = found || name == key;
        if (!found) {
            throw Refusal{std::string(verdict) + " key " + (section.empty() ? "" : section + ".") +
                          key + where(entry.first)};
        }
    }
}

std::string inDirectory(std::string file, const std::string& directory) {
    if (file.front() != '/' && !directory.empty()) file = directory + "/" + file;
    return file;
}

std::string readWhole(const std::string& file, const std::string& key) {
    auto text = readBounded(file);
    if (!text) throw Refusal{key + " " + file + " cannot be read: " + text.error().text};
    return std::move(text).value();
}

base::Result<Source> load(const std::string& path, const std::string& label) {
    auto text = readBounded(path);
    if (!text) return base::Error{label + " " + path + ": cannot be read: " + text.error().text};
    const std::size_t slash = path.rfind('/');
    std::string directory =
        slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    return Source{std::move(text).value(), std::move(directory)};
}

}  // namespace yamlfile
