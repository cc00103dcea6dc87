#include "targets/targets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "yamlfile/yaml_file.hpp"

namespace {

namespace fs = std::filesystem;

// A directory with a password file, an empty one, a password file without its line feed and a
// CA file, removed at the end of the test.
class TargetsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps this directory apart from those of other test processes running at
        // the same time.
        dir_ = fs::temp_directory_path() / ("targets_test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Each password file serves one case: a trailing line feed, none, two line feeds, no byte
        // at all, and a lone line feed that leaves nothing once it is dropped.
        write("emea.password", "s3cret\n");
        write("bare.password", "bare-secret");
        write("two-lines.password", "first\n\n");
        write("empty.password", "");
        write("newline.password", "\n");
        write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& file, const std::string& content) {
        // Binary mode writes the bytes unchanged, so line feeds and empty content are exactly what
        // the cases expect.
        std::ofstream(dir_ / file, std::ios::binary) << content;
    }

    base::Result<std::vector<targets::Target>> parse(const std::string& text) {
        // The host check fails only for the case that has a path. The group check names the
        // unknown group, and the refusal tests expect that name after "optional_metrics: ".
        const targets::Checks checks{
            [](std::string_view host) -> base::Result<void> {
                if (host.find('/') != std::string_view::npos) return base::Error{"has a path"};
                return {};
            },
            [](const std::vector<std::string>& groups) -> base::Result<void> {
                for (const auto& group : groups) {
                    if (group != "content_versions") return base::Error{"unknown " + group};
                }
                return {};
            }};
        // EMPTY_PASSWORD is set but empty, so it is refused just as an unset name is. Any name
        // outside the map comes back as nothing.
        const std::map<std::string, std::string> environment{{"EMEA_PASSWORD", "from-env"},
                                                             {"EMPTY_PASSWORD", ""}};
        // Relative file names resolve in dir_. The name t.yml appears only in error texts, as part
        // of their prefix "targets file t.yml: ".
        return targets::parse(text, "t.yml", dir_.string(), checks,
                              [&](const std::string& name) -> std::optional<std::string> {
                                  auto found = environment.find(name);
                                  if (found == environment.end()) return std::nullopt;
                                  return found->second;
                              });
    }

    fs::path dir_;
};

// One target with the given lines after its name.
std::string oneTarget(const std::string& lines) {
    // Four spaces of indentation put the given lines into the mapping of the list's first entry.
    return "targets:\n  - name: emea\n" + lines;
}

const std::string kHost = "    host: panorama-emea.example.com\n";
const std::string kUser = "    username: prometheus\n";
const std::string kFile = "    password_file: emea.password\n";

TEST_F(TargetsFile, FullFormIsReadWithEveryField) {
    // Two targets: the first uses every key. The second has a quoted IPv6 host with a port, a name
    // holding '_' and '.', and a password from the environment.
    auto parsed = parse(oneTarget(kHost + kUser + kFile + "    ca_file: ca.pem\n" +
                                  "    optional_metrics: [content_versions]\n") +
                        "  - name: lab_2.x\n    host: '[::1]:8443'\n    username: u\n"
                        "    password_env: EMEA_PASSWORD\n");
    ASSERT_TRUE(parsed) << parsed.error().text;
    const auto& list = parsed.value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "emea");
    EXPECT_EQ(list[0].host, "panorama-emea.example.com");
    EXPECT_EQ(list[0].username, "prometheus");
    EXPECT_EQ(list[0].password, "s3cret");
    // A relative ca_file comes back joined to the directory of the targets file.
    EXPECT_EQ(list[0].caFile, (dir_ / "ca.pem").string());
    ASSERT_TRUE(list[0].optionalMetrics);
    EXPECT_EQ(*list[0].optionalMetrics, std::vector<std::string>{"content_versions"});
    EXPECT_EQ(list[1].name, "lab_2.x");
    EXPECT_EQ(list[1].host, "[::1]:8443");
    EXPECT_EQ(list[1].password, "from-env");
    EXPECT_EQ(list[1].caFile, "");
    // Without the key, optionalMetrics stays absent rather than becoming an empty list.
    EXPECT_FALSE(list[1].optionalMetrics);
}

