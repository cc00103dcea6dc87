/*
 * Tests ProcessCollector against fixture proc trees in temporary directories and against this
 * process. collect runs one Collect on a private io_context and maps samples by family name,
 * checking for label values and duplicates; ProcTree writes the files the collector reads and
 * removes them on destruction. The damage table compares each damaged tree with an intact one
 * minus the families expected to vanish, and the last tests check the announced descriptors,
 * plausible figures for this process and registration.
 */
#include "metrics/process_collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "metrics/registry.hpp"

namespace metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Runs one Collect to its end and returns the values by family name.
std::map<std::string, double> collect(Collector& collector) {
    SampleSink sink;
    boost::asio::io_context io;
    // use_future turns the coroutine's end or exception into a future; get() after run() rethrows
    // any exception so the test fails.
    auto done = boost::asio::co_spawn(io, collector.Collect(sink), boost::asio::use_future);
    io.run();
    done.get();
    std::map<std::string, double> values;
    for (const auto& sample : sink) {
        EXPECT_FALSE(sample.labelValues);
        // emplace reports false for a name already present, so a family emitted twice fails here.
        EXPECT_TRUE(values.emplace(sample.desc->name, sample.value).second)
            << "twice: " << sample.desc->name;
    }
    return values;
}

// A proc tree in a temporary directory with the files the collector reads, removed again
// when it goes out of scope.
class ProcTree {
  public:
    ProcTree() {
        // mkdtemp replaces the XXXXXX in place and creates the directory, giving each ProcTree its
        // own root; data() is writable since C++17.
        std::string pattern = (fs::temp_directory_path() / "proc-fixture-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        fs::create_directories(root / "self" / "fd");
        // The command name holds blanks and parentheses, ") 1 2 (" among them, which
        // shifts every field for a parser that stops at the first closing parenthesis.
        write("self/stat",
              "4242 (pde) 1 2 (x y)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 150 0 0 20 0 7 0 "
              "5000 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
        // Only the btime line matters; the other lines check that parseBootTime skips them.
        write("stat",
              "cpu  1 2 3 4 5 6 7 0 0 0\nintr 12345\nctxt 678\nbtime 1700000000\n"
              "processes 99\n");
        // The header row starts with "Limit" and matches no looked-up name; the unlimited
        // address-space row gives the largest uint64.
        write("self/limits",
              "Limit                     Soft Limit           Hard Limit           Units     \n"
              "Max cpu time              unlimited            unlimited            seconds   \n"
              "Max open files            1024                 524288               files     \n"
              "Max address space         unlimited            unlimited            bytes     \n");
        // Four empty files, so countEntries finds 4 in self/fd.
        for (const char* fd : {"0", "1", "2", "7"}) write(fs::path("self/fd") / fd, "");
    }
    ~ProcTree() { fs::remove_all(root); }
    // Copying is disabled since a copy's destructor would remove the same directory again.
    ProcTree(const ProcTree&) = delete;
    ProcTree& operator=(const ProcTree&) = delete;

    void write(const fs::path& relative, const std::string& content) const {
        std::ofstream(root / relative, std::ios::binary) << content;
    }

    fs::path root;
};

TEST(ProcessCollectorFixture, ReadsAllSevenFigures) {
    const ProcTree tree;
    ProcessCollector collector(tree.root);
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

    const auto values = collect(collector);

    // From the fixture: (250 + 150) / 100 = 4.0 CPU seconds; 5000 / 100 + 1700000000 = 1700000050
    // for the start; rss 2560 pages times this host's page size; max fds is the soft limit 1024
    // and open fds the four files.
    EXPECT_EQ(values, (std::map<std::string, double>{
                          {"process_cpu_seconds_total", 4.0},
                          {"process_max_fds", 1024},
                          {"process_open_fds", 4},
                          {"process_resident_memory_bytes", 2560 * pageSize},
                          {"process_start_time_seconds", 1700000050},
                          {"process_virtual_memory_bytes", 104857600},
                          {"process_virtual_memory_max_bytes", 18446744073709551615.0},
                      }));
}

TEST(ProcessCollectorFixture, LeavesOutWhatCannotBeRead) {
    // The cut stat ends at field 14, so stime and fields 22 to 24 are absent and every stat-based
    // figure goes; "lots" fails parseUnsigned, and the lone line leaves no address-space row.
    const struct {
        const char* title;
        std::function<void(const ProcTree&)> damage;
        std::vector<std::string> missing;
    } cases[] = {
        {"no stat file",
         [](const ProcTree& t) { fs::remove(t.root / "self/stat"); },
         {"process_cpu_seconds_total", "process_resident_memory_bytes",
          "process_start_time_seconds", "process_virtual_memory_bytes"}},
        {"stat file cut after utime",
         [](const ProcTree& t) { t.write("self/stat", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 250"); },
         {"process_cpu_seconds_total", "process_resident_memory_bytes",
          "process_start_time_seconds", "process_virtual_memory_bytes"}},
        {"no boot time",
         [](const ProcTree& t) { t.write("stat", "cpu  1 2 3\n"); },
         {"process_start_time_seconds"}},
        {"no limits file",
         [](const ProcTree& t) { fs::remove(t.root / "self/limits"); },
         {"process_max_fds", "process_virtual_memory_max_bytes"}},
        {"limit not a number",
         [](const ProcTree& t) { t.write("self/limits", "Max open files            lots\n"); },
         {"process_max_fds", "process_virtual_memory_max_bytes"}},
        {"no fd directory",
         [](const ProcTree& t) { fs::remove_all(t.root / "self/fd"); },
         {"process_open_fds"}},
    };
    // The intact baseline must hold all seven figures, or erasing names from it would prove
    // nothing.
    const ProcTree intact;
    ProcessCollector intactCollector(intact.root);
    const auto all = collect(intactCollector);
    ASSERT_EQ(all.size(), 7u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh tree per case, so one case's damage does not reach the next.
        const ProcTree tree;
        c.damage(tree);
        ProcessCollector collector(tree.root);

        const auto values = collect(collector);

        auto expected = all;
        for (const auto& name : c.missing) expected.erase(name);
        EXPECT_EQ(values, expected);
    }
}

TEST(ProcessCollector, AnnouncesTheStandardFamilies) {
    DescriptorSink descs;
    // The default procRoot serves here, as Describe reads no files; the order checked is that of
    // Describe's list.
    ProcessCollector().Describe(descs);
    std::vector<std::pair<std::string, std::string>> announced;
    for (const auto& desc : descs) {
        EXPECT_TRUE(desc->variableLabels.empty());
        EXPECT_TRUE(desc->constLabels.empty());
        announced.emplace_back(desc->name, desc->help);
    }
    using P = std::pair<std::string, std::string>;
    EXPECT_THAT(announced,
                ElementsAre(P{"process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds."},
                            P{"process_open_fds", "Number of open file descriptors."},
                            P{"process_max_fds", "Maximum number of open file descriptors."},
                            P{"process_virtual_memory_bytes", "Virtual memory size in bytes."},
                            P{"process_virtual_memory_max_bytes",
                              "Maximum amount of virtual memory available in bytes."},
                            P{"process_resident_memory_bytes", "Resident memory size in bytes."},
                            P{"process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds."}));
}

TEST(ProcessCollector, ReadsThisProcess) {
    ProcessCollector collector;
    const auto values = collect(collector);

    // Reads this host's real proc tree, so all seven figures must be readable there.
    ASSERT_EQ(values.size(), 7u);
    // now is in wall-clock seconds since the epoch, the same scale as btime plus start ticks, so
    // the start must lie between an hour ago and a minute ahead.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(values.at("process_open_fds"), 3);  // standard input, output and error
    EXPECT_LE(values.at("process_open_fds"), values.at("process_max_fds"));
    EXPECT_GT(values.at("process_resident_memory_bytes"), 0);
    EXPECT_GE(values.at("process_virtual_memory_bytes"),
              values.at("process_resident_memory_bytes"));
    EXPECT_GE(values.at("process_cpu_seconds_total"), 0);
    EXPECT_GT(values.at("process_start_time_seconds"), now - 3600);
    EXPECT_LE(values.at("process_start_time_seconds"), now + 60);  // boot time is rounded
}

TEST(ProcessCollector, PassesRegistration) {
    Registry registry;
    // Register returns a result whose error text is streamed when it refuses the collector.
    const auto registered = registry.Register(std::make_shared<ProcessCollector>());
    EXPECT_TRUE(registered) << registered.error().text;
}

}  // namespace
}  // namespace metrics
