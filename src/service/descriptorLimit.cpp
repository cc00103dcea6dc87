#include "service/descriptorLimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "log/log.hpp"

void raiseDescriptorLimit(std::size_t maxConnections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        console::warn(
            "The limit on open files (RLIMIT_NOFILE) cannot be read: ", std::strerror(errno), ".");
        return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A hard limit above what the kernel allows one process (fs.nr_open) is refused; the
        // soft limit then stays as it was and the check below says whether it is enough.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return;
    // Compared without adding, which would wrap for a MAX_CONNECTIONS near the largest number.
    const rlim_t available = limit.rlim_cur;
    if (maxConnections < available && available - maxConnections >= kDescriptorMargin) return;
    const bool wraps = maxConnections > std::numeric_limits<std::size_t>::max() - kDescriptorMargin;
    const std::string needed =
        wraps ? "more than " + std::to_string(std::numeric_limits<std::size_t>::max())
              : std::to_string(maxConnections + kDescriptorMargin);
    console::warn("MAX_CONNECTIONS=", maxConnections, " and ", kDescriptorMargin,
                  " descriptors for the listener, Panorama and files need ", needed,
                  " open files, above the process's limit of ", limit.rlim_cur,
                  " (RLIMIT_NOFILE, hard limit ", limit.rlim_max,
                  "): accepting connections stalls once it is reached. Raise LimitNOFILE= "
                  "in the unit (or ulimit -n), or lower MAX_CONNECTIONS.");
}
