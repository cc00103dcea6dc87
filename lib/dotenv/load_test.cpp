/*
 * Tests for dotenv::load and dotenv::apply against the real process environment. Each test writes
 * its own .env into a fresh temporary directory, and the Load fixture puts back every variable
 * listed in `touched` afterwards. The cases cover a variable already in the environment winning
 * over the file, references resolving to the file's own lines, nothing being applied when any line
 * fails, entries the environment cannot take being skipped, and the wording of open and read
 * errors.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dotenv/dotenv.hpp"

namespace {

using namespace std::string_literals;

std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A fresh directory for the test's files, and the process environment as it was before the test
// for every variable named in `touched`.
class Load : public testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in `pattern` in place; a fixture constructor cannot use ASSERT,
    // so a failure aborts instead.
    Load() {
        std::string pattern = testing::TempDir() + "dotenv_test_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        directory_ = pattern;
        // Saved before any test body runs, so the destructor can restore each name to set or unset
        // as it was.
        for (const char* name : touched) saved_[name] = environmentValue(name);
    }
    ~Load() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // The file goes first because rmdir removes only an empty directory.
        std::remove(path().c_str());
        rmdir(directory_.c_str());
    }

    std::string path() const { return directory_ + "/.env"; }
    void writeFile(const std::string& content) const {
        std::ofstream(path(), std::ios::binary) << content;
    }

    // Any PDE_DOTENV_ name that a test sets needs to be listed here, or its value would outlive
    // the test.
    static constexpr const char* touched[] = {
        "PDE_DOTENV_A", "PDE_DOTENV_B", "PDE_DOTENV_C", "PDE_DOTENV_D",
        "PDE_DOTENV_E", "PDE_DOTENV_F", "PDE_DOTENV_G",
    };
    std::string directory_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// The comment line is skipped, "export " is stripped from the name, and the double-quoted
// reference takes the value set by the line above.
TEST_F(Load, SetsVariablesTheEnvironmentLacks) {
    unsetenv("PDE_DOTENV_A");
    unsetenv("PDE_DOTENV_B");
    writeFile("# settings\nPDE_DOTENV_A=one\nexport PDE_DOTENV_B=\"$PDE_DOTENV_A two\"\n");
    const auto loaded = dotenv::load(path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    EXPECT_EQ(environmentValue("PDE_DOTENV_A"), "one");
    EXPECT_EQ(environmentValue("PDE_DOTENV_B"), "one two");
}

// A variable set to the empty string still counts as present, so the file does not replace it.
TEST_F(Load, EnvironmentWinsOverTheFileEvenWithAnEmptyValue) {
    setenv("PDE_DOTENV_A", "", 1);
    setenv("PDE_DOTENV_B", "from environment", 1);
    unsetenv("PDE_DOTENV_C");
    writeFile("PDE_DOTENV_A=file\nPDE_DOTENV_B=file\nPDE_DOTENV_C=$PDE_DOTENV_B\n");
    ASSERT_TRUE(dotenv::load(path()).ok());
    EXPECT_EQ(environmentValue("PDE_DOTENV_A"), "");
    EXPECT_EQ(environmentValue("PDE_DOTENV_B"), "from environment");
    // References see the file's own earlier lines, not the environment.
    EXPECT_EQ(environmentValue("PDE_DOTENV_C"), "file");
}

// The valid first line is not applied either, because parsing fails before anything is set.
TEST_F(Load, BadLineAnywhereAppliesNothing) {
    unsetenv("PDE_DOTENV_A");
    unsetenv("PDE_DOTENV_B");
    writeFile("PDE_DOTENV_A=1\nno separator here\nPDE_DOTENV_B=2\n");
    const auto loaded = dotenv::load(path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text, "Can't separate key from value");
    EXPECT_EQ(environmentValue("PDE_DOTENV_A"), std::nullopt);
    EXPECT_EQ(environmentValue("PDE_DOTENV_B"), std::nullopt);
}

TEST_F(Load, TooLongLineAppliesNothing) {
    unsetenv("PDE_DOTENV_A");
    // The second line is 13 + 65,536 bytes plus its line feed, over the limit; readLines puts
    // "read <path>: " in front of the splitter's message.
    writeFile("PDE_DOTENV_A=1\nPDE_DOTENV_B=" + std::string(65536, 'v') + "\n");
    const auto loaded = dotenv::load(path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text, "read " + path() + ": line too long");
    EXPECT_EQ(environmentValue("PDE_DOTENV_A"), std::nullopt);
}

TEST_F(Load, LongestLinesAreRead) {
    unsetenv("PDE_DOTENV_A");
    unsetenv("PDE_DOTENV_B");
    // Worked length: the 13-byte "PDE_DOTENV_A=" plus 65,522 'a' is 65,535, and the line feed
    // brings it to 65,536; line b is 65,535 with no feed and so is also counted as 65,536.
    const std::string a = "PDE_DOTENV_A=" + std::string(65536 - 14, 'a');  // 65,536 with LF
    const std::string b = "PDE_DOTENV_B=" + std::string(65535 - 13, 'b');  // 65,535, no LF
    writeFile(a + "\n" + b);
    const auto loaded = dotenv::load(path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    EXPECT_EQ(environmentValue("PDE_DOTENV_A")->size(), 65536u - 14);
    EXPECT_EQ(environmentValue("PDE_DOTENV_B")->size(), 65535u - 13);
}

TEST_F(Load, CrlfFileWithUnicodeBlankLine) {
    unsetenv("PDE_DOTENV_A");
    unsetenv("PDE_DOTENV_B");
    // The middle line holds only U+3000 and U+00A0 before its CRLF, so it is skipped as blank
    // instead of failing for lack of a separator.
    writeFile("PDE_DOTENV_A=1\r\n\u3000\u00a0\r\nPDE_DOTENV_B=\"two\"\r\n");
    const auto loaded = dotenv::load(path());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text;
    EXPECT_EQ(environmentValue("PDE_DOTENV_A"), "1");
    EXPECT_EQ(environmentValue("PDE_DOTENV_B"), "two");
}

TEST_F(Load, SkipsWhatTheEnvironmentCannotTake) {
    for (const char* name : touched) unsetenv(name);
    // The s literal keeps the embedded NULs. The first line's value and the second line's name
    // contain NUL, and the third has an empty name; the test expects load to still succeed, to
    // leave those variables out and to set C.
    writeFile("PDE_DOTENV_A=a\0b\nPDE_DOTENV\0B=1\nexport =1\nPDE_DOTENV_C=ok\n"s);
    ASSERT_TRUE(dotenv::load(path()).ok());
    EXPECT_EQ(environmentValue("PDE_DOTENV_A"), std::nullopt);
    EXPECT_EQ(environmentValue("PDE_DOTENV"), std::nullopt);
    EXPECT_EQ(environmentValue("PDE_DOTENV_C"), "ok");
}

TEST_F(Load, ApplyChecksTheNamesOfTheEnvironmentBeforeSettingAny) {
    unsetenv("PDE_DOTENV_D");
    setenv("PDE_DOTENV_E", "kept", 1);
    // PDE_DOTENV_E already exists, so it keeps its value; for the name holding '=', the test
    // expects no variable PDE_DOTENV_F to appear.
    dotenv::apply({{"PDE_DOTENV_D", "d"}, {"PDE_DOTENV_E", "e"}, {"PDE_DOTENV_F=G", "x"}});
    EXPECT_EQ(environmentValue("PDE_DOTENV_D"), "d");
    EXPECT_EQ(environmentValue("PDE_DOTENV_E"), "kept");
    EXPECT_EQ(environmentValue("PDE_DOTENV_F"), std::nullopt);
}

// Makes `directory` the working directory for the life of the object.
class ScopedWorkingDirectory {
  public:
    // getcwd with a null buffer and size 0 returns a malloc'd string, copied here and then freed;
    // any failure aborts because a test cannot continue from the wrong directory.
    explicit ScopedWorkingDirectory(const std::string& directory) {
        char* previous = getcwd(nullptr, 0);
        if (previous == nullptr || chdir(directory.c_str()) != 0) std::abort();
        previous_ = previous;
        std::free(previous);
    }
    ~ScopedWorkingDirectory() {
        if (chdir(previous_.c_str()) != 0) std::abort();
    }

  private:
    std::string previous_;
};

// A relative name keeps the temporary directory out of the message, so the expected text can be
// spelled out in full.
TEST_F(Load, MissingFileErrorNamesTheFileAndTheCauseInLowerCase) {
    const ScopedWorkingDirectory inside(directory_);
    const auto loaded = dotenv::load(".env");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text, "open .env: no such file or directory");
}

// A directory opens read-only without error, but read on it fails, which reaches the read branch
// of readLines; it is removed before the assertions so a failing ASSERT still leaves the fixture's
// directory empty.
TEST_F(Load, ReadFailureIsReported) {
    mkdir(path().c_str(), 0700);
    const auto loaded = dotenv::load(path());
    rmdir(path().c_str());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text, "read " + path() + ": is a directory");
}

}  // namespace
