// The .env loader on arbitrary file contents: line splitting, then parsing.
//
// Properties:
// - splitLines gives back the content after a leading UTF-8 byte-order mark: the lines, each
//   followed by an optional carriage return and a line feed (or the end of the content), tile
//   it in order; it fails only when some line is over its length limit;
// - parse never throws;
// - a line NAME='text' (the value between single quotes) parses to exactly `text`, whenever
//   the comment rule leaves the line whole: `text` holds no '#', or holds no quote at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "dotenv/dotenv.hpp"

namespace {

constexpr std::size_t kMaxLineBytes = 65536;  // counting the line feed

void checkSplitting(std::string_view content) {
    const auto lines = dotenv::splitLines(content);
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    if (!lines) {
        FUZZ_CHECK(lines.error().text == "line too long");
        bool overLimit = false;
        for (std::string_view rest = content; !rest.empty() && !overLimit;) {
            const std::size_t feed = rest.find('\n');
            overLimit = feed == std::string_view::npos ? rest.size() + 1 > kMaxLineBytes
                                                       : feed + 1 > kMaxLineBytes;
            rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        }
        FUZZ_CHECK(overLimit);
        return;
    }
    std::string_view rest = content;
    for (const std::string& line : lines.value()) {
        FUZZ_CHECK(!rest.empty());
        FUZZ_CHECK(rest.starts_with(line));
        rest.remove_prefix(line.size());
        // The one carriage return dropped from the end of the line, also of a last line.
        if (rest == "\r" || rest.starts_with("\r\n")) rest.remove_prefix(1);
        if (!rest.empty()) {
            FUZZ_CHECK(rest.front() == '\n');
            rest.remove_prefix(1);
        }
    }
    FUZZ_CHECK(rest.empty());
    (void)dotenv::parse(lines.value());
}

void checkSingleQuoted(std::string_view text) {
    const auto variables = dotenv::parse({"NAME='" + std::string(text) + "'"});
    FUZZ_CHECK(variables.ok());
    FUZZ_CHECK(variables.value().size() == 1);
    FUZZ_CHECK(variables.value()[0].name == "NAME");
    const bool lineStaysWhole = text.find('#') == std::string_view::npos ||
                                text.find_first_of("'\"") == std::string_view::npos;
    if (lineStaysWhole) FUZZ_CHECK(variables.value()[0].value == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    checkSplitting(content);
    checkSingleQuoted(content);
    return 0;
}
