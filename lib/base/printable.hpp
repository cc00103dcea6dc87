// Texts made safe and plain to quote in a one-line record or an error text: the answers of
// remote servers with their control bytes escaped, and names in quotes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` between double quotes, as error texts name a metric, a label or a descriptor.
inline std::string inQuotes(std::string_view text) {
    std::string quoted = "\"";
    quoted += text;
    quoted += '"';
    return quoted;
}

// `text` with every control byte (below 0x20, and 0x7F) written as an escape: "\n", "\r" and
// "\t" by name, the others as "\x" and two hex digits; a backslash is doubled so that an
// escape in the result always stands for a control byte. Other bytes, UTF-8 sequences among
// them, are kept as they are.
inline std::string escapeControls(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    escaped += "\\x";
                    escaped += kHexDigits[byte >> 4];
                    escaped += kHexDigits[byte & 0x0F];
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

}  // namespace base
