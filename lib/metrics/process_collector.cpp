/*
 * Reads the process_* figures from a proc tree under procRoot_ at every Collect. readProcFile
 * loads self/stat, self/limits and the top-level stat as text, small parsers turn them into
 * optional numbers, countEntries counts self/fd, and emit pushes a sample only when a number was
 * found. A missing file or unreadable field drops just the samples that depend on it, and no
 * sample carries label values.
 */
#include "metrics/process_collector.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace metrics {
namespace {

// /proc/<pid>/stat counts CPU and start times in USER_HZ, which the kernel fixes at 100 on
// Linux whatever its internal tick rate.
constexpr double kTicksPerSecond = 100.0;

// Only decimal digits filling the whole text pass: "-1", "12kB" and "" give nothing, and values
// beyond 64 bits fail rather than wrap.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Runs of spaces, tabs or newlines separate words; leading and trailing blanks give no empty
// words.
std::vector<std::string_view> splitOnBlanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (true) {
        pos = text.find_first_not_of(" \t\n", pos);
        if (pos == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \t\n", pos), text.size());
        words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// The figures of /proc/self/stat that the collector reports. The second field is the
// command name in parentheses, which may itself hold blanks and parentheses, so the fields
// are counted from the last closing parenthesis.
struct StatFigures {
    std::optional<std::uint64_t> utime, stime, starttime, vsize, rss;
};

StatFigures parseStat(std::string_view stat) {
    StatFigures figures;
    // rfind rather than find: a command name holding ") 1 2 (" would shift every field if its
    // first ')' were taken as the end.
    const std::size_t commEnd = stat.rfind(')');
    if (commEnd == std::string_view::npos) return figures;
    // Field 3 (state) is the first after the command name; utime is field 14.
    const auto fields = splitOnBlanks(stat.substr(commEnd + 1));
    const auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
        // fields[0] is field 3, so utime (14) is fields[11]; a line cut short gives nothing for
        // fields past its end instead of reading out of range.
        const std::size_t index = number - 3;
        if (index >= fields.size()) return std::nullopt;
        return parseUnsigned(fields[index]);
    };
    figures.utime = field(14);
    figures.stime = field(15);
    figures.starttime = field(22);
    figures.vsize = field(23);
    figures.rss = field(24);
    return figures;
}

// The soft limit of a line of /proc/self/limits such as
// "Max open files            1024                 524288               files".
std::optional<double> parseSoftLimit(std::string_view limits, std::string_view name) {
    std::size_t pos = 0;
    while (pos < limits.size()) {
        // A last line without '\n' still counts: min turns npos into the end, and pos then passes
        // size and ends the loop.
        const std::size_t end = std::min(limits.find('\n', pos), limits.size());
        const std::string_view line = limits.substr(pos, end - pos);
        pos = end + 1;
        // Matched by prefix; the soft limit is the first word after the name, the hard limit the
        // second.
        if (!line.starts_with(name)) continue;
        const auto words = splitOnBlanks(line.substr(name.size()));
        if (words.empty()) return std::nullopt;
        if (words.front() == "unlimited") {
            // The largest uint64 rounds to 2^64 as a double, so an unlimited limit is reported
            // rather than left out.
            return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
        }
        const auto value = parseUnsigned(words.front());
        if (!value) return std::nullopt;
        return static_cast<double>(*value);
    }
    return std::nullopt;
}

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<std::uint64_t> parseBootTime(std::string_view stat) {
    constexpr std::string_view key = "btime ";
    std::size_t pos = 0;
    while (pos < stat.size()) {
        const std::size_t end = std::min(stat.find('\n', pos), stat.size());
        const std::string_view line = stat.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key)) continue;
        const auto words = splitOnBlanks(line.substr(key.size()));
        // The line must hold exactly one number after "btime "; more or fewer words give nothing.
        if (words.size() != 1) return std::nullopt;
        return parseUnsigned(words.front());
    }
    return std::nullopt;
}

