// What the console's files share: the console's state (its input queue and
// the terminal emulator's cursor) and the few functions each part calls in
// another. Only src/ports/console*.cpp include this. Main thread only.
#pragma once

#include "ports/console.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace console_internal {

// Fields of system/console, system/ports, system/options, system/user and
// system/script, by position.
enum ConsoleField { CF_HISTORY = 1, CF_KEYS, CF_PROMPT, CF_RESULT, CF_ESCAPE, CF_BUSY, CF_TAB_SIZE, CF_BREAK, CF_LOOKUP };
enum PortsField { PORTS_INPUT = 1, PORTS_OUTPUT, PORTS_ECHO };
enum OptionsField { OPTIONS_HOME = 1, OPTIONS_BOOT = 4, OPTIONS_BOOT_FLAGS = 13 };
constexpr int USER_HOME = 3;
constexpr int SCRIPT_PATH = 4;

Value* object_field(int system_slot, int field);
Value* console_field(int field);
Value* ports_field(int field);

enum class ConsoleKind { PLAIN, TERMINAL };

struct ConsoleInputState {
    bool initialised = false;
    ConsoleKind kind = ConsoleKind::PLAIN;
    std::string queue;          // bytes not yet consumed
    std::string line;           // the line being edited, then handed out
    bool line_pending = false;  // part of an entered line is still to be handed out
    bool input_ended = false;   // standard input (or the terminal) has no more
    bool want_more = false;     // a plain line read waits for the rest of a line
    bool stdin_is_a_port = false;  // system/ports/input reads standard input itself
    int tab_count = 0;
};
extern ConsoleInputState input;

struct TerminalState {
    int mode = 0;  // 0 normal, 1 after ESC, 2 in a control sequence, 3 replaying
    int parameter1 = -1, parameter2 = -1;
    bool separator = false;
    uint8_t sequence[32];
    int length = 0;
    int column = 0, row = 0;  // the cursor; the row counts from the top visible row
    int width = 80, rows = 24;
    std::string out;          // bytes for the terminal, written at the end of a write
    bool pending_cr = false;  // a CR that may begin CR LF (which the terminal makes of LF)
};
extern TerminalState term;

// console.cpp: the console's set-up, its output and the event sources.
int console_status();
uint32_t boot_flags();
void console_setup();
bool terminal_mode();
void flush_terminal();
void write_plain(const char* bytes, size_t n);
void flush_output();
[[noreturn]] void console_failure(const char* text);
void service_sources(bool take_input);
void output_hook(const char* bytes, size_t length);
void flush_hook();

// console_terminal.cpp: the terminal emulator and plain text output.
void terminal_put_byte(uint8_t c);
void terminal_put_bytes(const char* bytes, size_t n);
void terminal_put_text(const char* text);
void plain_put_bytes(const char* bytes, size_t n);

// console_editor.cpp: history, the line editor, completion and line reads.
int hand_out(Value* dest, int32_t max);
int read_edited_line(Value* dest, int32_t max);
int read_plain_line(Value* dest, int32_t max);
int read_raw(Value* dest, int32_t max);

}  // namespace console_internal
