#include "yamlfile/yaml_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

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

// What tells one state of a file from another: a rewrite in place changes the size or the
// modification time, a replacement the inode.
struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

bool sameIdentity(const Identity& a, const Identity& b) {
    const auto same = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
}

base::Result<Identity> identityOf(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return base::Error{std::strerror(errno)};
    if (S_ISDIR(status.st_mode)) return base::Error{"it is a directory"};
    // A FIFO, a device or a socket could keep the reader waiting, or never end.
    if (!S_ISREG(status.st_mode)) return base::Error{"it is not a regular file"};
    return Identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// How long ago `time` was, on the clock of file times.
std::chrono::nanoseconds ageOf(const timespec& time) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec - time.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec - time.tv_nsec);
}

// One read of the open file whole, within the size bound. The read stops one byte past the
// bound, so that neither a large file nor one that grows is taken in whole.
base::Result<std::string> readOnce(int descriptor, off_t size) {
    const base::Error tooLarge{"it is larger than " + std::to_string(kFileSizeLimit >> 20) +
                               " MiB"};
    if (size > static_cast<off_t>(kFileSizeLimit)) return tooLarge;
    std::string text;
    std::size_t filled = 0;
    text.resize(static_cast<std::size_t>(size) + 1);
    for (;;) {
        if (filled == text.size()) {
            if (text.size() > kFileSizeLimit) return tooLarge;
            text.resize(std::min(text.size() * 2, kFileSizeLimit + 1));
        }
        const ssize_t got = ::pread(descriptor, text.data() + filled, text.size() - filled,
                                    static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::Error{std::strerror(errno)};
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

}  // namespace

// The content of `file`, or why it cannot be read. It is opened without waiting (a FIFO
// would otherwise hold the open until a writer comes) and refused unless it is a regular
// file. A file written within the last kSettleTime is left to settle first, and a file whose
// identity differs after the read from before is read again: what is taken is one whole
// state of the file, not the half of a rewrite in place.
base::Result<std::string> readFile(const std::string& file) {
    const OpenFile opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (opened.get() < 0) return base::Error{std::strerror(errno)};
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        auto before = identityOf(opened.get());
        if (!before) return before.error();
        const std::chrono::nanoseconds age = ageOf(before.value().modified);
        if (age >= std::chrono::nanoseconds::zero() && age < kSettleTime) {
            std::this_thread::sleep_for(kSettleTime - age);
            continue;
        }
        auto text = readOnce(opened.get(), before.value().size);
        if (!text) return text;
        auto after = identityOf(opened.get());
        if (!after) return after.error();
        if (sameIdentity(before.value(), after.value()) &&
            text.value().size() == static_cast<std::size_t>(after.value().size)) {
            return text;
        }
    }
    return base::Error{
        "it kept changing while it was read (write the new file beside it, then rename it "
        "into place)"};
}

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
    auto text = readFile(file);
    if (!text) throw Refusal{key + " " + file + " cannot be read: " + text.error().text};
    return std::move(text).value();
}

base::Result<Source> load(const std::string& path, const std::string& label) {
    auto text = readFile(path);
    if (!text) return base::Error{label + " " + path + ": cannot be read: " + text.error().text};
    const std::size_t slash = path.rfind('/');
    std::string directory =
        slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    return Source{std::move(text).value(), std::move(directory)};
}

}  // namespace yamlfile
