// .env files: name-value lines loaded into the process environment, where variables that are
// already set win over the file.
//
// load() does it all; its steps are public so that each can be used and tested alone:
// readLines() -> parse() -> apply(). A failure in reading or parsing applies nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dotenv {

struct Variable {
    std::string name;
    std::string value;
};

// Variables in the order in which their names first appear; a name appears once, with the
// value of its last line.
using Variables = std::vector<Variable>;

// Lines of a file, after a leading UTF-8 byte-order mark: each ends at a line feed, which is
// dropped together with one carriage return before it; a last line without a line feed counts. A
// line may hold at most 65,536 bytes counting its line feed, and a last line without a line feed at
// most 65,535. Errors: "open <file>: <cause>", "read <file>: <cause>", "read <file>: line too
// long".
base::Result<std::vector<std::string>> readLines(const std::string& fileName);

// The line splitting of readLines on text already in memory; the error is "line too long".
base::Result<std::vector<std::string>> splitLines(std::string_view content);

// The variables that the lines define. Blank lines and comment lines are skipped; any other
// line that has neither '=' nor ':' fails the whole parse with "Can't separate key from value".
base::Result<Variables> parse(const std::vector<std::string>& lines);

// Sets each variable whose name the process environment does not hold yet, even with an empty
// value. A name that is empty or holds '=' or a NUL byte, or a value that holds a NUL byte, is
// skipped without a word, since the environment cannot take it.
void apply(const Variables& variables);

// Reads, parses and applies `fileName`, all or nothing.
base::Result<void> load(const std::string& fileName);

}  // namespace dotenv
