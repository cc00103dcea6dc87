/*
 * Decides from the process arguments whether the exporter starts. With no argument it starts. A
 * lone --version or --help prints to standard output and ends with 0. Anything else prints an
 * error and the usage text to standard error and ends with 2. The version text joins the
 * compiled-in version with the pairs that metrics::buildInformation returns.
 */
#include "commandLine.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "metrics/runtime_collector.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: panos_device_exporter [--version | --help]\n"
    "\n"
    "Exports the device inventory and health that a Panorama server reports, for Prometheus,\n"
    "on /metrics. Every setting comes from the environment, or from a .env file in the\n"
    "working directory (the environment wins):\n"
    "\n"
    "  PANORAMA_HOST      Panorama's host, host:port or [IPv6]:port (required)\n"
    "  PANORAMA_USERNAME  user name exchanged for an API key at start (required)\n"
    "  PANORAMA_PASSWORD  its password (required)\n"
    "  LOG_LEVEL          disable, fatal, error, warn, info or debug (default: debug)\n"
    "  LISTEN_ADDRESS     where to serve: host:port, [IPv6]:port or :port (default: :9393)\n"
    "  WEB_CONFIG_FILE    web configuration file for TLS and basic authentication\n"
    "                     (default: none, plain HTTP)\n"
    "  MAX_CONCURRENT_SCRAPES  scrapes served at once; more are answered with 503\n"
    "                     (default: 16)\n"
    "  OPTIONAL_METRICS   comma-separated optional metric groups: content_versions\n"
    "                     (default: none)\n"
    "  SSL_CERT_FILE      PEM file of the roots trusted for Panorama's certificate\n"
    "                     (default: the system's CA bundle)\n"
    "  SSL_CERT_DIR       hashed directory of trusted roots (default: none)\n"
    "  HTTPS_PROXY        proxy for the requests to Panorama (default: none)\n"
    "  NO_PROXY           hosts reached without the proxy (default: none)\n"
    "\n"
    "Options:\n"
    "  --version  print the version and build information, then exit\n"
    "  --help     print this text, then exit\n";

void print(std::FILE* stream, std::string_view text) {
    // fwrite takes the exact size, so the view needs no terminating null; the flush pushes the
    // text out at once.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string versionText() {
    // PDE_VERSION is joined to the surrounding literals at compile time; each build-information
    // pair then adds an indented "name: value" line.
    std::string text = "panos_device_exporter, version " PDE_VERSION "\n";
    for (const auto& [name, value] : metrics::buildInformation()) {
        text.append("  ").append(name).append(": ").append(value).append("\n");
    }
    return text;
}

}  // namespace

std::optional<int> handleCommandLine(int argc, const char* const* argv) {
    // argc counts the program name, so 1 or less means no arguments were given.
    if (argc <= 1) return std::nullopt;
    const std::string_view argument = argv[1];
    // The argc == 2 tests reject a flag with more arguments after it: "--help x" falls through to
    // the error and status 2.
    if (argc == 2 && argument == "--version") {
        print(stdout, versionText());
        return 0;
    }
    if (argc == 2 && argument == "--help") {
        print(stdout, kUsage);
        return 0;
    }
    print(stderr, "panos_device_exporter: unexpected argument \"" + std::string(argument) +
                      "\": settings come from the environment\n\n" + std::string(kUsage));
    return 2;
}
