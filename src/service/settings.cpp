/*
 * Describes each environment setting as a row of a table, then reads and applies the rows and
 * renders them as --help text. A row holds the variable's name, an optional alias, a default,
 * whether it is required, whether it belongs to the single-Panorama mode, whether it applies at
 * once, its apply function and its help texts. `readSettings` reads every row in table order and
 * applies the rows marked as applying at once during that same pass. It applies the rest in a
 * second pass, so the log format, the log level and the targets file are in force before later
 * values are read and checked. A failed apply goes to console::fatalWithStatus with the
 * configuration exit status.
 */
#include "service/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/printable.hpp"
#include "log/log.hpp"
#include "log/output.hpp"
#include "metrics/validation.hpp"
#include "panorama/panoramaHost.hpp"
#include "service/exitStatus.hpp"
#include "service/servingSettings.hpp"

namespace {

// The line that standard error gets for a LOG_LEVEL that names no level; the value's control
// characters are escaped so that it stays one line.
std::string unknownLogLevelNotice(std::string_view value) {
    // The value is quoted with its control characters escaped, and the accepted level names are
    // listed.
    return "LOG_LEVEL: \"" + base::escapeControls(value) +
           "\" is not a level (accepted: " + console::levelNames() + "); the log is silenced";
}

// An empty value leaves the current format as it is; any value that findFormat does not know is
// refused.
base::Result<void> applyLogFormat(const std::string& value, Settings&) {
    if (value.empty()) return {};
    const std::optional<console::Format> format = console::findFormat(value);
    if (!format) {
        return base::Error{"LOG_FORMAT: \"" + base::escapeControls(value) +
                           "\" is not a log format: use logfmt or json, or leave it unset for "
                           "the console records"};
    }
    console::setFormat(*format);
    return {};
}

base::Result<void> applyLogLevel(const std::string& value, Settings&) {
    const std::optional<console::Level> level = console::findLevel(value);
    // A name that matches no level silences the log, so the log cannot say so: standard
    // error does, once.
    if (!level) {
        // A structured format's readers take only its lines, on standard error too.
        if (console::processLogger().format() == console::Format::Console) {
            console::writeLine(STDERR_FILENO, unknownLogLevelNotice(value) + "\n");
        } else {
            console::diagnostic(unknownLogLevelNotice(value));
        }
    }
    // A name that matches no level, such as "verbose", gives Disable, so the debug record below is
    // not written.
    console::setLevel(level.value_or(console::Level::Disable));
    // The first record at the level just chosen.
    console::debug("Server starting, please wait a second...");
    return {};
}

// The targets file and PANORAMA_HOST are two ways to name what to serve: both set is refused.
base::Result<void> applyTargetsFile(const std::string& path, Settings& settings) {
    // The raw environment is read here, alias included, because PANORAMA_HOST's row comes after
    // this one and has not been applied yet.
    if (!path.empty() && !environmentValue(settingNamed("PANORAMA_HOST")).empty()) {
        return base::Error{
            "PANORAMA_HOST and TARGETS_FILE are both set: choose one, PANORAMA_HOST for a "
            "single Panorama on /metrics or TARGETS_FILE for several on /probe."};
    }
    settings.targetsFile = path;
    return {};
}

base::Result<void> applyPanoramaHost(const std::string& host, Settings& settings) {
    // The host labels every device sample, and a label value must be UTF-8: refuse it now
    // rather than fail every scrape.
    if (!metrics::isValidUtf8(host)) {
        return base::Error{
            "PANORAMA_HOST is not valid UTF-8, so it cannot label the device metrics."};
    }
    // An empty host is a missing one, reported (or passed over at level disable) already.
    if (auto checked = checkPanoramaHost(host); !host.empty() && !checked) return checked;
    settings.panorama.host = host;
    return {};
}

base::Result<void> applyOptionalMetrics(const std::string& list, Settings& settings) {
    // The parser's error text is kept and prefixed with the setting's name.
    auto groups = parseOptionalMetrics(list);
    if (!groups) return base::Error{"OPTIONAL_METRICS: " + groups.error().text};
    settings.optionalMetrics = groups.value();
    return {};
}

// A setting that takes any text, stored as it is.
template <auto Settings::*Group, auto Field>
base::Result<void> store(const std::string& value, Settings& settings) {
    // `.*` groups from the left, so this is (settings.*Group).*Field. For example,
    // store<&Settings::client, &https::ClientOptions::proxy> sets settings.client.proxy.
    settings.*Group.*Field = value;
    return {};
}

// The width that --help wraps at.
constexpr std::size_t kHelpWidth = 90;

}  // namespace

