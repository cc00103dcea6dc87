/*
 * Decides from the arguments what the process does before any setting is read. --version and
 * --help print on standard output and return 0, and --hash-password runs at once and returns its
 * own status. --check, alone or with one name, comes back as a request that main carries out after
 * the usual start-up. Anything else prints the usage on standard error and returns the usage
 * status.
 */
#include "commands/commandLine.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "commands/buildInfo.hpp"
#include "commands/hashPassword.hpp"
#include "metrics/runtime_collector.hpp"
#include "service/exitStatus.hpp"
#include "service/settings.hpp"

namespace {

// The list of settings comes from settingsHelp(), so it follows the settings code.
std::string usage() {
    return "Usage: panos_device_exporter [--check [NAME] | --hash-password | --version | --help]\n"
           "\n"
           "Exports the device inventory and health that a Panorama server reports, for "
           "Prometheus,\n"
           "on /metrics (or those of several Panoramas, on /probe). Every setting comes from the\n"
           "environment, or from a .env file in the working directory (the environment wins):\n"
           "\n" +
           settingsHelp() +
           "\n"
           "Options:\n"
           "  --check          read the settings as a start does, obtain a key, run both queries\n"
           "                   once and print what a scrape would export, then exit; never "
           "serves.\n"
           "                   With TARGETS_FILE: ask every target (or only the one named NAME)\n"
           "                   and print one line per target\n"
           "  --hash-password  read a password from standard input and print its bcrypt hash for\n"
           "                   the web configuration's basic_auth_users, then exit\n"
           "  --version        print the version and build information, then exit\n"
           "  --help           print this text, then exit\n"
           "\n"
           "Exit statuses: 0 success; 1 a failure that another start may get past (Panorama\n"
           "unreachable, the port in use, a required setting missing); 2 a wrong argument; 78 a\n"
           "setting or file refused, or credentials refused by Panorama.\n";
}

// Writes the bytes of the view, which need not end in NUL, and flushes so the text is out before
// the status is returned.
void print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// One line with the version, one with the revision, then one indented "name: value" line per entry
// of metrics::buildInformation(), in its order.
std::string versionText() {
    std::string text = "panos_device_exporter, version " + exporterVersion() + "\n";
    text.append("  revision: ").append(exporterRevision()).append("\n");
    for (const auto& [name, value] : metrics::buildInformation()) {
        text.append("  ").append(name).append(": ").append(value).append("\n");
    }
    return text;
}

}  // namespace

CommandLine handleCommandLine(int argc, const char* const* argv) {
    // No arguments gives an empty result, with neither a status nor a check, on which main starts
    // serving.
    if (argc <= 1) return {};
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--version") {
        print(stdout, versionText());
        return {.exitStatus = 0};
    }
    if (argc == 2 && argument == "--help") {
        print(stdout, usage());
        return {.exitStatus = 0};
    }
    if (argc == 2 && argument == "--check") return {.exitStatus = std::nullopt, .check = true};
    // The name is only recorded here; main refuses it when no TARGETS_FILE is set.
    if (argc == 3 && argument == "--check") {
        return {.exitStatus = std::nullopt, .check = true, .checkTarget = argv[2]};
    }
    if (argc == 2 && argument == "--hash-password") return {.exitStatus = printPasswordHash()};
    // Reached by anything else, including a known option with a different count, e.g. "--version
    // x" or "--check a b"; the first argument is echoed in quotes before the full usage.
    print(stderr, "panos_device_exporter: unexpected argument \"" + std::string(argument) +
                      "\": settings come from the environment\n\n" + usage());
    return {.exitStatus = exitStatus::kUsage};
}
