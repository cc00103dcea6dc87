/*
 * Makes one blocking connect-only transfer configured as the client's requests are, then reads the
 * first certificate of the chain libcurl reports. Each option is set only while the ones before
 * succeeded, so the first failure is the one reported.
 */
#include "https/server_certificate.hpp"

#include <curl/curl.h>

#include <string_view>

#include "https/curl_handles.hpp"
#include "https/transfer.hpp"

namespace https {

base::Result<std::string> serverCertificate(const std::string& host, const ClientOptions& options) {
    detail::initialiseCurlOnce();
    const detail::EasyHandle easy(curl_easy_init());
    if (!easy) return base::Error{"cannot create a transfer for " + host};
    const std::string url = "https://" + host + "/";
    // Zero-filled so that, when libcurl leaves no message, the error falls back to
    // curl_easy_strerror's text.
    char errorText[CURL_ERROR_SIZE] = {};
    CURLcode result = detail::configure(easy.get(), options, nullptr);
    if (result == CURLE_OK) result = curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    if (result == CURLE_OK) result = curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorText);
    // Connects (through the proxy, if any) and completes the handshake, then stops.
    if (result == CURLE_OK) result = curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    // Without this libcurl does not collect the chain that CURLINFO_CERTINFO returns below.
    if (result == CURLE_OK) result = curl_easy_setopt(easy.get(), CURLOPT_CERTINFO, 1L);
    if (result == CURLE_OK) result = curl_easy_perform(easy.get());
    if (result != CURLE_OK) {
        return base::Error{"TLS handshake with " + host + " failed: " +
                           (errorText[0] != '\0' ? errorText : curl_easy_strerror(result))};
    }
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CERTINFO, &chain) != CURLE_OK || chain == nullptr ||
        chain->num_of_certs < 1) {
        return base::Error{host + " presented no certificate that could be read"};
    }
    constexpr std::string_view kPem = "Cert:";
    // Entry 0 is the server's own certificate; its fields are "name:value" texts, and the "Cert:"
    // one holds the PEM, returned with that prefix cut off.
    for (const curl_slist* field = chain->certinfo[0]; field != nullptr; field = field->next) {
        const std::string_view text = field->data;
        if (text.starts_with(kPem)) return std::string(text.substr(kPem.size()));
    }
    return base::Error{host + " presented no certificate that could be read"};
}

}  // namespace https
