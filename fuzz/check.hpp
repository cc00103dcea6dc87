// A property check for fuzz targets: when it fails, the input is a finding. The message goes
// to standard error and the process traps, so libFuzzer records the input as a crash.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, \
                         #condition);                                                  \
            __builtin_trap();                                                          \
        }                                                                              \
    } while (false)
