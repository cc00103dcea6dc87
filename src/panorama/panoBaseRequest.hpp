// Requests to Panorama's XML API: the request URLs with their percent-encoded query values,
// the key request's form, and `requestPan`, which sends one operational request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "https/client.hpp"
#include "panorama/panorama.hpp"

// Percent-encodes a query value: every byte but ASCII letters, digits and "-._~" becomes
// "%XX" with upper-case hex digits, so a space is "%20".
std::string queryEscape(std::string_view value);

// "https://" host "/api?key=" key "&type=" type "&cmd=" cmd, the values percent-encoded and
// the host inserted unchanged but for a bare IPv6 address, which gets its brackets.
std::string operationalUrl(std::string_view host, std::string_view key, std::string_view type,
                           std::string_view cmd);

// "https://" host "/api?type=keygen", the host inserted as by operationalUrl. The
// credentials go in the body of a POST to it (keygenForm), never in a URL, where access logs
// and proxies would see them.
std::string keygenUrl(std::string_view host);

// The form body of a key request: "user=" user "&password=" password, the values
// percent-encoded as query values are.
std::string keygenForm(std::string_view user, std::string_view password);

// Sends one operational request to the Panorama's host with the API key `key` through its
// client; the body goes to onBody as it arrives. Logs nothing: failures come back in the
// response, their texts without the query. The URL is built before this returns, so the
// arguments need not outlive the call (the Panorama must).
boost::asio::awaitable<https::Response> requestPan(Panorama& pano, std::string_view key,
                                                   std::string_view reqType,
                                                   std::string_view reqCmd,
                                                   https::BodyConsumer onBody);
