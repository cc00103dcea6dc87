// The simulated Panorama's inventory and health answers for a large fleet, byte for byte as
// the simulator serves them, for the decoding benchmarks. Read from the directory named by
// PDE_BENCH_FIXTURES (inventory.xml and health.xml, as make_fixtures.py writes them); without
// it they are generated once, for PDE_BENCH_DEVICES devices (5000 by default), with the
// simulator's own generator into a temporary directory that is removed again.
#pragma once

#include <string>

namespace bench {

struct Answers {
    std::string inventory;
    std::string health;
};

// Loaded on first use; ends the process with a message when they cannot be had.
const Answers& answers();

}  // namespace bench
