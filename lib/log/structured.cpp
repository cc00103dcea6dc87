/*
 * Escapes values for logfmt and JSON lines. Both walk the text one UTF-8 sequence at a time
 * through appendEscaped, which copies multibyte sequences unchanged, writes the U+FFFD escape for
 * a byte that starts no valid sequence, and escapes quotes, backslashes and control bytes.
 * logfmtValue quotes only when needsQuotes finds a reason, while jsonString always quotes.
 * structuredLine joins the fields into one line.
 */
#include "log/structured.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace console {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

void appendUnicodeEscape(std::string& out, unsigned char byte) {
    out += "\\u00";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// Appends `text` with the escapes that logfmt's quoted values and JSON strings share; the two
// differ only in what JSON calls \b and \f, which logfmt (Go's quoting) writes as \u00XX too.
void appendEscaped(std::string& out, std::string_view text, bool json) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = base::utf8SequenceLength(text, at);
        // Length 0 marks a byte that starts no valid sequence. Only that one byte is replaced, so
        // "\xed\xa0\x80" yields three replacements.
        if (length == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        // A multibyte sequence needs no escape and is copied whole.
        if (length > 1) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        const char c = text[at++];
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (json && c == '\b') {
                    out += "\\b";
                } else if (json && c == '\f') {
                    out += "\\f";
                } else if (byte < 0x20 || byte == 0x7F) {
                    appendUnicodeEscape(out, byte);
                } else {
                    out += c;
                }
        }
    }
}

bool needsQuotes(std::string_view text) {
    if (text.empty()) return true;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = base::utf8SequenceLength(text, at);
        if (length == 0) return true;
        const auto byte = static_cast<unsigned char>(text[at]);
        // A single byte that is a blank or lower, '=', '"' or DEL forces quotes. A valid multibyte
        // sequence never does.
        if (length == 1 && (byte <= ' ' || byte == '=' || byte == '"' || byte == 0x7F)) {
            return true;
        }
        at += length;
    }
    return false;
}

}  // namespace

std::optional<Format> findFormat(std::string_view name) {
    if (base::equalsIgnoringAsciiCase(name, "logfmt")) return Format::Logfmt;
    if (base::equalsIgnoringAsciiCase(name, "json")) return Format::Json;
    return std::nullopt;
}

std::string logfmtValue(std::string_view text) {
    if (!needsQuotes(text)) return std::string(text);
    std::string quoted = "\"";
    appendEscaped(quoted, text, false);
    quoted += '"';
    return quoted;
}

std::string jsonString(std::string_view text) {
    std::string quoted = "\"";
    appendEscaped(quoted, text, true);
    quoted += '"';
    return quoted;
}

std::string structuredLine(Format format, std::span<const Field> fields) {
    std::string line;
    if (format == Format::Json) {
        line += '{';
        for (const Field& field : fields) {
            // Before the first field only the opening brace is in the line, so no comma leads.
            if (line.size() > 1) line += ',';
            line.append(jsonString(field.key)).append(":").append(jsonString(field.value));
        }
        line += "}\n";
        return line;
    }
    for (const Field& field : fields) {
        if (!line.empty()) line += ' ';
        line.append(field.key).append("=").append(logfmtValue(field.value));
    }
    line += '\n';
    return line;
}

}  // namespace console
