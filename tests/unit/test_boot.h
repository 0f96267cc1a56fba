// Shared start-up for unit tests: each test binary boots the interpreter once.
// `boot_minimal()` needs no boot block (memory, symbols, global context,
// datatype words); `boot_full()` runs the whole start-up but the start-up
// script, and answers false when the boot block cannot load yet.
#pragma once

#include "core/boot.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/startup.h"

#include <string>

inline bool& test_booted_full() { static bool b = false; return b; }
inline bool& test_booted_minimal() { static bool b = false; return b; }

inline bool boot_full();

// Raising an error needs the catalog of the System object, so every test
// boots the whole interpreter; the name says what the test itself relies on.
inline void boot_minimal() { boot_full(); }

inline bool boot_full() {
    if (test_booted_full()) return true;
    if (test_booted_minimal()) return false;  // one boot per process
    set_stack_base();
    StartupOptions o;
    o.flags |= OPT_NOWINDOW;
    try {
        boot_interpreter(&o);
    } catch (...) {
        return false;
    }
    test_booted_full() = true;
    return true;
}
