// The settings table against the README's settings table, the manual page and --help, and how
// a row's value is read from the environment.
#include "service/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the README's settings table, its cells as written.
struct ReadmeRow {
    std::string name;
    std::string defaultCell;
    std::string meaning;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of rows, and the operator<< below
    // lets a failing comparison print each row as one line.
    bool operator==(const ReadmeRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadmeRow& row) {
    return out << row.name << " | " << row.defaultCell << " | " << row.meaning;
}

// The rows of the table under the README's "| Variable | Default | Meaning |" head.
std::vector<ReadmeRow> readmeSettings() {
    std::ifstream file(PDE_README);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a file that does not open gives no rows, and the comparison with the table then fails as
    // well.
    EXPECT_TRUE(file) << PDE_README;
    std::vector<ReadmeRow> rows;
    bool inTable = false;
    for (std::string line; std::getline(file, line);) {
        // The rows are read only after this exact head line, so a table with other column heads is
        // never taken for the settings table.
        if (line == "| Variable | Default | Meaning |") {
            inTable = true;
            std::getline(file, line);  // the |---| line
            continue;
        }
        if (!inTable) continue;
        // The first line that does not start with a backquoted name ends the table, such as the
        // blank line after it.
        if (!line.starts_with("| `")) break;
        const auto nameEnd = line.find("` | ");
        // nameEnd + 4 skips the four characters of "` | ", and only the first " | " after them
        // ends the default cell, so the meaning cell may itself contain " | ".
        const auto defaultEnd = line.find(" | ", nameEnd + 4);
        if (nameEnd == std::string::npos || defaultEnd == std::string::npos ||
            !line.ends_with(" |")) {
            ADD_FAILURE() << "not a settings row: " << line;
            break;
        }
        // For "| `LOG_LEVEL` | `info` | The level. |" this gives the name "LOG_LEVEL", the default
        // cell "`info`" with its backquotes, and the meaning "The level." without the closing "
        // |".
        rows.push_back({line.substr(3, nameEnd - 3),
                        line.substr(nameEnd + 4, defaultEnd - nameEnd - 4),
                        line.substr(defaultEnd + 3, line.size() - 2 - defaultEnd - 3)});
    }
    return rows;
}

TEST(Settings, TheReadmeTableIsTheSettingsTable) {
    std::vector<ReadmeRow> want;
    for (const Setting& setting : settingsTable()) {
        std::string defaultCell = describedDefault(setting);
        // The README puts a real default value in backquotes, but writes "required" and the unset
        // wording as plain text.
        if (!setting.defaultValue.empty()) defaultCell = "`" + defaultCell + "`";
        want.push_back({std::string(setting.name), defaultCell, std::string(setting.readme)});
    }
    // Order counts too: the README must list the rows in the table's order, each with the table's
    // wording.
    EXPECT_EQ(readmeSettings(), want);
}

// The variables that the manual page's ENVIRONMENT section describes: the upper-case names of
// its ".B" and ".BR" tag lines (".BR SSL_CERT_FILE \", \" SSL_CERT_DIR" names two).
std::set<std::string> manPageSettings() {
    std::ifstream file(PDE_MAN_PAGE);
    EXPECT_TRUE(file) << PDE_MAN_PAGE;
    std::set<std::string> names;
    bool inSection = false;
    // Matches names of three or more characters, made of upper-case letters and underscores, that
    // start and end with a letter; lower-case aliases such as https_proxy can never match.
    const std::regex name(R"(\b[A-Z][A-Z_]+[A-Z]\b)");
    // previous is kept so that only the line right after a .TP, the tag of an entry, is searched.
    for (std::string line, previous; std::getline(file, line); previous = line) {
        // Each section head resets the state, so only lines between .SH ENVIRONMENT and the next
        // .SH count.
        if (line.starts_with(".SH ")) inSection = line == ".SH ENVIRONMENT";
        if (!inSection || previous != ".TP" || !line.starts_with(".B")) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), name), end; it != end; ++it) {
            names.insert(it->str());
        }
    }
    return names;
}

TEST(Settings, TheManPageDescribesEverySetting) {
    std::set<std::string> want;
    for (const Setting& setting : settingsTable()) want.emplace(setting.name);
    // Set equality fails both ways, on a setting the page lacks and on a page entry that is no
    // setting; the order is not compared.
    EXPECT_EQ(manPageSettings(), want);
}

