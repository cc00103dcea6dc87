// The machine-readable record formats: logfmt (key=value pairs) and JSON (one object), each a
// line of its own. A value is written so that its format's parsers give back the same text:
// quotes, backslashes and control characters escaped, and a byte that is not part of valid
// UTF-8 written as U+FFFD, so that a remote server's bytes in a message cannot break a line
// or a parser.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace console {

// How records are written: the console form ("[INFO] 2026/12/18 04:08 message"), logfmt or
// JSON.
enum class Format { Console, Logfmt, Json };

// The format named `name` ("logfmt" or "json", in any ASCII letter case); nothing for any
// other name.
std::optional<Format> findFormat(std::string_view name);

struct Field {
    std::string_view key;
    std::string_view value;
};

// `text` as a logfmt value: as it stands when it holds no blank, '=', '"', control character
// or invalid UTF-8 and is not empty, else between double quotes with '"', '\' and control
// characters escaped as in a JSON string (\n, \r, \t, \u00XX), the escapes that Go's logfmt
// encoder writes and its decoder reads.
std::string logfmtValue(std::string_view text);

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// The fields as one line in `format` (Logfmt or Json), line feed included. Keys are written as
// they are: they are the logger's own names.
std::string structuredLine(Format format, std::span<const Field> fields);

}  // namespace console
