// Parsing the lines of a .env file into variables.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "dotenv/dotenv.hpp"

namespace dotenv {

namespace {

// Variables in first-seen order, with lookup by name for the references of later lines.
class VariableMap {
  public:
    void set(std::string name, std::string value) {
        const auto [at, inserted] = index_.try_emplace(name, variables_.size());
        if (inserted) {
            variables_.push_back({std::move(name), std::move(value)});
        } else {
            variables_[at->second].value = std::move(value);
        }
    }
    std::string_view valueOf(std::string_view name) const {
        const auto at = index_.find(std::string(name));
        return at == index_.end() ? std::string_view() : variables_[at->second].value;
    }
    Variables take() && { return std::move(variables_); }

  private:
    Variables variables_;
    std::unordered_map<std::string, std::size_t> index_;
};

// A line that is only white space, or whose first other character is '#', defines nothing.
bool isBlankOrComment(std::string_view line) {
    while (const std::size_t length = base::leadingUnicodeSpace(line)) line.remove_prefix(length);
    return line.empty() || line.front() == '#';
}

// Drops the comments: the line is cut at every '#', and a piece after the first is kept only
// while a quote opened before it is still open or when it closes that quote. A piece holding
// exactly one '"' or exactly one '\'' opens or closes a quote.
std::string withoutComments(std::string_view line) {
    std::string kept;
    bool quoteOpen = false;
    bool first = true;
    for (;;) {
        const std::size_t hash = line.find('#');
        const std::string_view piece = line.substr(0, hash);
        const bool flips = std::count(piece.begin(), piece.end(), '"') == 1 ||
                           std::count(piece.begin(), piece.end(), '\'') == 1;
        if (flips) quoteOpen = !quoteOpen;
        if (first || flips || quoteOpen) {
            if (!first) kept += '#';
            kept += piece;
        }
        first = false;
        if (hash == std::string_view::npos) return kept;
        line.remove_prefix(hash + 1);
    }
}

bool isNameSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimLeadingNameSpace(std::string_view text) {
    while (!text.empty() && isNameSpace(text.front())) text.remove_prefix(1);
    return text;
}

// The name, with surrounding white space and an "export" prefix followed by white space
// removed ("exportK" stays, and so does a lone "export").
std::string nameOf(std::string_view text) {
    text = trimLeadingNameSpace(text);
    constexpr std::string_view exportWord = "export";
    if (text.size() > exportWord.size() && text.starts_with(exportWord) &&
        isNameSpace(text[exportWord.size()])) {
        text = trimLeadingNameSpace(text.substr(exportWord.size()));
    }
    while (!text.empty() && isNameSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// First pass over a double-quoted value: the pairs \n and \r become a line feed and a carriage
// return; every other backslash pair stays as it is for the second pass.
std::string expandNewlineEscapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (next == 'n') {
                out += '\n';
            } else if (next == 'r') {
                out += '\r';
            } else {
                out += '\\';
                out += next;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

// Second pass: a backslash gives way to the character after it, except before '$', where it
// stays to mark an escaped reference.
std::string dropBackslashes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '$') ++i;
        out += text[i];
    }
    return out;
}

bool isReferenceNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || base::isAsciiDigit(c) || c == '_';
}

// Replaces references to variables of earlier lines. A reference is an optional backslash, '$',
// then each when present: '{', a name of [A-Z0-9_], '}'. An escaped reference loses its
// backslash, a reference with a name becomes that variable's value (empty when no earlier line
// set it), and a '$' without a name stays as written.
//
// A '(' right after '$' is not part of a reference: "$(" is kept as it stands, so a
// shell-style "$(command)" passes through unchanged instead of having its parenthesis eaten.
std::string expandReferences(std::string_view text, const VariableMap& earlier) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
        if (!escaped && text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::size_t end = i + (escaped ? 2 : 1);
        if (end < text.size() && text[end] == '{') ++end;
        const std::size_t nameStart = end;
        while (end < text.size() && isReferenceNameChar(text[end])) ++end;
        const std::string_view name = text.substr(nameStart, end - nameStart);
        if (end < text.size() && text[end] == '}') ++end;

        const std::string_view reference = text.substr(i, end - i);
        if (escaped) {
            out += reference.substr(1);
        } else if (!name.empty()) {
            out += earlier.valueOf(name);
        } else {
            out += reference;
        }
        i = end;
    }
    return out;
}

// The value: spaces (only) trimmed; quotes and escapes handled as their kind of quoting asks.
std::string valueOf(std::string_view text, const VariableMap& earlier) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.size() < 2) return std::string(text);

    const std::string_view inner = text.substr(1, text.size() - 2);
    if (text.front() == '\'' && text.back() == '\'') return std::string(inner);
    if (text.front() == '"' && text.back() == '"') {
        return expandReferences(dropBackslashes(expandNewlineEscapes(inner)), earlier);
    }
    return expandReferences(text, earlier);
}

std::optional<Variable> parseLine(std::string_view rawLine, const VariableMap& earlier) {
    const std::string line = withoutComments(rawLine);
    const std::size_t equals = line.find('=');
    const std::size_t colon = line.find(':');
    const std::size_t separator = colon < equals ? colon : equals;
    if (separator == std::string::npos) return std::nullopt;

    const std::string_view view = line;
    return Variable{nameOf(view.substr(0, separator)),
                    valueOf(view.substr(separator + 1), earlier)};
}

}  // namespace

base::Result<Variables> parse(const std::vector<std::string>& lines) {
    VariableMap variables;
    for (const std::string& line : lines) {
        if (isBlankOrComment(line)) continue;
        std::optional<Variable> variable = parseLine(line, variables);
        if (!variable) return base::Error{"Can't separate key from value"};
        variables.set(std::move(variable->name), std::move(variable->value));
    }
    return std::move(variables).take();
}

}  // namespace dotenv
