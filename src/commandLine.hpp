// The command line: the exporter takes its settings from the environment only, and answers
// the two questions every exporter binary answers, --version and --help.
#pragma once

#include <optional>

// Handles the arguments of the process. Returns the exit status when the process should end
// without starting (after --version or --help: 0, after anything else: 2, with a usage message
// on standard error), or nothing when there are no arguments and the exporter starts.
std::optional<int> handleCommandLine(int argc, const char* const* argv);
