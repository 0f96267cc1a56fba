// Default settings of the sanitizer runtimes, compiled into every executable of
// a ZAVIL_SANITIZE build: a report ends the process with 86, an exit code no
// test expects, so a sanitizer finding never passes as an expected failure.
// Leak checking is off: series data is reachable only through headers in the
// mmap'd series arena, which the leak checker does not scan, so every live
// series would be reported. The environment (ASAN_OPTIONS...) still overrides.
extern "C" const char* __asan_default_options() { return "exitcode=86:detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
