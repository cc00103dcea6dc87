/*
 * Table tests for dotenv::parse. Most cases put one line after "A=x" and check the name and value
 * it yields, covering comments, separators, trimming, quoting, escapes and references. Further
 * tests check that a later line replaces an earlier value in place, that blank and comment lines
 * are skipped, that a line without a separator fails the whole parse, and that bytes the
 * environment will refuse pass through unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dotenv/dotenv.hpp"

namespace {

using namespace std::string_literals;

// One line to parse, with the name and value it should give.
struct LineCase {
    std::string line;
    std::string name;
    std::string value;
};

// Each line is parsed after the line "A=x", so references to A resolve to "x".
TEST(Parse, LineGivesNameAndValue) {
    // A trace of "A=1 # it's": the cut at '#' leaves "A=1 " and " it's", and the second piece
    // holds exactly one apostrophe, so it counts as closing a quote and is kept together with its
    // '#'.
    const std::vector<LineCase> cases = {
        // Comments and quotes.
        {"A=x#y", "A", "x"},
        {"A=x # y", "A", "x"},
        {"A=\"x#y\"", "A", "x#y"},
        {"A='x#y' # note", "A", "x#y"},
        {"A=1 # it's", "A", "1 # it's"},
        {"K=a#b\"c", "K", "a#b\"c"},
        {"K=\"a#b#c\" # d", "K", "a#b#c"},
        {"K=\"unclosed # kept", "K", "\"unclosed # kept"},
        // Separators and names.
        {"export B = two words ", "B", "two words"},
        {"exportK=1", "exportK", "1"},
        {"export\tK=1", "K", "1"},
        {"export=1", "export", "1"},
        {"\t K \r=1", "K", "1"},
        {"\vK=1", "\vK", "1"},
        {"C: a=b", "C", "a=b"},
        {"D=a:b", "D", "a:b"},
        {"K=a=b", "K", "a=b"},
        {"K:", "K", ""},
        {"Odd Name\"=1", "Odd Name\"", "1"},
        // Trimming and quoting.
        {"LOG_LEVEL= info", "LOG_LEVEL", "info"},
        {"L=\t\"q\"", "L", "\t\"q\""},
        {"K=  ' padded '  ", "K", " padded "},
        {"K=", "K", ""},
        {"K=\"", "K", "\""},
        {"K=\"\"", "K", ""},
        {"K='$A \\n'", "K", "$A \\n"},
        {"K=\"x'", "K", "\"x'"},
        // Escapes.
        {"E=\"l1\\nl2\"", "E", "l1\nl2"},
        {"E=\"l1\\rl2\"", "E", "l1\rl2"},
        {"E='l1\\nl2'", "E", "l1\\nl2"},
        {"E=l1\\nl2", "E", "l1\\nl2"},
        {"F=\"a\\tb\"", "F", "atb"},
        {"F=\"say \\\"hi\\\"\"", "F", "say \"hi\""},
        {"F=\"a\\\\b\"", "F", "a\\b"},
        {"F=\"a\\\\nb\"", "F", "a\\nb"},
        {"F=\"end\\\"", "F", "end\\"},
        // References.
        {"G=${A}-$A-\\$A-$a", "G", "x-x-$A-$a"},
        {"H=$HOME", "H", ""},
        {"I=$", "I", "$"},
        {"J=${A", "J", "x"},
        {"J=$A}", "J", "x"},
        {"J=${A}}", "J", "x}"},
        {"J=$AB", "J", ""},
        {"J=$A$A", "J", "xx"},
        {"J=\\${A}", "J", "${A}"},
        {"J=\"\\$A $A\"", "J", "$A x"},
        {"J=${}", "J", "${}"},
        {"J=a$", "J", "a$"},
        {"J=$(A)", "J", "$(A)"},
        {"J=$(echo hi)", "J", "$(echo hi)"},
        {"A=$A$A", "A", "xx"},
    };
    for (const LineCase& c : cases) {
        const auto parsed = dotenv::parse({"A=x", c.line});
        ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().text;
        const dotenv::Variables& variables = parsed.value();
        // A case named A replaces the "A=x" line instead of adding a variable, so it expects one
        // entry rather than two.
        ASSERT_EQ(variables.size(), c.name == "A" ? 1u : 2u) << c.line;
        EXPECT_EQ(variables.back().name, c.name) << c.line;
        EXPECT_EQ(variables.back().value, c.value) << c.line;
    }
}

// A's second value stays at index 0, and C, read after it, already sees 3.
TEST(Parse, LaterLineReplacesValueAndKeepsFirstPosition) {
    const auto parsed = dotenv::parse({"A=1", "B=2", "A=3", "C=$A"});
    ASSERT_TRUE(parsed.ok());
    const dotenv::Variables& variables = parsed.value();
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables[0].name, "A");
    EXPECT_EQ(variables[0].value, "3");
    EXPECT_EQ(variables[1].name, "B");
    EXPECT_EQ(variables[2].value, "3");
}

// Every non-empty line here is only white space, or white space and then '#', including Unicode
// spaces such as U+00A0, U+3000, U+2028 and U+0085.
TEST(Parse, SkipsBlankAndCommentLinesIncludingUnicodeWhiteSpace) {
    const std::vector<std::string> skipped = {
        "",
        "   \t\v\f\r",
        "# comment without separator",
        "  \t# indented comment",
        "\u00a0\u3000\u2028\u0085\u1680\u2000\u200a\u202f\u205f\u2029",
        "\u3000# comment after an ideographic space",
    };
    for (const std::string& line : skipped) {
        const auto parsed = dotenv::parse({line, "K=1"});
        ASSERT_TRUE(parsed.ok()) << line;
        EXPECT_EQ(parsed.value().size(), 1u) << line;
    }
}

// In "K # =1" the comment cut removes the '=' along with the rest. Each bad line sits between two
// good ones, and the whole parse must still fail.
TEST(Parse, LineWithoutSeparatorFailsTheWholeFile) {
    const std::vector<std::string> badLines = {
        "oops",     "K # =1",
        "\u200b",    // zero width space is not white space
        "\xc2",      // a malformed sequence is not white space either
        "\xc0\xa0",  // nor is an overlong encoding of a space
    };
    for (const std::string& bad : badLines) {
        const auto parsed = dotenv::parse({"A=1", bad, "B=2"});
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(parsed.error().text, "Can't separate key from value");
    }
}

// "export =1" gives an empty name, since the prefix and the blank after it are stripped.
TEST(Parse, KeepsBytesTheEnvironmentWillRefuse) {
    // Refusal is the environment's business; the parse reports what the file says.
    const auto parsed = dotenv::parse({"export =1", "N\0M=v"s, "V=a\0b"s});
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed.value().size(), 3u);
    EXPECT_EQ(parsed.value()[0].name, "");
    EXPECT_EQ(parsed.value()[1].name, "N\0M"s);
    EXPECT_EQ(parsed.value()[2].value, "a\0b"s);
}

}  // namespace
