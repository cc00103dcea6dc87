#include "commands/hashPassword.hpp"

#include <crypt.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>

namespace {

// The bcrypt cost: 2^10 rounds, about 50 ms here. The endpoint pays it once per client
// (a password that passed is remembered), an attacker with the hash for every guess.
constexpr unsigned long kBcryptCost = 10;

// bcrypt reads no further: a longer password would pass with any ending.
constexpr std::size_t kBcryptMaxBytes = 72;

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

std::optional<std::string> readPassword() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    std::string line;
    if (terminal) {
        // Echo goes off before the prompt appears, so that nothing typed after it shows.
        EchoOff echoOff(STDIN_FILENO);
        std::cerr << "Password: " << std::flush;
        std::getline(std::cin, line);
        // The line feed typed at the end was not echoed either.
        std::cerr << '\n';
    } else {
        std::getline(std::cin, line);
    }
    if (std::cin.bad() || (std::cin.fail() && line.empty())) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

base::Result<std::string> bcryptHash(std::string_view password) {
    if (password.empty()) return base::Error{"the password is empty"};
    if (password.find('\0') != std::string_view::npos) {
        return base::Error{"the password holds a NUL byte, which bcrypt cannot take"};
    }
    if (password.size() > kBcryptMaxBytes) {
        return base::Error{"the password is longer than 72 bytes, and bcrypt ignores the rest"};
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library takes them from the operating system.
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
        return base::Error{"no bcrypt salt could be made"};
    }
    // crypt_data is large (tens of KiB): kept off the stack.
    auto scratch = std::make_unique<crypt_data>();
    const char* hash = crypt_r(std::string(password).c_str(), salt, scratch.get());
    if (hash == nullptr || hash[0] == '*') return base::Error{"bcrypt hashing failed"};
    return std::string(hash);
}

int printPasswordHash() {
    const auto password = readPassword();
    if (!password) {
        std::cerr << "panos_device_exporter: no password on standard input\n";
        return 1;
    }
    auto hash = bcryptHash(*password);
    if (!hash) {
        std::cerr << "panos_device_exporter: " << hash.error().text << '\n';
        return 1;
    }
    std::cout << hash.value() << '\n' << std::flush;
    return 0;
}
