/*
 * Reads the exporter's settings from the environment through one table whose rows give a
 * variable's name, an optional fallback name, a default, whether it is required, whether it
 * applies at once, whether it belongs to the single Panorama, the function that stores it, and its
 * help texts. readSettings reads the rows in table order. Rows that apply at once take effect as
 * soon as they are read; the rest are applied in a second pass. Once a targets file is set, the
 * single-Panorama rows are neither read nor applied. settingsHelp renders the same table as the
 * --help text.
 */
#include "settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "exitStatus.hpp"
#include "init.hpp"
#include "log/log.hpp"
#include "metrics/validation.hpp"
#include "panoramaHost.hpp"
#include "servingSettings.hpp"

namespace {

// Runs while the table is still being read, so the records written while reading later rows
// already use this level; the debug record comes after setLevel so that the new level filters it.
void applyLogLevel(const std::string& value, Settings&) {
    console::setLevel(console::levelFromName(value));
    // The first record at the level just chosen.
    console::debug("Server starting, please wait a second...");
}

// Checks run in order: UTF-8 first, then the host's form. Each bad value ends the start with the
// configuration exit status.
void applyPanoramaHost(const std::string& host, Settings& settings) {
    // The host labels every device sample, and a label value must be UTF-8: refuse it now
    // rather than fail every scrape.
    if (!metrics::isValidUtf8(host)) {
        console::fatalWithStatus(
            exitStatus::kConfiguration,
            "PANORAMA_HOST is not valid UTF-8, so it cannot label the device metrics.");
    }
    // An empty host is a missing one, reported (or passed over at level disable) already.
    if (auto checked = checkPanoramaHost(host); !host.empty() && !checked) {
        console::fatalWithStatus(exitStatus::kConfiguration, checked.error());
    }
    settings.panorama.host = host;
}

// The parsed groups are stored only after the error branch, and an unknown group name stops the
// start, as the row's help says.
void applyOptionalMetrics(const std::string& list, Settings& settings) {
    auto groups = parseOptionalMetrics(list);
    if (!groups) {
        console::fatalWithStatus(exitStatus::kConfiguration,
                                 "OPTIONAL_METRICS: ", groups.error().text);
    }
    settings.optionalMetrics = groups.value();
}

// The width that --help wraps at.
constexpr std::size_t kHelpWidth = 90;

}  // namespace

// Built once on first call, as a function-local static, so the span returned stays valid for the
// whole program. Row order matters: TARGETS_FILE must come before the single-Panorama rows, so
// that readSettings sees it set before deciding whether to read them.
std::span<const Setting> settingsTable() {
    static const std::vector<Setting> table = {
        {"LOG_LEVEL", "", "debug", false, true, applyLogLevel,
         "disable, fatal, error, warn, info or debug", "",
         "`disable`, `fatal`, `error`, `warn`, `info` or `debug` (any letter case; `disabled` "
         "and `warning` too). A name that matches none silences the log"},
        {"TARGETS_FILE", "", "", false, true,
         [](const std::string& path, Settings& settings) {
             // A non-empty result is what marks targets mode for the rows after it.
             settings.targetsFile = applyTargetsFile(path);
         },
         "YAML file of several Panoramas, served on /probe?target=NAME", "none",
         "a targets file listing several Panoramas, served on `/probe?target=NAME` ([Several "
         "Panoramas](#several-panoramas)). `PANORAMA_HOST`, `PANORAMA_USERNAME` and "
         "`PANORAMA_PASSWORD` are then not read; setting `PANORAMA_HOST` as well stops the "
         "start"},
        {"PANORAMA_HOST", "", "", true, false, applyPanoramaHost,
         "Panorama's host, host:port or [IPv6]:port", "",
         "Panorama's host name or IP address, optionally with `:port` (443 otherwise): `host`, "
         "`host:port`, `[IPv6]:port` or a bare IPv6 address; also the value of the "
         "`panorama_server` label, as written. A value with a scheme (`https://`), a path, a "
         "query or blanks is refused at start",
         true},
        {"PANORAMA_USERNAME", "", "", true, false,
         [](const std::string& user, Settings& settings) { settings.panorama.user = user; },
         "user name exchanged for an API key at start", "",
         "user name of the Panorama account exchanged for an API key at start", true},
        {"PANORAMA_PASSWORD", "", "", true, false,
         [](const std::string& password, Settings& settings) {
             settings.panorama.password = password;
         },
         "its password", "", "its password", true},
        {"OPTIONAL_METRICS", "", "", false, false, applyOptionalMetrics,
         "comma-separated optional metric groups: content_versions", "none",
         "comma-separated optional metric groups to switch on; today only `content_versions` "
         "(see Metrics). An unknown name stops the start with a fatal record"},
        {"LISTEN_ADDRESS", "", ":9393", false, false,
         [](const std::string& listen, Settings& settings) {
             applyListenAddress(listen, settings.serving);
         },
         "where to serve: host:port, [IPv6]:port or :port", "",
         "where `/metrics` is served: `host:port`, `[IPv6]:port`, or `:port` for every address "
         "(IPv6 and IPv4). A value that does not parse stops the start"},
        {"MAX_CONNECTIONS", "", "1024", false, false,
         [](const std::string& most, Settings& settings) {
             applyMaxConnections(most, settings.serving);
         },
         "connections to the endpoint open at once", "",
         "connections to the endpoint open at once, a whole number from 1 up (see [Time-outs "
         "and bounds](#time-outs-and-bounds)); anything else stops the start. Each open "
         "connection takes a file descriptor: keep it well below the process's descriptor "
         "limit (`LimitNOFILE`)"},
        {"WEB_CONFIG_FILE", "", "", false, false,
         [](const std::string& path, Settings& settings) {
             // The file is applied first, and its path is stored after that.
             applyWebConfigFile(path, settings.serving);
             settings.webConfigFile = path;
         },
         "web configuration file for TLS and basic authentication", "none, plain HTTP",
         "a web configuration file that puts TLS and basic authentication in front of the "
         "endpoint ([Securing the endpoint](#securing-the-endpoint)); without it the endpoint "
         "is plain HTTP, open to all who reach it"},
        {"MAX_CONCURRENT_SCRAPES", "", "16", false, false,
         [](const std::string& limit, Settings& settings) {
             settings.maxConcurrentScrapes = parseMaxConcurrentScrapes(limit);
         },
         "scrapes served at once; more are answered with 503", "",
         "the most scrapes served at once; one more is answered at once with 503 and a short "
         "text body, and starts no work. A value that is not a positive integer (at most "
         "1000000) stops the start with a fatal record"},
        {"SSL_CERT_FILE", "", "", false, false,
         [](const std::string& file, Settings& settings) { settings.client.caFile = file; },
         "PEM file of the roots trusted for Panorama's certificate", "the system's CA bundle",
         "a PEM file of the roots trusted for Panorama's certificate, in place of the "
         "distribution's bundle ([Trusting Panorama's "
         "certificate](#trusting-panoramas-certificate))"},
        {"SSL_CERT_DIR", "", "", false, false,
         [](const std::string& directory, Settings& settings) {
             settings.client.caDirectory = directory;
         },
         "hashed directory of trusted roots", "none",
         "a hashed directory of trusted roots (`c_rehash`)"},
        {"HTTPS_PROXY", "https_proxy", "", false, false,
         [](const std::string& proxy, Settings& settings) { settings.client.proxy = proxy; },
         "proxy for the requests to Panorama", "none",
         "the proxy through which the requests to Panorama are tunnelled; `https_proxy` when "
         "it is unset ([Proxies](#proxies))"},
        {"NO_PROXY", "no_proxy", "", false, false,
         [](const std::string& hosts, Settings& settings) { settings.client.noProxy = hosts; },
         "hosts reached without the proxy", "none",
         "the hosts reached without the proxy; `no_proxy` when it is unset"},
    };
    return table;
}

