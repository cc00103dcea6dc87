#include "https/redaction.hpp"

namespace https {
namespace {

// Characters that end a URL quoted inside a sentence.
bool endsQuotedUrl(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == '(' || c == ')' || c == '[' || c == ']' || c == ',';
}

void eraseAll(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.erase(at, needle.size());
    }
}

// Cuts the query and fragment off every "scheme://..." token in the text.
void cutQueriesOfQuotedUrls(std::string& text) {
    for (auto scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        auto end = scheme + 3;
        while (end < text.size() && !endsQuotedUrl(text[end])) ++end;
        const auto cut = text.find_first_of("?#", scheme + 3);
        if (cut != std::string::npos && cut < end) text.erase(cut, end - cut);
    }
}

}  // namespace

std::string urlWithoutQuery(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string requestErrorText(std::string_view url, std::string_view cause) {
    std::string scrubbed(cause);
    cutQueriesOfQuotedUrls(scrubbed);
    const auto queryStart = url.find('?');
    if (queryStart != std::string_view::npos) {
        auto query = url.substr(queryStart);
        query = query.substr(0, query.find('#'));
        // Also where it is quoted without the scheme and host, as in a request line.
        eraseAll(scrubbed, query);
    }
    return "Get \"" + urlWithoutQuery(url) + "\": " + scrubbed;
}

}  // namespace https
