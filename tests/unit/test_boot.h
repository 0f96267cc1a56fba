// Shared start-up for unit tests: each test binary boots the interpreter once.
// `boot_full()` runs the whole start-up but the start-up script. A boot that
// fails ends the test binary with a failure: a test must never pass by not
// running.
#pragma once

#include "core/boot.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

inline bool& test_booted_full() { static bool b = false; return b; }

inline bool boot_full();

// Raising an error needs the catalog of the System object, so every test
// boots the whole interpreter; the name says what the test itself relies on.
inline void boot_minimal() { boot_full(); }

inline bool boot_full() {
    if (test_booted_full()) return true;
    set_stack_base();
    StartupOptions o;
    o.flags |= OPT_NOWINDOW;
    try {
        boot_interpreter(&o);
    } catch (...) {
        std::fprintf(stderr, "unit tests: the interpreter does not boot\n");
        std::exit(1);
    }
    test_booted_full() = true;
    return true;
}
