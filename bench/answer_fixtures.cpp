/*
 * Provides the benchmark answers once per process: answers() reads them on its first call, either
 * from the directory in PDE_BENCH_FIXTURES or, failing that, by running make_fixtures.py into a
 * temporary directory through generate(). A file that cannot be read, a directory that cannot be
 * made or a failed generator run ends the process with status 2 through giveUp.
 */
#include "answer_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace bench {
namespace {

[[noreturn]] void giveUp(const std::string& why) {
    std::fprintf(stderr, "answer fixtures: %s\n", why.c_str());
    std::exit(2);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) giveUp("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Answers readFrom(const std::filesystem::path& directory) {
    return {readFile(directory / "inventory.xml"), readFile(directory / "health.xml")};
}

// Runs the simulator's generator into a fresh temporary directory.
Answers generate() {
    const char* devices = std::getenv("PDE_BENCH_DEVICES");
    // The trailing X's are the template that mkdtemp overwrites in place, which is why the path is
    // kept in a std::string it writes through data().
    std::string directory = (std::filesystem::temp_directory_path() / "pde-answers-XXXXXX");
    if (!mkdtemp(directory.data())) giveUp("cannot create a temporary directory");
    const std::string command = std::string("python3 '") + PDE_SOURCE_DIR +
                                "/bench/make_fixtures.py' --devices " +
                                (devices ? devices : "5000") + " --out '" + directory + "'";
    const int status = std::system(command.c_str());
    Answers answers;
    if (status == 0) answers = readFrom(directory);
    // Removal comes before giving up, so a failed generator run leaves no directory behind.
    std::filesystem::remove_all(directory);
    if (status != 0) giveUp("generating the answers failed: " + command);
    return answers;
}

}  // namespace

const Answers& answers() {
    // A function-local static is initialised once, on the first call, and every later call returns
    // the same object.
    static const Answers loaded = [] {
        const char* directory = std::getenv("PDE_BENCH_FIXTURES");
        // An empty PDE_BENCH_FIXTURES counts as unset and falls back to generating.
        return directory && *directory ? readFrom(directory) : generate();
    }();
    return loaded;
}

}  // namespace bench
