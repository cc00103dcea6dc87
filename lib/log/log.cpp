#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/ascii.hpp"

namespace console {

namespace {

struct LevelStyle {
    std::string_view tag;
    std::string_view colour;
};

// Indexed by level number; Disable has no records and so no style.
constexpr LevelStyle levelStyles[] = {
    {"", ""},         {"[FTAL]", "41"}, {"[ERRO]", "31"},
    {"[WARN]", "35"}, {"[INFO]", "36"}, {"[DBUG]", "33"},
};

// "YYYY/MM/DD HH:MM" in local time.
std::string localMinute() {
    const std::time_t now = std::time(nullptr);
    // localtime_r need not look at TZ again; tzset makes a TZ set after start-up (for instance
    // from .env) apply to the records that follow.
    tzset();
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
    return std::string(text, length);
}

// Writes all of `bytes`, going on after partial writes and interrupted calls. Other failures
// lose the record: there is nowhere left to report them.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

Level levelFromName(std::string_view name) {
    struct Named {
        std::string_view name;
        Level level;
    };
    static constexpr Named names[] = {
        {"disable", Level::Disable}, {"disabled", Level::Disable}, {"fatal", Level::Fatal},
        {"error", Level::Error},     {"warn", Level::Warn},        {"warning", Level::Warn},
        {"info", Level::Info},       {"debug", Level::Debug},
    };
    for (const Named& entry : names) {
        if (base::equalsIgnoringAsciiCase(name, entry.name)) return entry.level;
    }
    return Level::Disable;
}

Logger::Logger(int fd, bool colour, Level level) : fd_(fd), colour_(colour), level_(level) {}

void Logger::setLevel(Level level) {
    std::lock_guard lock(mutex_);
    level_.store(level);
}

void Logger::write(Level level, std::string_view message) {
    // The whole record is built under the lock: the C library's time zone state, which
    // localMinute reads and may refresh, is then never touched by two of our records at once.
    std::lock_guard lock(mutex_);
    if (!enabled(level)) return;
    const LevelStyle& style = levelStyles[static_cast<int>(level)];
    std::string record;
    record.reserve(message.size() + 40);
    if (colour_) {
        record.append("\x1b[").append(style.colour).append("m");
        record.append(style.tag).append("\x1b[0m");
    } else {
        record.append(style.tag);
    }
    record.append(" ").append(localMinute()).append(" ").append(message).append("\n");
    writeAll(fd_, record);
    if (level == Level::Fatal) {
        // Ends the process while still holding the lock, so no record follows the fatal one.
        _exit(1);
    }
}

Logger& processLogger() {
    // Never destroyed: threads may still log while the process exits.
    static Logger& logger = *new Logger(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
    return logger;
}

namespace {
// Creates the process-wide logger, and so makes its terminal test, when the process starts.
[[maybe_unused]] const Logger& processLoggerAtStart = processLogger();
}  // namespace

}  // namespace console
