// The process's environment, standard streams and end, through the C library.
#include "host/os_process.h"
#include "host/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <stdio_ext.h>

extern char** environ;

const char* host_env(const char* name) { return std::getenv(name); }
const char* const* host_environment() {
    static const char* const none[] = {nullptr};
    return environ ? environ : none;
}

bool host_write_stdout(const char* bytes, size_t length) {
    std::fwrite(bytes, 1, length, stdout);
    return !std::ferror(stdout);
}

bool host_flush_stdout() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

void host_discard_stdout() {
    __fpurge(stdout);
    std::clearerr(stdout);
}

void host_write_stderr(const char* bytes, size_t length) {
    std::fwrite(bytes, 1, length, stderr);
    std::fflush(stderr);
}

void host_exit(int status) { std::exit(status); }

void host_exit_at_once(int status) {
    terminal_restore();  // the shell gets its terminal back even after a fatal error
    std::_Exit(status);
}
