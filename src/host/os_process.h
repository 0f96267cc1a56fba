// The process itself: its environment, its standard output and error
// streams, and its end. Standard output here is the process's buffered
// stream (the plain console's output); the terminal console writes its
// descriptor directly (terminal.h). Nothing here raises.
#pragma once

#include <cstddef>

// The value of an environment variable; null when it is not set.
const char* host_env(const char* name);
// Every NAME=value entry of the environment, ending with null.
const char* const* host_environment();

// Appends to standard output's buffer; false once standard output has
// failed (errno says why).
bool host_write_stdout(const char* bytes, size_t length);
// Pushes out what the buffer holds; false when that failed.
bool host_flush_stdout();
// Drops what the buffer still holds and forgets the failure: after a failed
// standard output nothing of it may be tried again.
void host_discard_stdout();
// Standard error, written at once; nothing is left to report its failures to.
void host_write_stderr(const char* bytes, size_t length);

// Ends the process through the normal exit (exit handlers restore the terminal).
[[noreturn]] void host_exit(int status);
// Ends the process at once, running nothing more: after a fatal internal error.
[[noreturn]] void host_exit_at_once(int status);
