// The console device: everything printed and everything typed at the prompt.
// Output goes through a small terminal emulator to the terminal (VT100), or
// as plain text when standard input or output is not a terminal; input comes
// through an input queue and a line editor with history and TAB completion.
// Main thread only.
#pragma once

#include "core/value.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The interrupt status: 0 none, -2 escape requested.
constexpr int CONSOLE_ESCAPE = -2;
// A non-blocking read with nothing queued.
constexpr int CONSOLE_NOTHING_QUEUED = -4;
// An entry ended by the end of input (no more lines will come).
constexpr int CONSOLE_INPUT_ENDED = -3;

// Appends up to max bytes to the string `dest`: a line (ending in LF) in line
// mode, whatever is queued in raw mode. Answers the count, 0 at the end of
// input, or a negative status (-4 nothing queued without wait, -2 escape).
int console_read(Value* dest, int32_t max, bool wait, bool raw);
int console_write_bytes(const char* bytes, size_t count);
int console_print_text(const char* text, size_t count);
// The prompt's multi-line entry (lines until brackets and braces balance):
// answers its length, -2 on escape, -3 when input has ended.
int console_read_multiline(std::string* buffer);
void console_queue_byte(uint8_t byte);
int console_poll_interrupt();
int console_poll_pending();
void console_report_escape();
void console_clear_interrupt();
bool console_break_signal();
bool wait_console_input(int milliseconds);
// Whether the wait loop's console node is ready (the wait loop asks).
bool console_input_ready();

// Prompt and results are shown only on an interactive console.
bool console_echo_enabled();

// One line typed at the console, without its line end, for code that asks a
// question outside the prompt; false at the end of input or on escape.
bool console_read_line(std::string* line);

// A write to standard output failed with errno `error_number`. A broken pipe
// ends the program quietly with exit status 141 (as SIGPIPE ends a Unix tool);
// any other failure raises 519 once, and what the console prints afterwards
// goes to standard error. Where nothing can unwind (shut-down) the failure is
// only recorded.
void standard_output_failed(int error_number);
// At shut-down: flushes standard output and answers the exit status its
// failure calls for (0 when it never failed); a failure nothing raised yet
// is reported on standard error.
int finish_standard_output();

// Start-up: the console scheme, system/options/home and friends, and
// system/ports/input and output.
void init_console_and_paths();

// The device of the console scheme and its wait hook.
struct WaitNode;
Value* console_device(Value* frame, int action);
int console_port_wait_hook(WaitNode* node, Value* port);
