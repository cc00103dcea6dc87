// Process-wide gauges that the platform libraries keep up to date and the runtime
// collector exposes. Plain atomics so that updating them costs next to nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

struct RuntimeCounters {
    std::atomic<std::int64_t> httpConnectionsOpen{0};       // accepted HTTP connections
    std::atomic<std::int64_t> httpRequestsInFlight{0};      // HTTP requests being handled
    std::atomic<std::int64_t> upstreamRequestsInFlight{0};  // outgoing HTTPS requests not finished
};

inline RuntimeCounters& runtimeCounters() {
    static RuntimeCounters counters;
    return counters;
}

}  // namespace base
