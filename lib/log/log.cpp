#include "log/log.hpp"

#include <unistd.h>

#include <exception>
#include <string>

#include "base/ascii.hpp"
#include "base/result.hpp"
#include "log/output.hpp"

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

struct Named {
    std::string_view name;
    Level level;
};

// Each level's own name comes first, then its other name.
constexpr Named levelNameTable[] = {
    {"disable", Level::Disable}, {"disabled", Level::Disable}, {"fatal", Level::Fatal},
    {"error", Level::Error},     {"warn", Level::Warn},        {"warning", Level::Warn},
    {"info", Level::Info},       {"debug", Level::Debug},
};

// What std::terminate names: the exception that nothing caught, if any.
[[noreturn]] void fatalOnTerminate() {
    const std::exception_ptr current = std::current_exception();
    processLogger().fatal("Unhandled failure: " +
                          (current ? base::exceptionText(current)
                                   : std::string("the process was ended without an exception")));
}

}  // namespace

void endUnhandledExceptionsWithFatalRecord() {
    std::set_terminate(&fatalOnTerminate);
}

std::optional<Level> findLevel(std::string_view name) {
    for (const Named& entry : levelNameTable) {
        if (base::equalsIgnoringAsciiCase(name, entry.name)) return entry.level;
    }
    return std::nullopt;
}

std::string levelNames() {
    std::string names;
    std::optional<Level> previous;
    for (const Named& entry : levelNameTable) {
        if (entry.level == previous) continue;
        if (previous) names += ", ";
        names += entry.name;
        previous = entry.level;
    }
    return names;
}

Logger::Logger(int fd, bool colour, Level level) : fd_(fd), colour_(colour), level_(level) {}

void Logger::setLevel(Level level) {
    std::lock_guard lock(mutex_);
    level_.store(level);
}

void Logger::write(Level level, std::string_view message) {
    if (level == Level::Fatal) fatal(message);
    std::lock_guard lock(mutex_);
    if (enabled(level)) writeRecord(level, message);
}

void Logger::fatal(std::string_view message, int exitStatus) {
    // The process ends while the lock is held, so that no record follows the fatal one.
    mutex_.lock();
    if (enabled(Level::Fatal)) writeRecord(Level::Fatal, message);
    _exit(exitStatus);
}

void Logger::writeRecord(Level level, std::string_view message) {
    const LevelStyle& style = levelStyles[static_cast<int>(level)];
    std::string record;
    record.reserve(message.size() + 40);
    if (colour_) {
        record.append("\x1b[").append(style.colour).append("m");
        record.append(style.tag).append("\x1b[0m");
    } else {
        record.append(style.tag);
    }
    record.append(" ").append(localTime(TimeResolution::Minute)).append(" ");
    record.append(message).append("\n");
    writeLine(fd_, record);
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

void diagnostic(std::string_view message) {
    std::string line = localTime(TimeResolution::Second);
    line.append(" ").append(message).append("\n");
    writeLine(STDERR_FILENO, line);
}

}  // namespace console
