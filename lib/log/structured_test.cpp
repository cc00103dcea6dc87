/*
 * Tests the escaping of single values, the format names, and whole records that a Logger writes to
 * a pipe. Written lines are matched against regular expressions because the timestamp varies.
 */
#include "log/structured.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/output.hpp"
#include "log/test_support.hpp"

namespace {

using console::Format;
using console::Level;

TEST(StructuredValues, EscapedAsEachFormatRequires) {
    struct Case {
        std::string text;
        std::string logfmt;
        std::string json;
    };
    // Each text gives its logfmt and its JSON form. logfmt leaves a lone backslash unquoted, while
    // blanks, quotes, control bytes and invalid UTF-8 force quotes.
    const std::vector<Case> cases = {
        {"plain", "plain", R"("plain")"},
        {"", R"("")", R"("")"},
        {"two words", R"("two words")", R"("two words")"},
        {"a=b", R"("a=b")", R"("a=b")"},
        {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"(C:\dir)", R"("C:\\dir")"},
        {"l1\nl2\r\tx", R"("l1\nl2\r\tx")", R"("l1\nl2\r\tx")"},
        {std::string("nul\0bel\a", 8), R"("nul\u0000bel\u0007")", R"("nul\u0000bel\u0007")"},
        {"\b\f\x7f", R"("\u0008\u000c\u007f")", R"("\b\f\u007f")"},
        // Valid UTF-8 stays as it is; a byte that is no part of it becomes U+FFFD.
        {"Zürich", "Zürich", R"("Zürich")"},
        {"bad\xff", R"("bad\ufffd")", R"("bad\ufffd")"},
        {"cut\xc3", R"("cut\ufffd")", R"("cut\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console::logfmtValue(c.text), c.logfmt) << c.text;
        EXPECT_EQ(console::jsonString(c.text), c.json) << c.text;
    }
}

TEST(StructuredValues, FormatNames) {
    EXPECT_EQ(console::findFormat("logfmt"), Format::Logfmt);
    EXPECT_EQ(console::findFormat("JSON"), Format::Json);
    // Names with a leading or trailing blank are rejected, because the match is exact apart from
    // ASCII case.
    for (const char* other : {"", "console", " json", "text", "logfmt "}) {
        EXPECT_EQ(console::findFormat(other), std::nullopt) << other;
    }
}

// Pattern for the UTC timestamp with three millisecond digits; the '.' is escaped so that it
// matches only a dot.
const std::string kTimestamp =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)";

TEST(StructuredRecords, EveryLevelWithUtcTimeAndTargetOnlyWhereGiven) {
    // Local time is not UTC here, and the records must not follow it.
    console::test::ScopedTimeZone zone("<+0530>-5:30");
    console::test::Pipe pipe;
    console::Logger logger(pipe.writeEnd(), true, Level::Debug);
    logger.setFormat(Format::Logfmt);
    logger.log(Level::Debug, "d");
    logger.log(Level::Info, "listening on ", 9393);
    // In structured form a target adds a target field, and its console prefix does not appear.
    logger.logAbout(Level::Warn, {"fw-east", "Target fw-east (h): "}, "slow");
    logger.log(Level::Error, "query \"x\" failed");
    logger.setFormat(Format::Json);
    logger.logAbout(Level::Error, {"fw-east", "Target fw-east (h): "}, "a\nb");
    // Backslashes are doubled because the escaped quote and the \n in a written line are literal
    // backslashes inside a regex. The JSON braces are escaped for the same reason.
    const std::string want = "ts=" + kTimestamp + " level=debug msg=d\n" + "ts=" + kTimestamp +
                             R"( level=info msg="listening on 9393")" + "\n" + "ts=" + kTimestamp +
                             " level=warn target=fw-east msg=slow\n" + "ts=" + kTimestamp +
                             R"( level=error msg="query \\"x\\" failed")" + "\n" + R"(\{"ts":")" +
                             kTimestamp +
                             R"(","level":"error","target":"fw-east","msg":"a\\nb"\})" + "\n";
    // A non-blocking read: the write end stays open, so this returns what the logger has written
    // so far.
    const std::string written = pipe.read();
    EXPECT_TRUE(std::regex_match(written, std::regex(want))) << written;
    // No colour sequence in a structured line, even for a terminal.
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
}

TEST(StructuredRecords, TheTimestampIsTheCurrentUtcTime) {
    const std::time_t before = std::time(nullptr);
    const std::string stamp = console::utcTimestamp();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(stamp, std::regex(kTimestamp))) << stamp;
    std::tm utc{};
    // strptime parses only to the second, so the millisecond part plays no role in the range check
    // against time().
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
    // timegm reads the fields as UTC, which matches the stamp's trailing Z.
    const std::time_t at = timegm(&utc);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
}

TEST(StructuredRecords, LevelFilterAppliesAsInTheConsoleFormat) {
    console::test::Pipe pipe;
    // With Warn as the level, the Info and Debug records must be dropped.
    console::Logger logger(pipe.writeEnd(), false, Level::Warn);
    logger.setFormat(Format::Json);
    logger.log(Level::Info, "hidden");
    logger.log(Level::Debug, "hidden");
    logger.log(Level::Warn, "shown");
    const std::string written = pipe.read();
    EXPECT_EQ(written.find("hidden"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("level":"warn","msg":"shown")"), std::string::npos) << written;
}

// The console form leads with the bracketed level and a local date and minute, then puts the
// target's prefix in front of the message.
TEST(StructuredRecords, TheConsoleRecordOfATargetLeadsWithItsPrefix) {
    console::test::Pipe pipe;
    console::Logger logger(pipe.writeEnd(), false);
    logger.logAbout(Level::Info, {"fw-east", "Target fw-east (h): "}, "up");
    const std::string written = pipe.read();
    EXPECT_TRUE(std::regex_match(
        written, std::regex(R"(\[INFO\] [0-9/]{10} [0-9:]{5} Target fw-east \(h\): up)"
                            "\n")))
        << written;
}

}  // namespace
