#include "log/output.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/test_support.hpp"

namespace {

using console::TimeResolution;
using console::test::DescriptorCapture;
using console::test::Pipe;
using console::test::ScopedTimeZone;

std::string utcText(std::time_t at, const char* format) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &utc));
}

TEST(LocalTime, DateAndTimeInTheTimeZoneOfTZ) {
    struct Case {
        TimeResolution resolution;
        const char* format;
    };
    constexpr std::time_t kOffset = 5 * 3600 + 30 * 60;
    ScopedTimeZone zone("<+0530>-5:30");
    for (const Case c : {Case{TimeResolution::Minute, "%Y/%m/%d %H:%M"},
                         Case{TimeResolution::Second, "%Y/%m/%d %H:%M:%S"}}) {
        const std::time_t before = std::time(nullptr);
        const std::string text = console::localTime(c.resolution);
        const std::time_t after = std::time(nullptr);
        // The clock may turn between the two readings.
        EXPECT_TRUE(text == utcText(before + kOffset, c.format) ||
                    text == utcText(after + kOffset, c.format))
            << c.format << ": " << text;
    }
}

TEST(Diagnostic, LocalDateAndTimeToTheSecondThenTheMessageOnStandardErrorAtEveryLevel) {
    const console::Level initial = console::level();
    console::setLevel(console::Level::Disable);
    ScopedTimeZone zone("UTC0");
    DescriptorCapture capture(STDERR_FILENO);
    const std::time_t before = std::time(nullptr);
    console::diagnostic("http: Accept error: too many open files; retrying in 5ms");
    const std::time_t after = std::time(nullptr);
    const std::string written = capture.finish();
    console::setLevel(initial);
    const std::string message = " http: Accept error: too many open files; retrying in 5ms\n";
    EXPECT_TRUE(written == utcText(before, "%Y/%m/%d %H:%M:%S") + message ||
                written == utcText(after, "%Y/%m/%d %H:%M:%S") + message)
        << written;
}

TEST(WriteLine, LinesFromManyThreadsArriveWhole) {
    // A pipe takes a line longer than it holds in several parts; without one lock for all
    // lines, another thread's line could land between them.
    constexpr std::size_t kLength = 100'000;
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 10;
    Pipe pipe;
    std::string output;
    std::thread reader([&] { output = pipe.readToEnd(); });
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&pipe, t] {
                const std::string line = std::string(kLength, static_cast<char>('a' + t)) + '\n';
                for (int i = 0; i < kLinesEach; ++i) console::writeLine(pipe.writeEnd(), line);
            });
        }
    }
    pipe.closeWriteEnd();
    reader.join();

    std::map<char, int> linesByWriter;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.size(), kLength);
        ASSERT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "lines interleaved";
        ++linesByWriter[line.front()];
    }
    EXPECT_EQ(linesByWriter.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [writer, count] : linesByWriter) EXPECT_EQ(count, kLinesEach) << writer;
}

std::atomic<int> signalsReceived{0};

void countSignal(int) {
    signalsReceived.fetch_add(1);
}

TEST(WriteLine, GoesOnAfterInterruptedAndPartialWrites) {
    // Without SA_RESTART a signal makes a write blocked on a full pipe return early: with the
    // part it wrote, or with EINTR when it wrote nothing yet.
    struct sigaction counting {};
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &previous), 0);

    // Bytes that differ along the line, so that a lost or repeated part shows.
    std::string line;
    for (int i = 0; line.size() < 1'000'000; ++i) line += std::to_string(i) + ' ';
    line += '\n';

    Pipe pipe;
    std::thread writer([&] {
        console::writeLine(pipe.writeEnd(), line);
        pipe.closeWriteEnd();
    });
    std::string received;
    char buffer[4096];
    ssize_t n;
    do {
        // The first signal cuts a write short after its first bytes; the second finds the
        // next write blocked before it wrote any.
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            pthread_kill(writer.native_handle(), SIGUSR1);
        }
        n = ::read(pipe.readEnd(), buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    } while (n > 0);
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signalsReceived.load(), 0);
    EXPECT_EQ(received.size(), line.size());
    EXPECT_TRUE(received == line);
}

}  // namespace