TEST_F(TargetsFile, PasswordFileLosesOneTrailingLineFeedOnly) {
    // Only one line feed is dropped: two-lines.password keeps its second one, and a file that ends
    // without one keeps every byte.
    const struct {
        std::string file;
        std::string password;
    } cases[] = {{"emea.password", "s3cret"},
                 {"bare.password", "bare-secret"},
                 {"two-lines.password", "first\n"}};
    for (const auto& c : cases) {
        auto parsed = parse(oneTarget(kHost + kUser + "    password_file: " + c.file + "\n"));
        ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().text;
        EXPECT_EQ(parsed.value()[0].password, c.password) << c.file;
    }
    // An absolute path is taken as it is.
    auto absolute = parse(oneTarget(
        kHost + kUser + "    password_file: " + (dir_ / "bare.password").string() + "\n"));
    ASSERT_TRUE(absolute) << absolute.error().text;
    EXPECT_EQ(absolute.value()[0].password, "bare-secret");
}

TEST_F(TargetsFile, EmptyOptionalMetricsListIsNoGroup) {
    auto parsed = parse(oneTarget(kHost + kUser + kFile + "    optional_metrics: []\n"));
    ASSERT_TRUE(parsed) << parsed.error().text;
    // An empty list is present but empty, unlike the absent key in the first test.
    ASSERT_TRUE(parsed.value()[0].optionalMetrics);
    EXPECT_TRUE(parsed.value()[0].optionalMetrics->empty());
}

TEST_F(TargetsFile, RefusalsNameTheFileTheTargetAndTheProblem) {
    // Every error starts with the file's label, so the cases hold only the rest of the text.
    const std::string prefix = "targets file t.yml: ";
    const std::string missingFile = (dir_ / "missing.password").string();
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "the file must be a mapping with the key targets"},
        {"targets: []\n", "targets lists no target"},
        {"targets:\n", "targets lists no target"},
        {"targets: emea\n", "targets must be a list (line 1)"},
        {"targets:\n  - emea\n", "target 1: must be a mapping (line 2)"},
        {oneTarget(kHost + kUser + kFile) + "scrape: x\n", "unknown key scrape (line 6)"},
        {oneTarget(kHost + kUser + kFile + "    passwd: x\n"),
         "target emea: unknown key passwd (line 6)"},
        {"targets:\n  - host: h\n", "target 1: name is missing"},
        {"targets:\n  - name: 'em ea'\n",
         "target 1: name must be letters, digits, '-', '_' and "
         "'.' (line 2)"},
        {"targets:\n  - name: emea/x\n",
         "target 1: name must be letters, digits, '-', '_' and "
         "'.' (line 2)"},
        {"targets:\n  - name: ''\n",
         "target 1: name must be letters, digits, '-', '_' and "
         "'.' (line 2)"},
        {oneTarget(kHost + kUser + kFile) + "  - name: emea\n" + kHost + kUser + kFile,
         "target emea: the name is given twice"},
        {oneTarget(kUser + kFile), "target emea: host is missing"},
        {oneTarget("    host: ''\n" + kUser + kFile), "target emea: host is empty (line 3)"},
        {oneTarget("    host: https://p/api\n" + kUser + kFile), "target emea: host: has a path"},
        {oneTarget(kHost + kFile), "target emea: username is missing"},
        {oneTarget(kHost + "    username: [a, b]\n" + kFile),
         "target emea: username must be a single value (line 4)"},
        {oneTarget(kHost + kUser), "target emea: password_file or password_env is missing"},
        {oneTarget(kHost + kUser + kFile + "    password_env: EMEA_PASSWORD\n"),
         "target emea: give password_file or password_env, not both"},
        {oneTarget(kHost + kUser + "    password_file: missing.password\n"),
         "target emea: password_file " + missingFile +
             " cannot be read: No such file or "
             "directory"},
        {oneTarget(kHost + kUser + "    password_file: empty.password\n"),
         "target emea: password_file " + (dir_ / "empty.password").string() + " is empty"},
        {oneTarget(kHost + kUser + "    password_file: newline.password\n"),
         "target emea: password_file " + (dir_ / "newline.password").string() + " is empty"},
        {oneTarget(kHost + kUser + "    password_file: .\n"),
         "target emea: password_file " + dir_.string() + "/. cannot be read: it is a directory"},
        {oneTarget(kHost + kUser + "    password_env: NOT_SET\n"),
         "target emea: password_env names NOT_SET, which is unset or empty"},
        {oneTarget(kHost + kUser + "    password_env: EMPTY_PASSWORD\n"),
         "target emea: password_env names EMPTY_PASSWORD, which is unset or empty"},
        {oneTarget(kHost + kUser + kFile + "    ca_file: missing.pem\n"),
         "target emea: ca_file " + (dir_ / "missing.pem").string() +
             " cannot be read: No such file or directory"},
        {oneTarget(kHost + kUser + kFile + "    optional_metrics: content_versions\n"),
         "target emea: optional_metrics must be a list of group names (line 6)"},
        {oneTarget(kHost + kUser + kFile + "    optional_metrics: [colour]\n"),
         "target emea: optional_metrics: unknown colour"},
        {"targets: [\n", "not valid YAML: line 2, column 1: end of sequence flow not found"},
    };
    // ASSERT_FALSE stops at the first case that parses and prints its text.
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().text, prefix + c.error) << c.text;
    }
}

