// Default settings of the sanitizer runtimes, compiled into every executable of
// a ZAVIL_SANITIZE build: a report ends the process with 86, an exit code no
// test expects, so a sanitizer finding can never pass as an expected failure.
// The environment (ASAN_OPTIONS, UBSAN_OPTIONS) still overrides these.
extern "C" const char* __asan_default_options() { return "exitcode=86:detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
extern "C" const char* __lsan_default_options() { return "exitcode=86"; }
