/*
 * Tests of the console logger: the record layout, the tags with and without colour, the local date
 * under a given TZ, filtering by level, fatal exits and their status, whole records under
 * concurrent writers, level-name lookup and the process-wide logger. Most loggers write to a Pipe,
 * so a test reads back exactly what was written. Death tests write to standard error, which
 * EXPECT_EXIT matches against the pattern. The "threadsafe" death-test style runs the child by
 * executing the test binary again, not by forking a parent that may already have threads.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/test_support.hpp"

namespace {

using console::Level;
using console::test::DescriptorCapture;
using console::test::Pipe;
using console::test::ScopedTimeZone;

// The record's date field: four-digit year, then two-digit month, day, hour and minute, 16 bytes
// in all, with no seconds.
const std::string kMinute = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}";

// regex_match must match the whole text, so a missing or extra line feed, or an extra record,
// fails the test.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

TEST(Logger, RecordIsTagBlankLocalMinuteBlankMessageLineFeed) {
    Pipe pipe;
    console::Logger logger(pipe.writeEnd(), false);
    logger.log(Level::Info, "listening on ", 9393);
    logger.logf(Level::Warn, "host '%v'", "fw1");
    // Both records come back in one read, so the pattern also fixes their order and the single
    // blanks between tag, date and message.
    EXPECT_TRUE(matches(pipe.read(), "\\[INFO\\] " + kMinute + " listening on 9393\n" +
                                         "\\[WARN\\] " + kMinute + " host 'fw1'\n"));
}

TEST(Logger, TagsPlainAndColoured) {
    struct Case {
        Level level;
        std::string plain;
        std::string coloured;
    };
    // Fatal is left out because writing it would end the process; the death tests cover its tag.
    const std::vector<Case> cases = {
        {Level::Error, "[ERRO]", "\x1b[31m[ERRO]\x1b[0m"},
        {Level::Warn, "[WARN]", "\x1b[35m[WARN]\x1b[0m"},
        {Level::Info, "[INFO]", "\x1b[36m[INFO]\x1b[0m"},
        {Level::Debug, "[DBUG]", "\x1b[33m[DBUG]\x1b[0m"},
    };
    // A fresh pipe and logger for each pair, so each read returns exactly one record.
    for (const Case& c : cases) {
        for (const bool colour : {false, true}) {
            Pipe pipe;
            console::Logger logger(pipe.writeEnd(), colour, Level::Debug);
            logger.log(c.level, "m");
            const std::string record = pipe.read();
            const std::string& tag = colour ? c.coloured : c.plain;
            EXPECT_EQ(record.substr(0, tag.size() + 1), tag + " ") << record;
            // The last three bytes show the message follows the date after one blank and ends the
            // line.
            EXPECT_EQ(record.substr(record.size() - 3), " m\n") << record;
        }
    }
}

// Formats a time as UTC in the record's date layout; adding a zone's offset first gives the
// expected local minute without the test reading TZ itself.
std::string utcMinute(std::time_t at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &utc));
}

TEST(Logger, DateIsLocalTimeOfTheTimeZoneInTZ) {
    struct Case {
        const char* zone;
        std::time_t offsetSeconds;
    };
    // POSIX TZ offsets count west as positive, so "<+0530>-5:30" is 19800 seconds east of UTC and
    // "<-10>10" is 36000 seconds west.
    for (const Case c :
         {Case{"UTC0", 0}, Case{"<+0530>-5:30", 5 * 3600 + 30 * 60}, Case{"<-10>10", -10 * 3600}}) {
        ScopedTimeZone zone(c.zone);
        Pipe pipe;
        console::Logger logger(pipe.writeEnd(), false);
        const std::time_t before = std::time(nullptr);
        logger.log(Level::Info, "t");
        const std::time_t after = std::time(nullptr);
        const std::string record = pipe.read();
        // The minute may turn between the two clock readings.
        const std::string written = record.substr(7, 16);
        EXPECT_TRUE(written == utcMinute(before + c.offsetSeconds) ||
                    written == utcMinute(after + c.offsetSeconds))
            << c.zone << ": " << record;
    }
}

TEST(Logger, WritesRecordsUpToItsLevel) {
    const Level recordLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug};
    // Levels 0 (Disable) to 5 (Debug); at 3 (Warn), for example, Error (2) and Warn (3) are
    // written and want is "23".
    for (int loggerLevel = 0; loggerLevel <= 5; ++loggerLevel) {
        Pipe pipe;
        console::Logger logger(pipe.writeEnd(), false, static_cast<Level>(loggerLevel));
        std::string want;
        for (const Level level : recordLevels) {
            logger.logf(level, "%v", static_cast<int>(level));
            if (loggerLevel != 0 && static_cast<int>(level) <= loggerLevel) {
                want += std::to_string(static_cast<int>(level));
            }
        }
        std::string got;
        std::istringstream lines(pipe.read());
        // Each message is its level's single digit, so the last byte of each line gives the levels
        // that were written.
        for (std::string line; std::getline(lines, line);) got += line.back();
        EXPECT_EQ(got, want) << "logger level " << loggerLevel;
    }
}

TEST(Logger, SetLevelChangesWhatIsWritten) {
    Pipe pipe;
    console::Logger logger(pipe.writeEnd(), false);
    EXPECT_EQ(logger.level(), Level::Info);
    logger.log(Level::Debug, "hidden");
    logger.setLevel(Level::Debug);
    EXPECT_EQ(logger.level(), Level::Debug);
    logger.log(Level::Debug, "shown");
    const std::string output = pipe.read();
    EXPECT_EQ(output.find("hidden"), std::string::npos);
    EXPECT_NE(output.find("shown"), std::string::npos);
}

TEST(LoggerDeathTest, FatalRecordIsWrittenThenTheProcessExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fatal record ends the process, so the Info record after it never appears; the $ anchor
    // checks that nothing follows.
    EXPECT_EXIT(
        {
            console::Logger logger(STDERR_FILENO, false, Level::Fatal);
            logger.log(Level::Fatal, "boom ", 1);
            logger.log(Level::Info, "after");
        },
        testing::ExitedWithCode(1), "^\\[FTAL\\] " + kMinute + " boom 1\n$");
    EXPECT_EXIT(
        {
            console::Logger logger(STDERR_FILENO, true);
            logger.logf(Level::Fatal, "'%v' missing", "PANORAMA_HOST");
        },
        testing::ExitedWithCode(1),
        "^\x1b\\[41m\\[FTAL\\]\x1b\\[0m " + kMinute + " 'PANORAMA_HOST' missing\n$");
}

TEST(LoggerDeathTest, FatalAtDisableWritesNothingAndStillExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    console::Logger logger(STDERR_FILENO, false, Level::Disable);
    // "^$" matches only empty standard error: each of the three entry points writes nothing at
    // Disable and still exits with status 1.
    EXPECT_EXIT(logger.fatal("not written"), testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(logger.log(Level::Fatal, "not written"), testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(logger.logf(Level::Fatal, "%v", "not written"), testing::ExitedWithCode(1), "^$");
}

TEST(LoggerDeathTest, FatalEndsWithTheGivenStatusWrittenOrNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    console::Logger written(STDERR_FILENO, false);
    // The status given replaces 1 whether or not the record is written.
    EXPECT_EXIT(written.fatal("refused", 78), testing::ExitedWithCode(78),
                "^\\[FTAL\\] " + kMinute + " refused\n$");
    console::Logger silent(STDERR_FILENO, false, Level::Disable);
    EXPECT_EXIT(silent.fatal("refused", 78), testing::ExitedWithCode(78), "^$");
}

TEST(Logger, ConcurrentRecordsStayWhole) {
    // Records longer than a pipe's atomic write size would interleave without the lock.
    const std::string payload(20000, 'x');
    constexpr int kThreads = 4;
    constexpr int kRecordsEach = 25;
    Pipe pipe;
    console::Logger logger(pipe.writeEnd(), false);
    std::string output;
    // The reader drains the pipe while the writers run; once the pipe's buffer fills, the writers
    // would block.
    std::thread reader([&] { output = pipe.readToEnd(); });
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kRecordsEach; ++i) logger.log(Level::Info, t, payload);
            });
        }
        // Both levels enable Info, so every record is still written; this thread only makes
        // setLevel take the lock while records are being written.
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) logger.setLevel(i % 2 ? Level::Info : Level::Debug);
        });
    }
    // The jthreads joined at the end of the block, so closing the write end now gives the reader
    // end-of-file after the last record.
    pipe.closeWriteEnd();
    reader.join();

    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // "[INFO] YYYY/MM/DD HH:MM " is 24 bytes; the thread number and the payload follow.
        ASSERT_TRUE(matches(line.substr(0, 24), "\\[INFO\\] " + kMinute + " ")) << count;
        // 24 bytes of prefix, one digit of thread number, then the payload: 20025 bytes.
        ASSERT_TRUE(line.size() == 25 + payload.size() && line.ends_with(payload)) << count;
    }
    // 4 threads times 25 records: 100 lines, none lost or split.
    EXPECT_EQ(count, kThreads * kRecordsEach);
}

TEST(FindLevel, MatchesNamesAndAliasesInAnyCaseWithoutTrimming) {
    struct Case {
        const char* name;
        std::optional<Level> level;
    };
    // Blanks at either end, the empty name, a digit, a prefix and a longer word must all find
    // nothing.
    const Case cases[] = {
        {"disable", Level::Disable}, {"disabled", Level::Disable}, {"fatal", Level::Fatal},
        {"error", Level::Error},     {"warn", Level::Warn},        {"warning", Level::Warn},
        {"WARNING", Level::Warn},    {"Info", Level::Info},        {"info", Level::Info},
        {"DeBuG", Level::Debug},     {"debug", Level::Debug},      {" info", std::nullopt},
        {"info ", std::nullopt},     {"", std::nullopt},           {"verbose", std::nullopt},
        {"4", std::nullopt},         {"inf", std::nullopt},        {"infos", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console::findLevel(c.name), c.level) << '"' << c.name << '"';
    }
}

// Puts the process-wide logger's level back after each test.
class ProcessLogger : public testing::Test {
  protected:
    // The process-wide logger is shared by every test in the binary, so its level at construction
    // is put back at destruction.
    ~ProcessLogger() override { console::setLevel(initial_); }
    const Level initial_ = console::level();
};

TEST_F(ProcessLogger, StartsAtInfoAndWritesToStandardOutput) {
    EXPECT_EQ(initial_, Level::Info);
    DescriptorCapture capture(STDOUT_FILENO);
    console::debug("hidden");
    // Go-style joining puts a blank between two operands when neither is a string: "count ", 2, 3
    // gives "count 2 3", while "a '", "b", "'" gives "a 'b'".
    console::info("count ", 2, 3);
    console::warn("a '", "b", "'");
    console::setLevel(Level::Debug);
    EXPECT_EQ(console::level(), Level::Debug);
    console::debug("shown");
    // At Disable the error record is dropped, so the capture holds exactly three records.
    console::setLevel(Level::Disable);
    console::error("hidden");
    // The colour form depends on whether standard output was a terminal at start.
    const std::string tag = "(\x1b\\[[0-9]+m)?\\[(INFO|WARN|DBUG)\\](\x1b\\[0m)? ";
    EXPECT_TRUE(matches(capture.finish(), tag + kMinute + " count 2 3\n" + tag + kMinute +
                                              " a 'b'\n" + tag + kMinute + " shown\n"));
}

// Sends the process-wide logger's records to standard error, where a death test reads
// them. What the test binary printed before is flushed first, to where it was meant to go:
// some runtimes (ThreadSanitizer's) flush standard output even on _exit.
void standardOutputToStandardError() {
    // Flushing before dup2 keeps output the binary already buffered out of the stream that the
    // death test matches.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// EXPECT_EXIT searches the output rather than matching all of it, so the pattern needs no ^ and
// allows a colour sequence before the tag.
TEST(ProcessLoggerDeathTest, FatalWritesToStandardOutputAndExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Standard output is pointed at standard error, which the death test reads.
    EXPECT_EXIT(
        {
            standardOutputToStandardError();
            console::fatal("missing ", "PANORAMA_HOST");
        },
        testing::ExitedWithCode(1), "\\[FTAL\\].* missing PANORAMA_HOST\n");
    EXPECT_EXIT(
        {
            standardOutputToStandardError();
            console::fatalf("'%v'", "PANORAMA_USERNAME");
        },
        testing::ExitedWithCode(1), "\\[FTAL\\].* 'PANORAMA_USERNAME'\n");
}

TEST(ProcessLoggerDeathTest, AnExceptionNothingCatchesEndsInAFatalRecordNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception that leaves a thread reaches the terminate handler, which names the exception's
    // text.
    EXPECT_EXIT(
        {
            standardOutputToStandardError();
            console::endUnhandledExceptionsWithFatalRecord();
            std::thread([] { throw std::runtime_error("out of threads"); }).join();
        },
        testing::ExitedWithCode(1), "\\[FTAL\\].* Unhandled failure: out of threads\n");
    // std::terminate with no exception in flight gives the fixed text instead.
    EXPECT_EXIT(
        {
            standardOutputToStandardError();
            console::endUnhandledExceptionsWithFatalRecord();
            std::terminate();
        },
        testing::ExitedWithCode(1),
        "\\[FTAL\\].* Unhandled failure: the process was ended without");
}

TEST(ProcessLoggerDeathTest, FatalAtDisableWritesNothingAndExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At Disable the fatal record is not written, yet the status is still 1.
    EXPECT_EXIT(
        {
            standardOutputToStandardError();
            console::setLevel(Level::Disable);
            console::fatalf("'%v'", "PANORAMA_USERNAME");
        },
        testing::ExitedWithCode(1), "^$");
}

}  // namespace
