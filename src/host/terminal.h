// The terminal under the console: raw mode through termios (restored on every
// way out: normal exit, fatal error, fatal signal), a reader thread that turns
// the terminal's key sequences into the console's key bytes, and the output
// descriptor. The reader is the only code that reads the terminal while the
// console owns it; everything it delivers is taken on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Key bytes as the console expects them: Up/Down/Right/Left ESC [ A/B/C/D,
// Home ESC [ 1 ~, End ESC [ 4 ~, Insert ESC [ 2 ~, Page Up/Down ESC [ 5/6 ~,
// Delete 127, Backspace 8, Enter 13. The Escape key is an event of its own.
constexpr int TERMINAL_ESCAPE_KEY = -1;

// Both standard input and standard output are a terminal.
bool terminal_is_interactive();

// Raw mode and the reader thread; false when there is no terminal or its
// settings cannot be changed. Calling it again does nothing.
bool terminal_start();
bool terminal_active();
// Back to the settings found at start (idempotent; async-signal-safe).
void terminal_restore();

// Whether an Escape key press raises the interrupt straight from the reader
// (system/console/break is true); the main thread keeps it current. Ctrl-C
// always raises it.
void terminal_set_escape_breaks(bool breaks);

// Input delivered by the reader: key bytes (0-255) and TERMINAL_ESCAPE_KEY, in
// typing order. Thread-safe.
bool terminal_input_waiting();
void terminal_take_input(std::vector<int>* events);
void terminal_discard_input();
// The terminal hung up or its input ended.
bool terminal_input_ended();

// Columns and rows of the terminal window (80 x 24 when it does not say).
void terminal_size(int* columns, int* rows);

// Writes to standard output, all of it (retrying after signals); false when
// a write failed (errno says why).
bool terminal_write(const char* bytes, size_t length);

// Standard input read as it comes, when it is not a terminal in raw mode.
bool standard_input_readable();
// What standard input holds now (blocks only when it said it was not
// readable): the count, 0 at its end, -1 on a failure.
long standard_input_read(char* buffer, size_t room);
