#include "commandLine.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "metrics/runtime_collector.hpp"
#include "settings.hpp"

namespace {

std::string usage() {
    return "Usage: panos_device_exporter [--version | --help]\n"
           "\n"
           "Exports the device inventory and health that a Panorama server reports, for "
           "Prometheus,\n"
           "on /metrics. Every setting comes from the environment, or from a .env file in the\n"
           "working directory (the environment wins):\n"
           "\n" +
           settingsHelp() +
           "\n"
           "Options:\n"
           "  --version  print the version and build information, then exit\n"
           "  --help     print this text, then exit\n";
}

void print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string versionText() {
    std::string text = "panos_device_exporter, version " PDE_VERSION "\n";
    for (const auto& [name, value] : metrics::buildInformation()) {
        text.append("  ").append(name).append(": ").append(value).append("\n");
    }
    return text;
}

}  // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv) {
    if (argc <= 1) return std::nullopt;
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--version") {
        print(stdout, versionText());
        return 0;
    }
    if (argc == 2 && argument == "--help") {
        print(stdout, usage());
        return 0;
    }
    print(stderr, "panos_device_exporter: unexpected argument \"" + std::string(argument) +
                      "\": settings come from the environment\n\n" + usage());
    return 2;
}
