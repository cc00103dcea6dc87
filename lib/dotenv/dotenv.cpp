// Loading a .env file into the process environment.
#include "dotenv/dotenv.hpp"

#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

namespace dotenv {

namespace {

bool environmentCanTake(const Variable& variable) {
    return !variable.name.empty() && variable.name.find('=') == std::string::npos &&
           variable.name.find('\0') == std::string::npos &&
           variable.value.find('\0') == std::string::npos;
}

}  // namespace

void apply(const Variables& variables) {
    // The names are taken once, before anything is set: the file decides nothing about
    // variables the process already had, even those with an empty value.
    std::unordered_set<std::string> present;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        present.emplace(text.substr(0, text.find('=')));
    }
    for (const Variable& variable : variables) {
        if (present.contains(variable.name) || !environmentCanTake(variable)) continue;
        setenv(variable.name.c_str(), variable.value.c_str(), 1);
    }
}

base::Result<void> load(const std::string& fileName) {
    const auto lines = readLines(fileName);
    if (!lines) return lines.error();
    const auto variables = parse(lines.value());
    if (!variables) return variables.error();
    apply(variables.value());
    return {};
}

}  // namespace dotenv
