// The certificate a server presents, read by one TLS handshake made as the client's requests
// make it (the same trusted roots, proxy and time-outs) and nothing sent after it. For a
// check that runs once, not for the serving path: the call blocks until the handshake ends.
#pragma once

#include <string>

#include "base/result.hpp"
#include "https/client.hpp"

namespace https {

// The PEM text of the certificate that `host` (as a URL writes it: host, host:port, [IPv6] or
// [IPv6]:port) presents first, once it has been verified; the error says why there is none.
base::Result<std::string> serverCertificate(const std::string& host, const ClientOptions& options);

}  // namespace https