// An empty variable counts as unset. The fallback name is tried only for rows that are not
// required; required rows go to checkEnv with their default. Example: HTTPS_PROXY empty and
// https_proxy set gives the https_proxy value, and LISTEN_ADDRESS set to "" gives ":9393".
std::string readSetting(const Setting& setting) {
    const std::string name(setting.name);
    if (setting.required) return checkEnv(name, std::string(setting.defaultValue));
    const char* value = std::getenv(name.c_str());
    if ((value == nullptr || *value == '\0') && !setting.alias.empty()) {
        value = std::getenv(std::string(setting.alias).c_str());
    }
    if (value != nullptr && *value != '\0') return value;
    return std::string(setting.defaultValue);
}

// values holds one entry per row, at the row's index, so the second pass can apply each value to
// its row. An unread row still pushes an empty string to keep the indices aligned.
Settings readSettings() {
    Settings settings;
    const std::span<const Setting> table = settingsTable();
    std::vector<std::string> values;
    values.reserve(table.size());
    // Depends on settings.targetsFile, which TARGETS_FILE fills during the first pass. So a
    // single-Panorama row is skipped only if TARGETS_FILE comes before it in the table.
    const auto unread = [&](const Setting& setting) {
        return setting.singlePanorama && !settings.targetsFile.empty();
    };
    for (const Setting& setting : table) {
        values.push_back(unread(setting) ? std::string() : readSetting(setting));
        if (setting.appliesAtOnce) setting.apply(values.back(), settings);
    }
    // The second pass applies the rows not applied at once, in table order. Unread rows are
    // skipped again, so an empty single-Panorama value never reaches its apply function.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].appliesAtOnce && !unread(table[i])) table[i].apply(values[i], settings);
    }
    return settings;
}

// Returns the default when there is one, else the text for "unset". Example: LOG_LEVEL gives
// "debug" and TARGETS_FILE gives "none". Required rows give "required".
std::string describedDefault(const Setting& setting) {
    if (setting.required) return "required";
    if (!setting.defaultValue.empty()) return std::string(setting.defaultValue);
    return std::string(setting.whenUnset);
}

std::string settingsHelp() {
    // The help texts start two blanks after the longest name, so no row can push its text out
    // of the column.
    std::size_t helpColumn = 0;
    // The longest name, MAX_CONCURRENT_SCRAPES (22 characters), sets the column to 2 + 22 + 2 =
    // 26.
    for (const Setting& setting : settingsTable()) {
        helpColumn = std::max(helpColumn, 2 + setting.name.size() + 2);
    }
    std::string text;
    for (const Setting& setting : settingsTable()) {
        std::string entry = "  " + std::string(setting.name);
        // resize pads the indented name with blanks up to the column. No name is longer than the
        // column, so resize never cuts one short.
        entry.resize(helpColumn, ' ');
        entry.append(setting.help);
        const std::string suffix =
            setting.required ? "(required)" : "(default: " + describedDefault(setting) + ")";
        // The suffix stays on the same line when one blank plus the suffix still fits within
        // kHelpWidth; otherwise it moves to the next line, indented to the help column. Example:
        // LOG_LEVEL has 26 + 42 characters of help, plus 1 + 16 for "(default: debug)", which
        // makes 85, within 90.
        if (entry.size() + 1 + suffix.size() <= kHelpWidth) {
            entry.append(" ");
        } else {
            entry.append("\n").append(helpColumn, ' ');
        }
        text.append(entry).append(suffix).append("\n");
    }
    return text;
}
