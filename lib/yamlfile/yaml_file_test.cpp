/*
 * Checks that reading a password file refuses at once any path that is not a regular file: a fifo,
 * a device, a directory or a missing path. Each test gets its own directory, made by mkdtemp under
 * the system temporary directory and removed afterwards. refusal() turns the thrown Refusal into
 * its text, so each case compares one whole message.
 */
#include "yamlfile/yaml_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class YamlFileRead : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "yamlfile-XXXXXX");
        // mkdtemp fills in the XXXXXX in place, so the pattern string itself becomes the
        // directory's path; null means no directory was made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The error text of reading `file`, or "" when it was read. A read that waits on the file
    // hangs the test until CTest's time-out.
    static std::string refusal(const std::string& file) {
        try {
            yamlfile::readWhole(file, "password_file");
            return "";
        } catch (const yamlfile::Refusal& refusal) {
            return refusal.text;
        }
    }

    std::string dir_;
};

TEST_F(YamlFileRead, RefusesAtOnceWhatIsNotARegularFile) {
    const std::string fifo = dir_ + "/pw.fifo";
    // Opening a fifo for reading waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {dir_, "it is a directory"},
        {dir_ + "/missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.file), "password_file " + c.file + " cannot be read: " + c.reason);
    }
}

}  // namespace
