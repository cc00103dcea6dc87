// Test fixtures for code that writes to file descriptors: a pipe to read what was written, a
// capture of a standard stream, and a time zone set for the life of a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace console::test {

// A pipe whose write end the code under test writes to and whose read end the test reads.
class Pipe {
  public:
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        closeWriteEnd();
        close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void closeWriteEnd() {
        if (write_ >= 0) close(write_);
        write_ = -1;
    }

    // Everything written so far, without waiting for more.
    std::string read() {
        fcntl(read_, F_SETFL, O_NONBLOCK);
        return readToEnd();
    }

    // Everything until the write end is closed (or, after read(), until the pipe is empty).
    std::string readToEnd() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        return text;
    }

  private:
    int read_;
    int write_;
};

// Sends a standard stream (STDOUT_FILENO or STDERR_FILENO) into a pipe for the life of the
// object.
class DescriptorCapture {
  public:
    explicit DescriptorCapture(int fd) : fd_(fd), saved_(dup(fd)) {
        std::fflush(nullptr);
        dup2(pipe_.writeEnd(), fd_);
    }
    ~DescriptorCapture() { restore(); }
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;

    std::string finish() {
        restore();
        return pipe_.read();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        pipe_.closeWriteEnd();
    }

    Pipe pipe_;
    const int fd_;
    int saved_;
};

// Sets TZ, and restores it (and the time zone state of the C library) when it goes.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) previous_ = previous;
        setenv("TZ", zone, 1);
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace console::test
