// Error texts of failed requests without the secrets that travel in URL queries.
#pragma once

#include <string>
#include <string_view>

namespace https {

// The URL without its query and fragment: scheme, host, port and path stay.
std::string urlWithoutQuery(std::string_view url);

// `Get "<url without query>": <cause>`, where the cause is scrubbed too: the request's query
// and the query of any other URL quoted in it (a redirect target, say) are removed.
std::string requestErrorText(std::string_view url, std::string_view cause);

}  // namespace https
