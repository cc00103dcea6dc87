// Reading a .env file into lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/ascii.hpp"
#include "dotenv/dotenv.hpp"

namespace dotenv {

namespace {

constexpr std::size_t kMaxLineBytes = 65536;  // counting the line feed

// Closes the descriptor it holds.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }

  private:
    int fd_;
};

// "<operation> <file>: <the system's description of the cause, in lower case>".
base::Error systemError(std::string_view operation, const std::string& fileName, int code) {
    return {std::string(operation) + " " + fileName + ": " +
            base::asciiLowered(std::generic_category().message(code))};
}

}  // namespace

base::Result<std::vector<std::string>> splitLines(std::string_view content) {
    // Editors that save UTF-8 "with BOM" put the mark before the first name, which would
    // then never match the setting it spells.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
    std::vector<std::string> lines;
    while (!content.empty()) {
        const std::size_t feed = content.find('\n');
        const bool lastWithoutFeed = feed == std::string_view::npos;
        // Without its line feed, a last line gets one byte less than a line that has one.
        const std::size_t bytes = lastWithoutFeed ? content.size() + 1 : feed + 1;
        if (bytes > kMaxLineBytes) return base::Error{"line too long"};

        std::string_view line = content.substr(0, bytes - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        content.remove_prefix(lastWithoutFeed ? content.size() : feed + 1);
    }
    return lines;
}

base::Result<std::vector<std::string>> readLines(const std::string& fileName) {
    const FileDescriptor file(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return systemError("open", fileName, errno);

    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return systemError("read", fileName, errno);
        }
    }

    auto lines = splitLines(content);
    if (!lines) return base::Error{"read " + fileName + ": " + lines.error().text};
    return lines;
}

}  // namespace dotenv