TEST_F(TargetsFile, NoErrorShowsAPassword) {
    // Every refusal that comes after the password was read.
    for (const std::string& text :
         {oneTarget(kHost + kUser + kFile + "    ca_file: missing.pem\n"),
          oneTarget(kHost + kUser + kFile + "    optional_metrics: [colour]\n"),
          oneTarget(kHost + kUser + kFile) + "  - name: emea\n" + kHost + kUser + kFile}) {
        auto parsed = parse(text);
        ASSERT_FALSE(parsed);
        // s3cret is the content of emea.password, which kFile names. Its absence shows that the
        // password text was not put into any of these errors.
        EXPECT_EQ(parsed.error().text.find("s3cret"), std::string::npos) << parsed.error().text;
    }
}

// A file is refused above the size bound before it is read; at the bound it is read and
// checked as any other (here: a comment and no target).
TEST_F(TargetsFile, LoadRefusesAFileOverTheSizeBound) {
    // Checks that accept anything, so only the file's size and content decide the result.
    const targets::Checks accepting{[](std::string_view) -> base::Result<void> { return {}; },
                                    [](const auto&) -> base::Result<void> { return {}; }};
    const std::string path = (dir_ / "targets.yml").string();
    const std::string start = "targets:\n#";
    // start plus the dashes is exactly kFileSizeLimit bytes. The '#' makes the dashes a comment,
    // so targets is left with no value.
    write("targets.yml", start + std::string(yamlfile::kFileSizeLimit - start.size(), '-'));
    auto atTheBound = targets::load(path, accepting);
    ASSERT_FALSE(atTheBound);
    EXPECT_EQ(atTheBound.error().text, "targets file " + path + ": targets lists no target");

    // resize_file pads with a zero byte to one byte over the bound. The expected error shows the
    // size is refused, not the content.
    fs::resize_file(path, yamlfile::kFileSizeLimit + 1);
    auto over = targets::load(path, accepting);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text,
              "targets file " + path + ": cannot be read: it is larger than 16 MiB");
}

// A plain TEST: the path lies outside any fixture directory, so no files are needed.
TEST(TargetsFileLoad, UnreadableFileIsNamed) {
    const targets::Checks accepting{[](std::string_view) -> base::Result<void> { return {}; },
                                    [](const auto&) -> base::Result<void> { return {}; }};
    auto loaded = targets::load("/nonexistent/targets.yml", accepting);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text,
              "targets file /nonexistent/targets.yml: cannot be read: No such file or directory");
}

}  // namespace
