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
    // The level's value in the structured formats.
    std::string_view name;
};

// Indexed by level number; Disable has no records and so no style.
constexpr LevelStyle levelStyles[] = {
    {"", "", ""},
    {"[FTAL]", "41", "fatal"},
    {"[ERRO]", "31", "error"},
    {"[WARN]", "35", "warn"},
    {"[INFO]", "36", "info"},
    {"[DBUG]", "33", "debug"},
};

// One line of a structured format; `target` is left out when empty.
std::string structuredRecord(Format format, Level level, std::string_view target,
                             std::string_view message) {
    const std::string ts = utcTimestamp();
    const std::string_view name = levelStyles[static_cast<int>(level)].name;
    if (target.empty()) {
        const Field fields[] = {{"ts", ts}, {"level", name}, {"msg", message}};
        return structuredLine(format, fields);
    }
    const Field fields[] = {{"ts", ts}, {"level", name}, {"target", target}, {"msg", message}};
    return structuredLine(format, fields);
}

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

void Logger::write(Level level, std::string_view message, Subject subject) {
    if (level == Level::Fatal) fatal(message);
    std::lock_guard lock(mutex_);
    if (enabled(level)) writeRecord(level, message, subject);
}

void Logger::fatal(std::string_view message, int exitStatus) {
    // The process ends while the lock is held, so that no record follows the fatal one.
    mutex_.lock();
    if (enabled(Level::Fatal)) writeRecord(Level::Fatal, message);
    _exit(exitStatus);
}

void Logger::writeRecord(Level level, std::string_view message, Subject subject) {
    if (const Format format = format_.load(); format != Format::Console) {
        writeLine(fd_, structuredRecord(format, level, subject.target, message));
        return;
    }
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
    record.append(subject.consolePrefix).append(message).append("\n");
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
    if (const Format format = processLogger().format(); format != Format::Console) {
        writeLine(STDERR_FILENO, structuredRecord(format, Level::Error, {}, message));
        return;
    }
    std::string line = localTime(TimeResolution::Second);
    line.append(" ").append(message).append("\n");
    writeLine(STDERR_FILENO, line);
}

}  // namespace console
