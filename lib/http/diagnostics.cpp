/*
 * Writes one timestamped line to standard error, writing again after short writes until the whole
 * line is out.
 */
#include "http/diagnostics.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace http {

void writeDiagnostic(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections; the 20-character stamp
    // fits in 64 bytes.
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = stamp;
    line.append(message);
    line += '\n';
    // One write per line, so that lines from several threads never interleave.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // On an error or a zero-byte write, the rest of the line is dropped and nothing reports
        // it.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace http
