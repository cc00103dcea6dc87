// The exporter's settings, as one table: each row is a setting's name, its default, where it
// may come from, the check that applies it, its line in --help and its wording in the README's
// settings table. Start-up, --help and the test that holds the README to the table all read
// these rows; a new setting is a new row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "collect/optionalMetrics.hpp"
#include "http/server.hpp"
#include "https/client.hpp"

// Where Panorama is and how to log in.
struct PanoramaSettings {
    std::string host;
    std::string user;
    std::string password;
};

// Everything the settings give the rest of the start-up.
struct Settings {
    PanoramaSettings panorama;
    OptionalMetrics optionalMetrics;
    http::ServerOptions serving;
    // The targets file of /probe; when set, the single Panorama's settings are not read.
    std::string targetsFile;
    // The web configuration file, read again at each reload; empty when unset.
    std::string webConfigFile;
    unsigned maxConcurrentScrapes = 0;
    https::ClientOptions client;
};

struct Setting {
    std::string_view name;
    // Read when `name` is unset or empty (the lower-case form of a proxy variable, which
    // other tools honour too); empty for none.
    std::string_view alias;
    // Taken when the setting is unset or empty; empty for none.
    std::string_view defaultValue;
    // A required setting that is unset or empty ends the start with a fatal record naming it
    // (at log level disable it stays empty and the start goes on).
    bool required = false;
    // Applied as soon as it is read rather than after all settings have been read: the log
    // format and level, which every later record obeys, and the targets file, which decides whether
    // the single Panorama's settings are read.
    bool appliesAtOnce = false;
    // Checks the value and stores it, or gives the error that names the setting: the start
    // ends on it with a fatal record.
    base::Result<void> (*apply)(const std::string& value, Settings& settings) = nullptr;
    // What the setting is, in one line, for --help.
    std::string_view help;
    // What an optional setting without a default means when it is unset.
    std::string_view whenUnset;
    // The README's wording of what the setting does.
    std::string_view readme;
    // A setting of the single Panorama served on /metrics: not read at all when a targets file
    // names the Panoramas instead.
    bool singlePanorama = false;
};

// The settings in the order in which they are read: the log format, which every record
// obeys, and the four every deployment sets (log level, host, user name, password), then the
// others; the targets file, which is read
// before the host because it decides whether the single Panorama's settings are read at all,
// writes nothing when it is unset.
std::span<const Setting> settingsTable();

// Reads every setting (from the environment, which .env has been loaded into) and applies
// it. First each setting is read, in the order of the table, and a missing required one is
// reported; only then are the values checked and applied, in the same order, so that a value
// of the wrong form is never reported before a setting that is missing.
Settings readSettings();

// The value of the environment variable keyName, else defaultValue. An empty
// defaultValue makes the variable required: a fatal record names it when it is missing and
// ends the process, except at level disable, where the empty text is returned.
std::string checkEnv(const std::string& keyName, const std::string& defaultValue);

// The row of that name; the name must be one of the table's.
const Setting& settingNamed(std::string_view name);

// What the environment gives a row: the variable, else its alias; empty when both are unset.
std::string environmentValue(const Setting& setting);

// The value of a row as the environment gives it: the variable, else its alias, else the
// default; a missing required setting writes its fatal record here.
std::string readSetting(const Setting& setting);

// The default as --help and the README state it: "required", the default value, or what an
// unset setting means.
std::string describedDefault(const Setting& setting);

// The settings block of --help: one entry per row, the name, then the help text and the
// default in brackets, aligned and wrapped.
std::string settingsHelp();