std::span<const Setting> settingsTable() {
    // The table is a function-local static, built once on the first call; the span returned points
    // into it for the rest of the run.
    static const std::vector<Setting> table = {
        {"LOG_FORMAT", "", "", false, true, applyLogFormat, "logfmt or json for machine-read logs",
         "console records",
         "`logfmt` or `json`: each record becomes one line of that format with `ts` (UTC, RFC "
         "3339 with milliseconds), `level`, `target` on a target's records, and `msg` ([Log "
         "formats](#log-formats)). Unset, the records are the console's `[INFO] 2026/12/18 04:08 "
         "...`; another value stops the start"},
        {"LOG_LEVEL", "", "debug", false, true, applyLogLevel,
         "disable, fatal, error, warn, info or debug", "",
         "`disable`, `fatal`, `error`, `warn`, `info` or `debug` (any letter case; `disabled` "
         "and `warning` too). A name that matches none silences the log, and one line on standard "
         "error says so"},
        {"TARGETS_FILE", "", "", false, true, applyTargetsFile,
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
         store<&Settings::panorama, &PanoramaSettings::user>,
         "user name exchanged for an API key at start", "",
         "user name of the Panorama account exchanged for an API key at start", true},
        {"PANORAMA_PASSWORD", "", "", true, false,
         store<&Settings::panorama, &PanoramaSettings::password>, "its password", "",
         "its password", true},
        {"OPTIONAL_METRICS", "", "", false, false, applyOptionalMetrics,
         "comma-separated optional metric groups: content_versions", "none",
         "comma-separated optional metric groups to switch on; today only `content_versions` "
         "(see Metrics). An unknown name stops the start with a fatal record"},
        {"LISTEN_ADDRESS", "", ":9393", false, false,
         [](const std::string& listen, Settings& settings) {
             return applyListenAddress(listen, settings.serving);
         },
         "where to serve: host:port, [IPv6]:port or :port", "",
         "where `/metrics` is served: `host:port`, `[IPv6]:port`, or `:port` for every address "
         "(IPv6 and IPv4). A value that does not parse stops the start"},
        {"MAX_CONNECTIONS", "", "1024", false, false,
         [](const std::string& most, Settings& settings) {
             return applyMaxConnections(most, settings.serving);
         },
         "connections to the endpoint open at once", "",
         "connections to the endpoint open at once, a whole number from 1 up (see [Time-outs "
         "and bounds](#time-outs-and-bounds)); anything else stops the start. Each open "
         "connection takes a file descriptor: at start the soft limit on open files is raised "
         "to the hard one (`LimitNOFILE=65536` in the unit), and a `[WARN]` record says when "
         "this setting plus 64 (the listener, Panorama, files) exceeds it"},
        {"WEB_CONFIG_FILE", "", "", false, false,
         [](const std::string& path, Settings& settings) {
             // The path is kept before it is checked, so that the exact file given at start is
             // known after start.
             settings.webConfigFile = path;
             return applyWebConfigFile(path, settings.serving);
         },
         "web configuration file for TLS and basic authentication", "none, plain HTTP",
         "a web configuration file that puts TLS and basic authentication in front of the "
         "endpoint ([Securing the endpoint](#securing-the-endpoint)); without it the endpoint "
         "is plain HTTP, open to all who reach it"},
        {"MAX_CONCURRENT_SCRAPES", "", "16", false, false,
         [](const std::string& limit, Settings& settings) -> base::Result<void> {
             // Only a parsed value is stored; on failure the row returns the parser's error.
             auto most = parseMaxConcurrentScrapes(limit);
             if (!most) return most.error();
             settings.maxConcurrentScrapes = most.value();
             return {};
         },
         "scrapes served at once; more are answered with 503", "",
         "the most scrapes served at once; one more is answered at once with 503 and a short "
         "text body, and starts no work. A value that is not a positive integer (at most "
         "1000000) stops the start with a fatal record"},
        {"SSL_CERT_FILE", "", "", false, false,
         store<&Settings::client, &https::ClientOptions::caFile>,
         "PEM file of the roots trusted for Panorama's certificate", "the system's CA bundle",
         "a PEM file of the roots trusted for Panorama's certificate, in place of the "
         "distribution's bundle ([Trusting Panorama's "
         "certificate](#trusting-panoramas-certificate))"},
        {"SSL_CERT_DIR", "", "", false, false,
         store<&Settings::client, &https::ClientOptions::caDirectory>,
         "hashed directory of trusted roots", "none",
         "a hashed directory of trusted roots (`c_rehash`)"},
        {"HTTPS_PROXY", "https_proxy", "", false, false,
         store<&Settings::client, &https::ClientOptions::proxy>,
         "proxy for the requests to Panorama", "none",
         "the proxy through which the requests to Panorama are tunnelled; `https_proxy` when "
         "it is unset ([Proxies](#proxies))"},
        {"NO_PROXY", "no_proxy", "", false, false,
         store<&Settings::client, &https::ClientOptions::noProxy>,
         "hosts reached without the proxy", "none",
         "the hosts reached without the proxy; `no_proxy` when it is unset"},
    };
    return table;
}

