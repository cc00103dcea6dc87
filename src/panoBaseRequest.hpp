// Requests to Panorama's XML API: the request URLs with their percent-encoded query values,
// and `requestPan`, which sends one operational request through the shared HTTPS client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "https/client.hpp"

// Process-wide values written once at start-up and only read afterwards.
extern std::string panoHost;      // host, optionally with ":port", of every API request
extern std::string panoTokenKey;  // the API key obtained at start-up; may be empty

// Percent-encodes a query value: every byte but ASCII letters, digits and "-._~" becomes
// "%XX" with upper-case hex digits, so a space is "%20".
std::string queryEscape(std::string_view value);

// "https://" host "/api?key=" key "&type=" type "&cmd=" cmd, the values percent-encoded and
// the host inserted unchanged but for a bare IPv6 address, which gets its brackets.
std::string operationalUrl(std::string_view host, std::string_view key, std::string_view type,
                           std::string_view cmd);

// "https://" host "/api?type=keygen&user=" user "&password=" password, the values
// percent-encoded and the host inserted as by operationalUrl.
std::string keygenUrl(std::string_view host, std::string_view user, std::string_view password);

// Sends one operational request to panoHost with panoTokenKey; the body goes to onBody as it
// arrives. Logs nothing: failures come back in the response, their texts without the query.
// The URL is built before this returns, so the arguments need not outlive the call.
boost::asio::awaitable<https::Response> requestPan(std::string_view reqType,
                                                   std::string_view reqCmd,
                                                   https::BodyConsumer onBody);