std::optional<std::size_t> countEntries(const std::filesystem::path& directory) {
    std::error_code ec;
    // The error_code forms of the iterator and of increment report failure instead of throwing, so
    // a missing fd directory drops only process_open_fds.
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return std::nullopt;
    std::size_t count = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        ++count;
    }
    if (ec) return std::nullopt;
    return count;
}

void emit(SampleSink& ch, const DescPtr& desc, MetricType type, std::optional<double> value) {
    // Null label values, as none of the descriptors has variable labels; an empty optional emits
    // nothing.
    if (value) ch.push_back(Sample{desc, type, nullptr, *value});
}

}  // namespace

std::optional<std::string> readProcFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    // Only bad() counts as failure, so an empty file gives an empty string in which the parsers
    // find nothing.
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(content).str();
}

ProcessCollector::ProcessCollector(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)),
      cpuSeconds_(
          newDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")),
      openFds_(newDesc("process_open_fds", "Number of open file descriptors.")),
      maxFds_(newDesc("process_max_fds", "Maximum number of open file descriptors.")),
      virtualMemory_(newDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      virtualMemoryMax_(newDesc("process_virtual_memory_max_bytes",
                                "Maximum amount of virtual memory available in bytes.")),
      residentMemory_(newDesc("process_resident_memory_bytes", "Resident memory size in bytes.")),
      startTime_(newDesc("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.")) {}

void ProcessCollector::Describe(DescriptorSink& ch) const {
    ch.insert(ch.end(), {cpuSeconds_, openFds_, maxFds_, virtualMemory_, virtualMemoryMax_,
                         residentMemory_, startTime_});
}

// Reading proc files does not wait on any device, so it is done inline on the scrape's
// coroutine.
boost::asio::awaitable<void> ProcessCollector::Collect(SampleSink& ch) {
    // Per-process files come from procRoot_/self, the boot time from procRoot_/stat.
    const auto self = procRoot_ / "self";

    if (const auto stat = readProcFile(self / "stat")) {
        const StatFigures figures = parseStat(*stat);
        if (figures.utime && figures.stime) {
            // Ticks over 100 per second: utime 250 plus stime 150 gives 4.0 seconds.
            emit(ch, cpuSeconds_, MetricType::Counter,
                 static_cast<double>(*figures.utime + *figures.stime) / kTicksPerSecond);
        }
        if (figures.vsize) {
            emit(ch, virtualMemory_, MetricType::Gauge, static_cast<double>(*figures.vsize));
        }
        // rss counts pages; when sysconf fails it returns -1 and the check drops only the resident
        // figure.
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (figures.rss && pageSize > 0) {
            emit(ch, residentMemory_, MetricType::Gauge,
                 static_cast<double>(*figures.rss) * static_cast<double>(pageSize));
        }
        if (figures.starttime) {
            // The system stat is read only when the start is known; it lies starttime/100 seconds
            // after boot, so 5000 ticks with btime 1700000000 give 1700000050.
            const auto systemStat = readProcFile(procRoot_ / "stat");
            const auto bootTime = systemStat ? parseBootTime(*systemStat) : std::nullopt;
            if (bootTime) {
                emit(ch, startTime_, MetricType::Gauge,
                     static_cast<double>(*figures.starttime) / kTicksPerSecond +
                         static_cast<double>(*bootTime));
            }
        }
    }

    if (const auto fds = countEntries(self / "fd")) {
        emit(ch, openFds_, MetricType::Gauge, static_cast<double>(*fds));
    }

    if (const auto limits = readProcFile(self / "limits")) {
        // emit skips a nullopt, so a limits file lacking one of the two lines still yields the
        // other figure.
        emit(ch, maxFds_, MetricType::Gauge, parseSoftLimit(*limits, "Max open files"));
        emit(ch, virtualMemoryMax_, MetricType::Gauge,
             parseSoftLimit(*limits, "Max address space"));
    }
    co_return;
}

}  // namespace metrics