std::string checkEnv(const std::string& keyName, const std::string& defaultValue) {
    // A variable that is set but empty counts as unset. Only the exact name is read here, never an
    // alias.
    const char* value = std::getenv(keyName.c_str());
    if (value != nullptr && *value != '\0') return value;
    // A required setting with a non-empty default gets that default.
    if (!defaultValue.empty()) return defaultValue;
    // At level disable a missing setting ends nothing: it stays empty and the start goes on.
    if (console::level() == console::Level::Disable) return "";
    // The fatal record names the missing or empty variable.
    console::fatalf("La variable d'environnement '%v' n'est pas correctement définie.", keyName);
}

// A linear search over the table, in its order.
const Setting& settingNamed(std::string_view name) {
    for (const Setting& setting : settingsTable()) {
        if (setting.name == name) return setting;
    }
    // The names asked for are the table's own: another is a programming error.
    std::abort();
}

std::string environmentValue(const Setting& setting) {
    const char* value = std::getenv(std::string(setting.name).c_str());
    // The alias is read only when the main name is unset or empty. For example, HTTPS_PROXY=""
    // with https_proxy=x gives x.
    if ((value == nullptr || *value == '\0') && !setting.alias.empty()) {
        value = std::getenv(std::string(setting.alias).c_str());
    }
    return value == nullptr ? std::string() : std::string(value);
}

std::string readSetting(const Setting& setting) {
    // Required rows go through checkEnv, so their alias is not consulted and a missing value is
    // handled there.
    if (setting.required) {
        return checkEnv(std::string(setting.name), std::string(setting.defaultValue));
    }
    std::string value = environmentValue(setting);
    // An empty value falls back to the row's default; for example, MAX_CONNECTIONS unset gives
    // "1024".
    return value.empty() ? std::string(setting.defaultValue) : value;
}

Settings readSettings() {
    Settings settings;
    const std::span<const Setting> table = settingsTable();
    std::vector<std::string> values;
    values.reserve(table.size());
    // The single-Panorama rows are skipped only once a targets file has been stored, which happens
    // when its row is applied. A skipped row is not read from the environment and not applied.
    const auto unread = [&](const Setting& setting) {
        return setting.singlePanorama && !settings.targetsFile.empty();
    };
    // Every failed apply ends the start through the configuration exit status, whichever pass it
    // comes from.
    const auto apply = [&settings](const Setting& setting, const std::string& value) {
        if (auto applied = setting.apply(value, settings); !applied) {
            console::fatalWithStatus(exitStatus::kConfiguration, applied.error());
        }
    };
    for (const Setting& setting : table) {
        // A value is stored for every row, skipped or not, so that values[i] always matches
        // table[i] in the second pass.
        values.push_back(unread(setting) ? std::string() : readSetting(setting));
        if (setting.appliesAtOnce) apply(setting, values.back());
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The remaining rows are applied in table order, with the at-once rows already in force.
        if (!table[i].appliesAtOnce && !unread(table[i])) apply(table[i], values[i]);
    }
    return settings;
}

std::string describedDefault(const Setting& setting) {
    // The default shown in --help: "required", else the default value, else the whenUnset text.
    if (setting.required) return "required";
    if (!setting.defaultValue.empty()) return std::string(setting.defaultValue);
    return std::string(setting.whenUnset);
}

std::string settingsHelp() {
    // The help texts start two blanks after the longest name, so no row can push its text out
    // of the column.
    std::size_t helpColumn = 0;
    for (const Setting& setting : settingsTable()) {
        // The column is two blanks of indent, plus the name, plus two blanks. The longest name,
        // MAX_CONCURRENT_SCRAPES (22 characters), puts it at 26.
        helpColumn = std::max(helpColumn, 2 + setting.name.size() + 2);
    }
    std::string text;
    for (const Setting& setting : settingsTable()) {
        std::string entry = "  " + std::string(setting.name);
        // Padding the name with blanks to the column lines up every help text.
        entry.resize(helpColumn, ' ');
        entry.append(setting.help);
        const std::string suffix =
            setting.required ? "(required)" : "(default: " + describedDefault(setting) + ")";
        // The suffix stays on the line when the whole line fits in 90 characters. Otherwise it
        // goes to the next line, indented to the help column.
        if (entry.size() + 1 + suffix.size() <= kHelpWidth) {
            entry.append(" ");
        } else {
            entry.append("\n").append(helpColumn, ' ');
        }
        text.append(entry).append(suffix).append("\n");
    }
    return text;
}
