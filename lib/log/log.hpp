// Console logger: one process-wide logger writing one-line records to standard output.
//
// A record is "<tag> YYYY/MM/DD HH:MM <message>\n" in local time; the tag is coloured when
// standard output was a terminal when the logger was created. A record is written when its level
// is not above the logger's level; at Level::Disable nothing is written. A fatal record is the
// one way to end the process after a failure: it ends it with exit status 1 at every level,
// written or not, or with the status the caller gives (console::fatalWithStatus).
//
//   console::info("listening on ", port);          // operands joined as Go's fmt.Sprint does
//   console::fatalf("variable '%v' is missing", name);  // each %v takes the next argument
//
// Lines that are not records of the service (a library's own diagnostics) go to standard error
// through console::diagnostic, with the same local time and the same whole-line writes.
//
// With Format::Logfmt or Format::Json (LOG_FORMAT) every record, and every diagnostic line, is
// instead one line of that format with the keys ts (UTC, RFC 3339 with milliseconds), level
// (debug, info, warn, error, fatal), target on the records about one target, and msg.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/message.hpp"
#include "log/structured.hpp"

namespace console {

enum class Level : int { Disable = 0, Fatal, Error, Warn, Info, Debug };

// The level named `name`: "disable" (or "disabled"), "fatal", "error", "warn" (or "warning"),
// "info", "debug", in any ASCII letter case and without trimming; nothing for any other name
// (which LOG_LEVEL takes for Disable).
std::optional<Level> findLevel(std::string_view name);

// The levels' own names in level order, joined by ", ": "disable, fatal, ..., debug".
std::string levelNames();

// Whom a record is about when it is about one of several targets: the target's name, which
// the structured formats give as a key of its own, and the text that leads the message of a
// console record instead. Empty for the records of the process as a whole.
struct Subject {
    std::string_view target;
    std::string_view consolePrefix;
};

// Writes records to a file descriptor it does not own. Safe for concurrent use: each record is
// written whole, under the logger's lock.
class Logger {
  public:
    // `colour` wraps each tag in a terminal colour sequence.
    Logger(int fd, bool colour, Level level = Level::Info);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void setLevel(Level level);
    Level level() const { return level_.load(); }
    void setFormat(Format format) { format_.store(format); }
    Format format() const { return format_.load(); }
    bool enabled(Level level) const {
        const int number = static_cast<int>(level);
        return number > 0 && number <= static_cast<int>(this->level());
    }

    // Writes one record when `level` is enabled. Level::Fatal goes to fatal(), at every level.
    void write(Level level, std::string_view message, Subject subject = {});

    // Writes a fatal record when the level is not Disable, then ends the process with
    // `exitStatus` at every level, without clean-up.
    [[noreturn]] void fatal(std::string_view message, int exitStatus = 1);

    template <class... Operands>
    void log(Level level, const Operands&... operands) {
        if (level == Level::Fatal || enabled(level)) write(level, message(operands...));
    }
    template <class... Operands>
    void logAbout(Level level, Subject subject, const Operands&... operands) {
        if (level == Level::Fatal || enabled(level)) write(level, message(operands...), subject);
    }
    template <class... Arguments>
    void logf(Level level, std::string_view format, const Arguments&... arguments) {
        if (level == Level::Fatal || enabled(level)) write(level, messagef(format, arguments...));
    }

  private:
    // Builds the record and writes it; the caller holds the lock.
    void writeRecord(Level level, std::string_view message, Subject subject = {});

    const int fd_;
    const bool colour_;
    std::atomic<Level> level_;
    std::atomic<Format> format_{Format::Console};
    std::mutex mutex_;
};

// The process-wide logger: standard output, level Info until set, colours decided by a terminal
// test made once when the process starts.
Logger& processLogger();

// Makes an exception that reaches the top of any thread, or of the process, end the process
// with a fatal record of the process-wide logger that names it (status 1), not with an abort.
void endUnhandledExceptionsWithFatalRecord();

inline void setLevel(Level level) {
    processLogger().setLevel(level);
}
inline Level level() {
    return processLogger().level();
}
inline void setFormat(Format format) {
    processLogger().setFormat(format);
}

// Record functions of the process-wide logger. The fatal ones end the process with exit status 1
// at every level; a caller that must go on at level Disable checks the level first.
template <class... Operands>
[[noreturn]] void fatal(const Operands&... operands) {
    processLogger().fatal(message(operands...));
}
// A fatal record that ends the process with `exitStatus` rather than 1, for failures that a
// service manager should tell apart from the others.
template <class... Operands>
[[noreturn]] void fatalWithStatus(int exitStatus, const Operands&... operands) {
    processLogger().fatal(message(operands...), exitStatus);
}
template <class... Operands>
void error(const Operands&... operands) {
    processLogger().log(Level::Error, operands...);
}
template <class... Operands>
void warn(const Operands&... operands) {
    processLogger().log(Level::Warn, operands...);
}
template <class... Operands>
void info(const Operands&... operands) {
    processLogger().log(Level::Info, operands...);
}
template <class... Operands>
void debug(const Operands&... operands) {
    processLogger().log(Level::Debug, operands...);
}

template <class... Arguments>
[[noreturn]] void fatalf(std::string_view format, const Arguments&... arguments) {
    processLogger().fatal(messagef(format, arguments...));
}
// Records about one target (Subject), at each level but fatal.
template <class... Operands>
void errorAbout(Subject subject, const Operands&... operands) {
    processLogger().logAbout(Level::Error, subject, operands...);
}
template <class... Operands>
void warnAbout(Subject subject, const Operands&... operands) {
    processLogger().logAbout(Level::Warn, subject, operands...);
}
template <class... Operands>
void infoAbout(Subject subject, const Operands&... operands) {
    processLogger().logAbout(Level::Info, subject, operands...);
}

// Writes "YYYY/MM/DD HH:MM:SS <message>\n" in local time to standard error, at every level;
// with a structured format, a line of that format at level error.
void diagnostic(std::string_view message);

}  // namespace console
