/*
 * Builds the XML API request URLs and the keygen form body by percent-encoding each value.
 * Operational requests are sent through the Panorama's own HTTPS client.
 */
#include "panorama/panoBaseRequest.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "panorama/panoramaHost.hpp"

std::string queryEscape(std::string_view value) {
    return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string operationalUrl(std::string_view host, std::string_view key, std::string_view type,
                           std::string_view cmd) {
    std::string url = "https://";
    // The key is encoded like every other value, so "+" and "=" cannot reach the server as a blank
    // or a separator; "K+y=" becomes "K%2By%3D".
    url.append(urlHost(host)).append("/api?key=").append(queryEscape(key));
    url.append("&type=").append(queryEscape(type));
    url.append("&cmd=").append(queryEscape(cmd));
    return url;
}

std::string keygenUrl(std::string_view host) {
    std::string url = "https://";
    url.append(urlHost(host)).append("/api?type=keygen");
    return url;
}

std::string keygenForm(std::string_view user, std::string_view password) {
    std::string form = "user=";
    form.append(queryEscape(user)).append("&password=").append(queryEscape(password));
    return form;
}

// Not a coroutine itself: a coroutine would keep the views and read them only when awaited.
boost::asio::awaitable<https::Response> requestPan(Panorama& pano, std::string_view key,
                                                   std::string_view reqType,
                                                   std::string_view reqCmd,
                                                   https::BodyConsumer onBody) {
    // The URL is built into an owned string before get is called, so the returned awaitable keeps
    // no view of key, type or cmd.
    return pano.client().get(operationalUrl(pano.panoHost, key, reqType, reqCmd),
                             std::move(onBody));
}
