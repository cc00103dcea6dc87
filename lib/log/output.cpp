#include "log/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace console {

std::string localTime(TimeResolution resolution) {
    // The C library's time zone state is read and refreshed by one line at a time.
    static std::mutex timeZoneMutex;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    {
        std::lock_guard lock(timeZoneMutex);
        // localtime_r need not look at TZ again; tzset makes a TZ set after start-up (for
        // instance from .env) apply to the lines that follow.
        tzset();
        localtime_r(&now, &local);
    }
    const char* format =
        resolution == TimeResolution::Minute ? "%Y/%m/%d %H:%M" : "%Y/%m/%d %H:%M:%S";
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

std::string utcTimestamp() {
    std::timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    length += static_cast<std::size_t>(
        std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1'000'000));
    return std::string(text, length);
}

void writeLine(int fd, std::string_view line) {
    // A write that the pipe or terminal takes only in part lets another thread's write in
    // between; one lock for all lines keeps each line whole.
    static std::mutex lineMutex;
    std::lock_guard lock(lineMutex);
    while (!line.empty()) {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written > 0) {
            line.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace console