TEST(Settings, HelpListsEveryRowWithItsDefault) {
    const std::string help = settingsHelp();
    std::istringstream lines(help);
    std::vector<std::string> entries;  // each entry with its continuation line
    for (std::string line; std::getline(lines, line);) {
        // Every line, a continuation line included, must fit in 90 columns.
        EXPECT_LE(line.size(), 90u) << line;
        // A line starting with three spaces continues the entry before it; an entry itself starts
        // with two spaces and the name, as checked below.
        if (line.starts_with("   ")) {
            // Stops the test before back() would be called on an empty vector when the help opens
            // with a continuation line.
            ASSERT_FALSE(entries.empty());
            entries.back() += "\n" + line;
        } else {
            entries.push_back(line);
        }
    }
    const auto table = settingsTable();
    // One entry per row must hold before the loop indexes entries by the table's index.
    ASSERT_EQ(entries.size(), table.size()) << help;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Setting& setting = table[i];
        const std::string& entry = entries[i];
        EXPECT_TRUE(entry.starts_with("  " + std::string(setting.name) + " ")) << entry;
        // Continuation lines are joined with a newline and their indent, so this holds only when
        // the help text stays whole on one line.
        EXPECT_NE(entry.find(setting.help), std::string::npos) << entry;
        const std::string suffix =
            setting.required ? "(required)" : "(default: " + describedDefault(setting) + ")";
        EXPECT_TRUE(entry.ends_with(suffix)) << entry;
    }
}

TEST(Settings, RowsAreComplete) {
    std::map<std::string_view, int> seen;
    for (const Setting& setting : settingsTable()) {
        SCOPED_TRACE(setting.name);
        // The first time a name is seen, ++ on the map's new zero entry gives 1; a duplicate gives
        // 2.
        EXPECT_EQ(++seen[setting.name], 1) << "named twice";
        EXPECT_NE(setting.apply, nullptr);
        EXPECT_FALSE(setting.help.empty());
        EXPECT_FALSE(setting.readme.empty());
        // Every row needs something for the Default column: "required", a value, or the unset
        // wording.
        EXPECT_FALSE(describedDefault(setting).empty());
        // A default would never let a required setting be missing.
        EXPECT_FALSE(setting.required && !setting.defaultValue.empty());
    }
    // The log format and level come first: every record about the other settings obeys them.
    ASSERT_GE(settingsTable().size(), 2u);
    EXPECT_EQ(settingsTable()[0].name, "LOG_FORMAT");
    EXPECT_EQ(settingsTable()[1].name, "LOG_LEVEL");
}

// Sets the given variables (nullopt: unset) for the life of the object, then restores them.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(std::map<std::string, std::optional<std::string>> values) {
        for (const auto& [name, value] : values) {
            // The old value is copied into the map at once, before the setenv below can change the
            // variable it points into.
            if (const char* old = getenv(name.c_str()))
                saved_[name] = old;
            else
                saved_[name] = std::nullopt;
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // Each variable is put back as it was before the constructor ran, an unset one left unset
    // again.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The test's own lookup: a name missing from the table throws out_of_range carrying the name, so
// the failure shows which one.
const Setting& row(std::string_view name) {
    for (const Setting& setting : settingsTable()) {
        if (setting.name == name) return setting;
    }
    throw std::out_of_range(std::string(name));
}

TEST(Settings, ReadsTheVariableElseItsAliasElseTheDefault) {
    const struct {
        std::optional<std::string> upper;
        std::optional<std::string> lower;
        std::string want;
    } cases[] = {
        {"http://upper:3128", "http://lower:3128", "http://upper:3128"},
        {"", "http://lower:3128", "http://lower:3128"},  // empty counts as unset
        {std::nullopt, "http://lower:3128", "http://lower:3128"},
        {std::nullopt, std::nullopt, ""},
    };
    // Each case gets its own ScopedEnvironment, so both variables are restored before the next
    // case sets them.
    for (const auto& c : cases) {
        const ScopedEnvironment env({{"HTTPS_PROXY", c.upper}, {"https_proxy", c.lower}});
        // HTTPS_PROXY has no default, so with both the variable and its alias unset the value read
        // is empty.
        EXPECT_EQ(readSetting(row("HTTPS_PROXY")), c.want);
    }

    // An empty LISTEN_ADDRESS falls back to its default ":9393", while a set SSL_CERT_FILE is read
    // as given.
    const ScopedEnvironment env({{"LISTEN_ADDRESS", ""}, {"SSL_CERT_FILE", "/certs/ca.pem"}});
    EXPECT_EQ(readSetting(row("LISTEN_ADDRESS")), ":9393");
    EXPECT_EQ(readSetting(row("SSL_CERT_FILE")), "/certs/ca.pem");
}

TEST(Settings, ClientSettingsReachTheClientOptions) {
    const ScopedEnvironment env({{"SSL_CERT_FILE", "/certs/ca.pem"},
                                 {"SSL_CERT_DIR", "/certs"},
                                 {"HTTPS_PROXY", std::nullopt},
                                 {"https_proxy", "http://proxy:3128"},
                                 {"NO_PROXY", "pano.example"}});
    Settings settings;
    // HTTPS_PROXY is unset here, so its row reaches client.proxy through the lower-case alias
    // https_proxy.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "NO_PROXY"}) {
        row(name).apply(readSetting(row(name)), settings);
    }
    EXPECT_EQ(settings.client.caFile, "/certs/ca.pem");
    EXPECT_EQ(settings.client.caDirectory, "/certs");
    EXPECT_EQ(settings.client.proxy, "http://proxy:3128");
    EXPECT_EQ(settings.client.noProxy, "pano.example");
}

}  // namespace
