// The command line: the exporter takes its settings from the environment only. The options
// answer the questions every exporter binary answers (--version, --help), check the settings
// before a first start (--check, or --check NAME for one Panorama of a targets file) and make a
// password hash for the web configuration
// (--hash-password).
#pragma once

#include <optional>
#include <string>

// What the arguments ask the process to do.
struct CommandLine {
    // Set when the process ends at once with this status: 0 after --version, --help and a
    // successful --hash-password, 2 with a usage message on standard error after anything
    // unknown.
    std::optional<int> exitStatus;
    // --check: start as usual up to the key, gather once, print a summary and end.
    bool check = false;
    // --check NAME: the one target of the targets file that the check asks.
    std::optional<std::string> checkTarget{};
};

// Handles the arguments of the process; no arguments start the exporter.
CommandLine handleCommandLine(int argc, const char* const* argv);
