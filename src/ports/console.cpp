// The console device: the terminal emulator (bytes to VT100 operations on the
// terminal, or plain text when input or output is not a terminal), the input
// queue filled by the terminal reader, the line editor with history and TAB
// completion, the prompt's multi-line entry, the console scheme and the
// escape state. Main thread only; the emulator's state persists between
// writes, so a control sequence may be split across them.
#include "ports/console.h"
#include "ports/file_port.h"
#include "ports/port.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/mold.h"
#include "core/startup.h"
#include "host/event_loop.h"
#include "host/terminal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <stdio_ext.h>
#include <strings.h>
#include <vector>

// The system port's event queue: Escape with system/console/break set to
// the word signal appends [escape] to it. Without a system port it is lost.
__attribute__((weak)) void append_to_system_port_queue(const Value*) {}

namespace {

// Fields of system/console, system/ports, system/options, system/user and
// system/script, by position.
enum ConsoleField { CF_HISTORY = 1, CF_KEYS, CF_PROMPT, CF_RESULT, CF_ESCAPE, CF_BUSY, CF_TAB_SIZE, CF_BREAK, CF_LOOKUP };
enum PortsField { PORTS_INPUT = 1, PORTS_OUTPUT, PORTS_ECHO };
enum OptionsField { OPTIONS_HOME = 1, OPTIONS_BOOT = 4, OPTIONS_BOOT_FLAGS = 13 };
constexpr int USER_HOME = 3;
constexpr int SCRIPT_PATH = 4;

Value* object_field(int system_slot, int field) {
    if (!system_frame) return nullptr;
    Value* object = system_field(system_slot);
    if (!is_type(object, T_OBJECT)) return nullptr;
    Frame* f = frm(val_object_frame(object));
    return (uint32_t)field < frame_length(f) ? frame_value(f, (uint32_t)field) : nullptr;
}
Value* console_field(int field) { return object_field(SYS_CONSOLE, field); }
Value* ports_field(int field) { return object_field(SYS_PORTS, field); }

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
ConsoleInputState input;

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
TerminalState term;

bool echo_flag = true;
int print_depth = 0;

// Standard output that failed: after a broken pipe nothing more is written;
// after any other failure the console writes to standard error instead.
enum class OutputFault { NONE, BROKEN_PIPE, FAILED };
OutputFault output_fault = OutputFault::NONE;
bool output_fault_raised = false;  // the one 519 for it has been raised

// Only records the failure: it is acted on where unwinding is safe.
void note_output_failure(int error_number) {
    if (output_fault != OutputFault::NONE) return;
    output_fault = error_number == EPIPE ? OutputFault::BROKEN_PIPE : OutputFault::FAILED;
    // What stdio still holds for it cannot be written either.
    __fpurge(stdout);
    std::clearerr(stdout);
}

Value* standard_output_name(Value* cell) {
    set_string_value(cell, "standard output", 15);
    return cell;
}

void act_on_output_failure() {
    if (output_fault == OutputFault::NONE || !top_level_running) return;
    if (output_fault == OutputFault::BROKEN_PIPE) {
        exit_code = 141;
        throw QuitToTopLevel{1};
    }
    if (output_fault_raised) return;
    output_fault_raised = true;
    Value name;
    raise_error_1(ERR_WRITE_ERROR, standard_output_name(&name));
}

void write_to_stderr(const char* bytes, size_t n) { std::fwrite(bytes, 1, n, stderr); }

int console_status() { return console_interrupt_pending() ? CONSOLE_ESCAPE : 0; }

uint32_t boot_flags() {
    Value* flags = object_field(SYS_OPTIONS, OPTIONS_BOOT_FLAGS);
    if (flags && is_type(flags, T_INTEGER)) return (uint32_t)val_int(flags);
    return startup_options.flags;
}

// Sets up the console on first use: the terminal when standard input and
// output are one (and the console was not turned off), plain text otherwise.
void console_setup() {
    if (input.initialised) return;
    input.initialised = true;
    if (!(boot_flags() & OPT_NOWINDOW) && terminal_start()) {
        input.kind = ConsoleKind::TERMINAL;
        terminal_size(&term.width, &term.rows);
    } else {
        input.kind = ConsoleKind::PLAIN;
    }
    echo_flag = input.kind == ConsoleKind::TERMINAL;
}

bool terminal_mode() { return input.kind == ConsoleKind::TERMINAL; }

void flush_terminal() {
    if (term.pending_cr) {
        term.out.push_back('\r');
        term.pending_cr = false;
    }
    if (term.out.empty()) return;
    if (output_fault == OutputFault::NONE) {
        if (!terminal_write(term.out.data(), term.out.size())) note_output_failure(errno);
    } else if (output_fault == OutputFault::FAILED) {
        write_to_stderr(term.out.data(), term.out.size());
    }
    term.out.clear();
}

void write_plain(const char* bytes, size_t n) {
    if (output_fault == OutputFault::NONE) {
        std::fwrite(bytes, 1, n, stdout);
        if (std::ferror(stdout)) note_output_failure(errno);
    } else if (output_fault == OutputFault::FAILED) {
        write_to_stderr(bytes, n);
    }
}

void flush_output() {
    if (terminal_mode()) {
        flush_terminal();
    } else if (output_fault == OutputFault::NONE) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_output_failure(errno);
    }
}

[[noreturn]] void console_failure(const char* text) {
    flush_output();
    terminal_restore();
    std::fprintf(stderr, "%s\n", text);
    std::exit(100);
}

bool break_is_true() {
    Value* b = console_field(CF_BREAK);
    return b && is_type(b, T_LOGIC) && val_logic(b);
}

// ---- servicing event sources and taking input -------------------------------------------------

void escape_key_pressed() {
    if (console_break_signal()) return;
    console_queue_byte(27);
    console_queue_byte(27);
}

void take_terminal_input() {
    terminal_set_escape_breaks(break_is_true());
    if (!terminal_input_waiting()) {
        if (terminal_input_ended()) input.input_ended = true;
        return;
    }
    std::vector<int> events;
    terminal_take_input(&events);
    for (int e : events) {
        if (e == TERMINAL_ESCAPE_KEY) escape_key_pressed();
        else console_queue_byte((uint8_t)e);
    }
}

// Piped input is a stream, not typed keys: an interrupt does not drop it.
void take_plain_input() {
    if (input.input_ended || !standard_input_readable()) return;
    char buffer[4096];
    long n = standard_input_read(buffer, sizeof buffer);
    if (n <= 0) input.input_ended = true;
    else input.queue.append(buffer, (size_t)n);
}

// The other event sources, and the console's own input when a reader wants it.
void service_sources(bool take_input) {
    poll_event_sources();
    if (terminal_mode()) take_terminal_input();
    else if (take_input) take_plain_input();
}

// ---- the terminal emulator ------------------------------------------------------------------

void emit(const char* bytes, size_t n) { term.out.append(bytes, n); }
void emit(const char* text) { term.out.append(text); }

void emit_sequence(int n, char final_byte) {
    char b[24];
    std::snprintf(b, sizeof b, "\x1b[%d%c", n, final_byte);
    emit(b);
}

// The cursor moves on after a character; at the width it wraps at once.
void advance_column() {
    if (++term.column < term.width) return;
    emit("\n");  // the terminal makes it CR LF
    term.column = 0;
    if (term.row < term.rows - 1) term.row++;
}

// A character at the cursor; control bytes show in caret form so that none
// of them acts on the terminal.
void put_char(uint8_t c) {
    if (c < 32 || c == 127) {
        char shown[2] = {'^', (char)(c ^ 0x40)};
        for (char s : shown) {
            emit(&s, 1);
            advance_column();
        }
        return;
    }
    char ch = (char)c;
    emit(&ch, 1);
    advance_column();
}

void terminal_put_byte(uint8_t c);

int tab_size() {
    Value* t = console_field(CF_TAB_SIZE);
    return t && is_type(t, T_INTEGER) && val_int(t) > 0 ? val_int(t) : 4;
}

void clear_screen() {
    emit("\x1b[H\x1b[2J");
    term.column = term.row = 0;
}

void normal_byte(uint8_t c) {
    if (term.pending_cr) {
        term.pending_cr = false;
        if (c != 10) emit("\r");
    }
    switch (c) {
    case 8:
        if (term.column > 0) {
            emit("\b");
            term.column--;
        }
        return;
    case 9: {
        int n = tab_size();
        for (int i = n - term.column % n; i > 0; --i) terminal_put_byte(' ');
        return;
    }
    case 10:
        service_sources(false);
        emit("\n");  // the terminal returns to column 0 with it
        if (term.row < term.rows - 1) term.row++;
        if (system_frame && term.column > 0) emit_sequence(term.column, 'C');
        else term.column = 0;
        return;
    case 12:
        clear_screen();
        return;
    case 13:
        term.pending_cr = true;
        term.column = 0;
        return;
    case 27:
        if (term.mode == 0) {
            term.sequence[0] = 27;
            term.length = 1;
            term.mode = 1;
            return;
        }
        put_char(c);
        return;
    default:
        put_char(c);
    }
}

void end_sequence() {
    term.parameter1 = term.parameter2 = -1;
    term.separator = false;
    term.length = 0;
    term.mode = 0;
}

// Every collected byte, the ESC first, shown as it is.
void replay_sequence() {
    term.mode = 3;
    int n = term.length;
    uint8_t bytes[sizeof term.sequence];
    std::memcpy(bytes, term.sequence, (size_t)n);
    for (int i = 0; i < n; ++i) normal_byte(bytes[i]);
    end_sequence();
}

bool store_sequence_byte(uint8_t c) {
    if (term.length >= (int)sizeof term.sequence) return false;
    term.sequence[term.length++] = c;
    return true;
}

// The sequence so far and the byte that ended it, shown. A sequence longer
// than the buffer holds is shown as well, up to the byte that did not fit.
void replay_with(uint8_t c) {
    bool stored = store_sequence_byte(c);
    replay_sequence();
    if (!stored) normal_byte(c);
}

void queue_reply(int a, int b) {
    char reply[32];
    int n = std::snprintf(reply, sizeof reply, "\x1b[%d;%dR", a, b);
    for (int i = 0; i < n; ++i) console_queue_byte((uint8_t)reply[i]);
}

// The final byte of ESC [ ...: false when the sequence is not one we know.
bool execute_sequence(uint8_t final_byte) {
    int n = term.parameter1 < 0 ? 1 : term.parameter1;
    int m = term.parameter2 < 0 ? 1 : term.parameter2;
    switch (final_byte) {
    case '@':
        if (n > 0) emit_sequence(n, '@');
        return true;
    case 'A': {
        int k = std::min(n, term.row);
        if (n > 0) emit_sequence(n, 'A');
        term.row -= k;
        return true;
    }
    case 'B': {
        int k = std::min(n, term.rows - 1 - term.row);
        if (n > 0) emit_sequence(n, 'B');
        term.row += k;
        return true;
    }
    case 'C': {
        int k = std::min(n, term.width - 1 - term.column);
        if (k > 0) emit_sequence(k, 'C');
        if (k > 0) term.column += k;
        return true;
    }
    case 'D': {
        int k = std::min(n, term.column);
        if (k > 0) emit_sequence(k, 'D');
        if (k > 0) term.column -= k;
        return true;
    }
    case 'H': case 'f': {
        term.row = std::clamp(n - 1, 0, term.rows - 1);
        term.column = std::clamp(m - 1, 0, term.width - 1);
        char b[32];
        std::snprintf(b, sizeof b, "\x1b[%d;%dH", term.row + 1, term.column + 1);
        emit(b);
        return true;
    }
    case 'J':
        clear_screen();
        return true;
    case 'K':
        emit("\x1b[K");
        return true;
    case 'P':
        if (n > 0) emit_sequence(n, 'P');
        return true;
    case 'n':
        // The terminal itself answers a position request, as typed input.
        if (n == 6) emit("\x1b[6n");
        else if (n == 7) queue_reply(term.rows, term.width);
        return true;
    case '~':
        return true;  // display paging: the terminal keeps its own scroll-back
    default:
        return false;
    }
}

void terminal_put_byte(uint8_t c) {
    switch (term.mode) {
    case 0: case 3:
        normal_byte(c);
        return;
    case 1:
        if (c != '[') {
            replay_with(c);
            return;
        }
        store_sequence_byte(c);
        term.mode = 2;
        return;
    default:
        break;
    }
    if (c >= '0' && c <= '9') {
        if (!store_sequence_byte(c)) {
            replay_with(c);
            return;
        }
        int& p = term.separator ? term.parameter2 : term.parameter1;
        p = std::min((p < 0 ? 0 : p) * 10 + (c - '0'), 99999);
        return;
    }
    if (c == ';') {
        if (term.separator || !store_sequence_byte(c)) {
            replay_with(c);
            return;
        }
        term.separator = true;
        return;
    }
    if (execute_sequence(c)) {
        end_sequence();
        return;
    }
    replay_with(c);
}

void terminal_put_bytes(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) terminal_put_byte((uint8_t)bytes[i]);
}
void terminal_put_text(const char* text) { terminal_put_bytes(text, std::strlen(text)); }

// Plain text: the console's CR LF line ends become LF.
void plain_put_bytes(const char* bytes, size_t n) {
    char buffer[512];
    size_t k = 0;
    auto put = [&](char c) {
        if (k == sizeof buffer) {
            write_plain(buffer, k);
            k = 0;
        }
        buffer[k++] = c;
    };
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (term.pending_cr) {
            term.pending_cr = false;
            if (c != '\n') put('\r');
        }
        if (c == '\r') {
            term.pending_cr = true;
            continue;
        }
        put(c);
    }
    if (k) write_plain(buffer, k);
}

// ---- history ------------------------------------------------------------------------------------

Value* history_block() {
    Value* h = console_field(CF_HISTORY);
    return h && is_block_type(val_type(h)) ? h : nullptr;
}

void console_history_add(const std::string& entered) {
    size_t first = entered.find_first_not_of(' ');
    if (first == std::string::npos) return;
    std::string text = entered.substr(first);
    Value* h = history_block();
    if (!h || text.empty()) return;
    Series* block = val_series(h);
    uint32_t head = std::min(val_index(h), block->tail);
    for (uint32_t i = head; i < block->tail; ++i) {
        Value* item = ser_cell(block, i);
        if (!is_string_type(val_type(item)) || ser_width(val_series(item)) != 1) continue;
        if (val_length(item) != text.size() || std::memcmp(val_bytes_at(item), text.data(), text.size()) != 0) continue;
        Value found = *item;
        remove_series_units(block, i, 1);
        insert_series_units(block, head, &found, 1);
        return;
    }
    GcProtectScope protect;
    Value entry;
    set_string_value(&entry, text.data(), (uint32_t)text.size());
    push_gc_protect(&entry);
    insert_series_units(val_series(history_block()), head, &entry, 1);
}

// Entry n (1 the newest): false when there is none that far back.
bool history_entry(int n, std::string* text) {
    text->clear();
    Value* h = history_block();
    if (n == 0 || !h) return true;
    if ((uint32_t)n > val_length(h)) return false;
    Value* item = val_block_at(h) + (n - 1);
    if (is_string_type(val_type(item)) && ser_width(val_series(item)) == 1)
        text->assign(reinterpret_cast<const char*>(val_bytes_at(item)), val_length(item));
    return true;
}

// ---- the line editor ----------------------------------------------------------------------

struct LineEditor {
    int start;    // column where the line begins (after the prompt)
    int width;
    int position = 0;
    int history_index = 0;
    std::string& line = input.line;

    // Positions are offsets from the line's start; rows wrap at the width.
    void move_cursor(int target, int current) {
        int from = start + current, to = start + target;
        int from_row = from / width, to_row = to / width;
        int from_column = from % width, to_column = to % width;
        for (; from_row < to_row; ++from_row) terminal_put_text("\x1b[B");
        for (; from_row > to_row; --from_row) terminal_put_text("\x1b[A");
        for (int c = from_column; c > to_column; --c) terminal_put_byte(8);
        for (int c = from_column; c < to_column; ++c) {
            int offset = to_row * width + c - start;
            if (offset < 0) terminal_put_text("\x1b[C");  // over the prompt
            else terminal_put_byte(offset < (int)line.size() ? (uint8_t)line[(size_t)offset] : ' ');
        }
    }

    void write_from(int offset) { terminal_put_bytes(line.data() + offset, line.size() - (size_t)offset); }

    void replace_line(const std::string& text) {
        move_cursor(0, position);
        for (size_t i = 0; i < line.size(); ++i) terminal_put_byte(' ');
        move_cursor(0, (int)line.size());
        line = text;
        write_from(0);
        position = (int)line.size();
    }

    void delete_at_position() {
        if (position >= (int)line.size()) return;
        line.erase((size_t)position, 1);
        write_from(position);
        terminal_put_byte(' ');
        move_cursor(position, (int)line.size() + 1);
    }

    void insert_byte(uint8_t c) {
        line.insert(line.begin() + position, (char)c);
        write_from(position);
        position++;
        move_cursor(position, (int)line.size());
    }

    void history_up() {
        std::string text;
        if (history_entry(history_index + 1, &text)) {
            history_index++;
            replace_line(text);
        }
    }

    void history_down() {
        if (history_index <= 0) return;
        history_index--;
        std::string text;
        history_entry(history_index, &text);
        replace_line(text);
    }

    void complete();
    void list_candidates(const std::vector<std::string>& names, bool words);
};

// The next queued byte, waiting for it; -1 when an interrupt or the end of
// input came first.
int next_byte(int failure_code) {
    while (input.queue.empty()) {
        if (console_status() != 0 || input.input_ended) return -1;
        flush_output();
        if (!wait_console_input(0)) {
            char text[40];
            std::snprintf(text, sizeof text, "ZAVIL console error (%d)", failure_code);
            console_failure(text);
        }
        service_sources(true);
    }
    uint8_t c = (uint8_t)input.queue[0];
    input.queue.erase(0, 1);
    return c;
}

// A key sequence after ESC (a lone Escape key arrives as ESC ESC).
void editor_escape(LineEditor* e) {
    int second = next_byte(4);
    if (second < 0 || second == 27) return;  // ESC ESC: a lone Escape key
    int c = next_byte(4);
    if (c < 0) return;
    switch (c) {
    case 'A': e->history_up(); return;
    case 'B': e->history_down(); return;
    case 'C':
        if (e->position < (int)e->line.size()) {
            terminal_put_byte((uint8_t)e->line[(size_t)e->position]);
            e->position++;
        }
        return;
    case 'D':
        if (e->position > 0) {
            e->move_cursor(e->position - 1, e->position);
            e->position--;
        }
        return;
    default:
        break;
    }
    if (c >= '1' && c <= '9') {
        int number = c - '0';
        for (;;) {
            int d = next_byte(4);
            if (d < '1' || d > '9') break;
            number = std::min(number * 10 + (d - '0'), 99999);
        }
        if (number == 1) {
            e->move_cursor(0, e->position);
            e->position = 0;
        } else if (number == 4) {
            e->move_cursor((int)e->line.size(), e->position);
            e->position = (int)e->line.size();
        }
        return;  // 5 and 6 page the display: the terminal keeps its own
    }
    terminal_put_byte(27);
    terminal_put_byte((uint8_t)second);
    terminal_put_byte((uint8_t)c);
}

// Enter: the cursor goes past the line, which joins the history.
void editor_enter(LineEditor* e) {
    e->move_cursor((int)e->line.size(), e->position);
    terminal_put_text("\r\n");
    service_sources(false);
    console_history_add(e->line);
    e->line.push_back('\n');
}

int hand_out(Value* dest, int32_t max) {
    size_t n = std::min(input.line.size(), (size_t)max);
    append_series_units(val_series(dest), input.line.data(), (uint32_t)n);
    input.line.erase(0, n);
    input.line_pending = !input.line.empty();
    return (int)n;
}

int abandon_line(LineEditor* e, int status) {
    e->move_cursor((int)e->line.size(), e->position);
    flush_output();
    input.line.clear();
    input.line_pending = false;
    return status;
}

int read_edited_line(Value* dest, int32_t max) {
    terminal_size(&term.width, &term.rows);
    term.column = std::min(term.column, term.width - 1);
    LineEditor e{term.column, term.width};
    input.line.clear();
    for (;;) {
        if (int status = console_status()) return abandon_line(&e, status);
        if (input.queue.empty() && input.input_ended) return abandon_line(&e, 0);
        int c = next_byte(4);
        if (c < 0) continue;
        switch (c) {
        case 27: editor_escape(&e); break;
        case 8:
            if (e.position > 0) {
                e.move_cursor(e.position - 1, e.position);
                e.position--;
                e.delete_at_position();
            }
            break;
        case 127: e.delete_at_position(); break;
        case 9: e.complete(); break;
        case 10: case 13:
            editor_enter(&e);
            flush_output();
            return hand_out(dest, max);
        default:
            input.tab_count = 0;
            if (c >= 32) e.insert_byte((uint8_t)c);
            break;
        }
        if (input.queue.empty()) flush_output();
    }
}

// Plain input: the next line as it came (the end of input ends the last one).
int read_plain_line(Value* dest, int32_t max) {
    for (;;) {
        if (int status = console_status()) return status;
        size_t lf = input.queue.find('\n');
        if (lf != std::string::npos) {
            input.line.assign(input.queue, 0, lf + 1);
            input.queue.erase(0, lf + 1);
            break;
        }
        if (input.input_ended) {
            if (input.queue.empty()) return 0;
            input.line = input.queue + "\n";
            input.queue.clear();
            break;
        }
        flush_output();
        input.want_more = true;
        bool ready = wait_console_input(0);
        input.want_more = false;
        if (!ready) console_failure("ZAVIL console error (4)");
        service_sources(true);
    }
    std::string text = input.line.substr(0, input.line.size() - 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    console_history_add(text);
    return hand_out(dest, max);
}

int read_raw(Value* dest, int32_t max) {
    while (input.queue.empty() && console_status() == 0 && !input.input_ended) {
        flush_output();
        if (!wait_console_input(0)) console_failure("ZAVIL console error (3)");
        service_sources(true);
    }
    size_t n = std::min(input.queue.size(), (size_t)max);
    append_series_units(val_series(dest), input.queue.data(), (uint32_t)n);
    input.queue.erase(0, n);
    return (int)n;
}

// ---- completion ----------------------------------------------------------------------------

bool starts_with(const char* text, size_t length, const std::string& prefix, bool fold_case) {
    if (length < prefix.size()) return false;
    if (!fold_case) return std::memcmp(text, prefix.data(), prefix.size()) == 0;
    return strncasecmp(text, prefix.data(), prefix.size()) == 0;
}

void global_word_candidates(const std::string& prefix, std::vector<std::string>* names) {
    Frame* f = global_frame;
    uint32_t n = std::min(frame_length(f), frame_words(f)->tail);
    for (uint32_t i = 0; i < n; ++i) {
        Value* key = frame_key(f, i);
        if (!is_any_word_type(val_type(key)) || is_unset(frame_value(f, i))) continue;
        uint32_t sym = val_word_sym(key);
        if (starts_with(symbol_text(sym), symbol_length(sym), prefix, false))
            names->emplace_back(symbol_text(sym), symbol_length(sym));
    }
}

// The directory listing system/console/lookup gives for a partly typed file;
// a failing lookup (or a prefix that is no file) offers nothing.
void file_candidates(const std::string& prefix, std::string* name_part, std::vector<std::string>* names) {
    Value* lookup = console_field(CF_LOOKUP);
    if (!lookup || !is_function_type(val_type(lookup))) return;
    size_t slash = prefix.rfind('/');
    *name_part = prefix.substr(slash == std::string::npos ? 1 : slash + 1);
    GcProtectScope protect;
    Value function = *lookup;
    push_gc_protect(&function);
    CatchFrame frame;
    try {
        Series* scanned = scan_text_to_block(prefix.data(), (uint32_t)prefix.size());
        protect_series(scanned);
        if (scanned->tail != 1 || !is_type(ser_cell(scanned, 0), T_FILE)) return;
        Value file = *ser_cell(scanned, 0);
        push_gc_protect(&file);
        Value listing = *call_function_args(&function, 1, &file);
        if (!is_block_type(val_type(&listing))) return;
        for (Value* item = val_block_at(&listing); !is_end(item); ++item) {
            if (!is_string_type(val_type(item)) || ser_width(val_series(item)) != 1) continue;
            const char* text = reinterpret_cast<const char*>(val_bytes_at(item));
            if (starts_with(text, val_length(item), *name_part, true)) names->emplace_back(text, val_length(item));
        }
    } catch (const RaisedError&) {
        frame.restore();
        names->clear();
    }
}

void LineEditor::list_candidates(const std::vector<std::string>& names, bool words) {
    move_cursor(0, position);
    for (size_t i = 0; i < line.size(); ++i) terminal_put_byte(' ');
    move_cursor(0, (int)line.size());
    GcProtectScope protect;
    Series* block = make_block(nullptr, (uint32_t)names.size());
    protect_series(block);
    for (const std::string& name : names) {
        Value item;
        if (words) {
            init_word_cell(&item, intern_word(name.data(), (uint32_t)name.size()));
        } else {
            set_string_value(&item, name.data(), (uint32_t)name.size());
            set_val_type(&item, T_FILE);
        }
        append_value(block, &item);
    }
    Value shown;
    set_series_value(&shown, T_BLOCK, block, 0);
    Series* text = form_value(&shown, nullptr);
    terminal_put_bytes(ser_chars(text), text->tail);
    terminal_put_text("\r\n");
    // The line starts again at the new row's first column.
    start = term.column;
    write_from(0);
    move_cursor(position, (int)line.size());
}

void LineEditor::complete() {
    input.tab_count++;
    size_t from = 0;
    for (size_t i = (size_t)position; i > 0; --i)
        if (line[i - 1] == ' ') {
            from = i;
            break;
        }
    while (from < (size_t)position && line[from] == '[') from++;
    if (from >= (size_t)position) return;
    std::string prefix = line.substr(from, (size_t)position - from);

    std::vector<std::string> names;
    std::string name_part = prefix;
    bool words = prefix[0] != '%';
    if (words) global_word_candidates(prefix, &names);
    else file_candidates(prefix, &name_part, &names);
    if (names.empty()) return;
    size_t typed = name_part.size();

    if (names.size() == 1) {
        // File names match without regard to case, but the file system
        // minds it: a name typed in another case is typed again as listed.
        if (names[0].compare(0, typed, name_part) != 0) {
            input.queue.append(typed, '\b');
            typed = 0;
        }
        input.queue.append(names[0], typed, std::string::npos);
        if (words) input.queue.push_back(' ');
        input.tab_count = 0;
        return;
    }
    if (input.tab_count <= 1) {
        size_t added = 0;
        for (;; ++added) {
            size_t at = typed + added;
            if (at >= names[0].size()) break;
            char next = names[0][at];
            bool same = std::all_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return at < n.size() && n[at] == next; });
            if (!same) break;
            input.queue.push_back(next);
        }
        if (added) input.tab_count = 0;
        return;
    }
    list_candidates(names, words);
    input.tab_count = 0;
}

// ---- printing ---------------------------------------------------------------------------------

struct DepthGuard {
    DepthGuard() { ++print_depth; }
    ~DepthGuard() { --print_depth; }
};

void output_hook(const char* bytes, size_t length) { console_print_text(bytes, length); }
void flush_hook() { flush_output(); }

// A failed echo turns echo off: the port is closed (a failure to close is
// no news) and system/ports/echo becomes none.
void stop_echo(Value* echo) {
    set_none(ports_field(PORTS_ECHO));
    CatchFrame frame;
    try {
        do_port_action(echo, A_CLOSE);
    } catch (const RaisedError&) {
        frame.restore();
    }
}

}  // namespace

// ---- the console's interface ------------------------------------------------------------------

int console_write_bytes(const char* bytes, size_t count) {
    console_setup();
    service_sources(false);
    if (!terminal_mode()) {
        for (size_t done = 0; done < count && console_status() == 0;) {
            size_t k = std::min<size_t>(count - done, 100);
            plain_put_bytes(bytes + done, k);
            done += k;
            if (done < count) service_sources(false);
        }
        act_on_output_failure();
        return console_status();
    }
    terminal_size(&term.width, &term.rows);
    term.column = std::min(term.column, term.width - 1);
    term.row = std::min(term.row, term.rows - 1);
    for (size_t i = 0; i < count && console_status() == 0; ++i) {
        terminal_put_byte((uint8_t)bytes[i]);
        if (i % 100 == 99) service_sources(false);
        if (term.out.size() >= 4096) flush_terminal();
    }
    flush_terminal();
    act_on_output_failure();
    return console_status();
}

int console_print_text(const char* text, size_t count) {
    Value* output = ports_field(PORTS_OUTPUT);
    if (print_depth > 0 || !output || !is_type(output, T_PORT)) {
        console_write_bytes(text, count);
        return 0;
    }
    if (port_state_flags(output) & PORT_CLOSED) return 0;
    DepthGuard depth;
    GcProtectScope protect;
    Value out = *output;
    push_gc_protect(&out);
    Value echo = *ports_field(PORTS_ECHO);
    push_gc_protect(&echo);
    Value string;
    set_string_value(&string, text, (uint32_t)count);
    push_gc_protect(&string);
    // The echo's error is raised once, after the text has gone out in its
    // place among the rest of the output.
    Value echo_error;
    set_none(&echo_error);
    push_gc_protect(&echo_error);
    if (is_type(&echo, T_PORT)) {
        CatchFrame frame;
        try {
            // No /part: the refinement cells are none.
            do_port_action(&echo, A_INSERT, &string, NONE_VALUE, NONE_VALUE);
        } catch (const RaisedError&) {
            frame.restore();
            echo_error = *thrown_error;
            stop_echo(&echo);
        }
    }
    if (output_fault != OutputFault::NONE && (port_flags(&out) & PORT_STD_HANDLE)) {
        console_write_bytes(text, count);  // to standard error, or nowhere
    } else {
        bool raised_before = output_fault_raised;
        CatchFrame frame;
        try {
            do_port_action(&out, A_INSERT, &string, NONE_VALUE, NONE_VALUE);
        } catch (const RaisedError&) {
            frame.restore();
            // Standard output's own failure is the script's to see.
            if (output_fault_raised && !raised_before) {
                Value error = *thrown_error;
                push_gc_protect(&error);
                throw_error_value(&error);
            }
            // Any other output port that cannot take the text must not lose
            // it (nor recurse through the error printer): it goes to the
            // console itself.
            console_write_bytes(text, count);
        }
    }
    if (is_type(&echo_error, T_ERROR)) throw_error_value(&echo_error);
    return 0;
}

int console_read(Value* dest, int32_t max, bool wait, bool raw) {
    console_setup();
    if (!is_string_type(val_type(dest)) || ser_width(val_series(dest)) != 1) raise_error_1(ERR_INVALID_ARG, dest);
    GcProtectScope protect;
    Value target = *dest;
    push_gc_protect(&target);
    if (max <= 0) return 0;
    if (input.line_pending) return hand_out(&target, max);
    if (!wait) {
        service_sources(true);
        if (int status = console_status()) return status;
        if (input.queue.empty()) return input.input_ended ? 0 : CONSOLE_NOTHING_QUEUED;
    }
    if (raw) return read_raw(&target, max);
    try {
        return terminal_mode() ? read_edited_line(&target, max) : read_plain_line(&target, max);
    } catch (...) {
        // A halt from completion abandons the edited line.
        input.line.clear();
        input.line_pending = false;
        throw;
    }
}

int console_read_multiline(std::string* buffer) {
    buffer->clear();
    int brace = 0, bracket = 0;
    bool in_string = false;
    for (;;) {
        Value* port = ports_field(PORTS_INPUT);
        if (!port || !is_type(port, T_PORT)) return CONSOLE_INPUT_ENDED;
        GcProtectScope protect;
        Value in = *port;
        push_gc_protect(&in);
        Value one;
        set_integer(&one, 1);
        Value line = *do_port_action(&in, A_PICK, &one);
        if (!is_string_type(val_type(&line))) {
            int status = console_status();
            return status ? status : CONSOLE_INPUT_ENDED;
        }
        push_gc_protect(&line);
        const char* text = reinterpret_cast<const char*>(val_bytes_at(&line));
        uint32_t length = val_length(&line);
        buffer->append(text, length);
        for (uint32_t i = 0; i < length; ++i) {
            char c = text[i];
            if (c == '"' && brace <= 0) in_string = !in_string;
            else if (in_string) { if (c == '^') ++i; }
            else if (c == '[' && brace <= 0) bracket++;
            else if (c == ']' && brace <= 0) bracket--;
            else if (c == '{') brace++;
            else if (c == '}') brace--;
        }
        if (in_string) {
            Value quote;
            set_string_value(&quote, "\"", 1);
            push_gc_protect(&quote);
            raise_error_2(ERR_MISSING, &line, &quote);
        }
        std::string prompt;
        if (brace > 0) prompt.assign(1, '{').append((size_t)4 * (size_t)std::max(brace + bracket, 0), ' ');
        else if (bracket > 0) prompt.assign(1, '[').append((size_t)4 * (size_t)bracket, ' ');
        else return (int)std::min<size_t>(buffer->size(), 0x7FFFFFFF);
        if (console_echo_enabled()) console_write_bytes(prompt.data(), prompt.size());
        buffer->push_back('\n');
    }
}

void console_queue_byte(uint8_t byte) {
    console_setup();
    if (console_status() != 0) return;
    input.queue.push_back((char)byte);
}

int console_poll_interrupt() {
    console_setup();
    service_sources(false);
    return console_status();
}

int console_poll_pending() {
    console_setup();
    service_sources(!input.stdin_is_a_port);
    return (int)std::min<size_t>(input.queue.size(), 0x7FFFFFFF);
}

void console_clear_interrupt() {
    clear_console_interrupt();
    if (terminal_mode()) terminal_discard_input();
    input.queue.clear();
}

void console_report_escape() {
    console_clear_interrupt();
    Value* text = console_field(CF_ESCAPE);
    if (!text) return;
    GcProtectScope protect;
    Series* shown = mold_to_string(text, true, false, 64);
    protect_series(shown);
    print_bytes(ser_chars(shown), shown->tail);
    print_newline();
    flush_output();
}

bool console_break_signal() {
    Value* b = console_field(CF_BREAK);
    if (!b) return false;
    if (is_any_word_type(val_type(b)) && strcasecmp(symbol_text(val_word_sym(b)), "signal") == 0) {
        GcProtectScope protect;
        Series* block = make_block(nullptr, 1);
        protect_series(block);
        Value word;
        init_word_cell(&word, intern_word("escape"));
        append_value(block, &word);
        Value event;
        set_series_value(&event, T_BLOCK, block, 0);
        append_to_system_port_queue(&event);
    }
    if (!is_type(b, T_LOGIC) || !val_logic(b)) return false;
    raise_console_interrupt();
    input.queue.clear();
    return true;
}

bool wait_console_input(int milliseconds) {
    if (terminal_mode()) terminal_set_escape_breaks(break_is_true());
    WaitList list = {nullptr, nullptr};
    WaitNode* node = wait_node_alloc();
    node->kind = WAIT_CONSOLE;
    wait_list_append(&list, node);
    if (milliseconds != 0) {
        WaitNode* timer = wait_node_alloc();
        wait_node_set_timer(timer, milliseconds);
        wait_list_append(&list, timer);
    }
    try {
        wait_for_events(&list);
    } catch (...) {
        wait_list_free_all(&list);
        throw;
    }
    bool ready = node->flags & WAIT_READY;
    wait_list_free_all(&list);
    return ready;
}

bool console_input_ready() {
    if (!input.initialised) return standard_input_readable();
    if (!input.want_more && !input.queue.empty()) return true;
    if (input.input_ended) return true;
    if (terminal_mode()) return terminal_input_waiting() || terminal_input_ended();
    return standard_input_readable();
}

bool console_echo_enabled() {
    console_setup();
    return echo_flag;
}

bool console_read_line(std::string* line) {
    line->clear();
    GcProtectScope protect;
    Value buffer;
    set_string_value(&buffer, "", 0);
    push_gc_protect(&buffer);
    for (;;) {
        int n = console_read(&buffer, 4096, true, false);
        if (n <= 0) return false;
        if (val_length(&buffer) > 0 && val_bytes_at(&buffer)[val_length(&buffer) - 1] == '\n') break;
    }
    line->assign(reinterpret_cast<const char*>(val_bytes_at(&buffer)), val_length(&buffer) - 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

// ---- the console scheme ---------------------------------------------------------------------

Value* console_device(Value* frame, int action) {
    Value* port = frame;
    switch (action) {
    case A_INIT:
        *RESULT_VALUE = *port;
        return RESULT_VALUE;
    case A_OPEN:
        set_port_flags(port, port_flags(port) | PORT_DIRECT);
        set_string_value(port_state_field(port, PS_MISC), "", 0);
        set_port_state_int(port, PS_TAIL, 0);
        return UNSET_VALUE;
    case A_READ: {
        uint32_t flags = port_flags(port);
        int n = console_read(frame + 1, port_state_int(port, PS_NUM), !(flags & PORT_NO_WAIT), flags & PORT_BINARY);
        set_integer(RESULT_VALUE, n);
        return RESULT_VALUE;
    }
    case A_WRITE: {
        int32_t num = port_state_int(port, PS_NUM);
        int status = 0;
        if (num != 0) {
            const Value* data = frame + 1;
            if (!is_string_type(val_type(data)) || ser_width(val_series(data)) != 1) raise_error_1(ERR_INVALID_ARG, data);
            uint32_t length = val_length(data);
            uint32_t n = num < 0 || (uint32_t)num > length ? length : (uint32_t)num;
            std::string bytes(reinterpret_cast<const char*>(val_bytes_at(data)), n);
            status = console_write_bytes(bytes.data(), bytes.size());
        }
        set_integer(RESULT_VALUE, status);
        return RESULT_VALUE;
    }
    case A_CLOSE:
        set_unset(port_state_field(port, PS_MISC));
        return UNSET_VALUE;
    case A_AWAKE:
        return NONE_VALUE;
    default:
        raise_bad_port_action(action);
    }
}

int console_port_wait_hook(WaitNode* node, Value* port) {
    node->kind = WAIT_CONSOLE;
    node->data = *port;
    return WAIT_NODE_FILLED;
}

// ---- start-up ---------------------------------------------------------------------------------

static void set_file_value(Value* cell, const std::string& text) {
    set_string_value(cell, text.data(), (uint32_t)text.size());
    set_val_type(cell, T_FILE);
}

// A local directory as a file! ending in one slash.
static void set_directory_path(Value* cell, const std::string& local) {
    std::string path = local_to_file_path(local.data(), (uint32_t)local.size());
    if (path.empty() || path.back() != '/') path += '/';
    set_file_value(cell, path);
}

void init_console_and_paths() {
    register_device(intern_word("console"), console_device, console_port_wait_hook);
    if (Value* history = console_field(CF_HISTORY)) set_series_value(history, T_BLOCK, make_block(nullptr, 100), 0);
    {
        GcDisableScope no_collection;
        std::string current = get_process_dir();
        if (Value* path = object_field(SYS_SCRIPT, SCRIPT_PATH); path && !current.empty())
            set_directory_path(path, current);
        const char* home = std::getenv("HOME");
        if (Value* cell = object_field(SYS_OPTIONS, OPTIONS_HOME)) {
            if (home && home[0] == '%') {
                std::string text = home + 1;
                if (text.empty() || text.back() != '/') text += '/';
                set_file_value(cell, text);
            } else if (home && *home) {
                set_directory_path(cell, home);
            } else if (!current.empty()) {
                set_directory_path(cell, current);
            }
        }
        if (Value* cell = object_field(SYS_USER, USER_HOME); cell && home && *home) set_directory_path(cell, home);
        const std::string& program = startup_options.program;
        if (Value* cell = object_field(SYS_OPTIONS, OPTIONS_BOOT); cell && !program.empty())
            set_file_value(cell, local_to_file_path(program.data(), (uint32_t)program.size()));
    }
    Value* in = ports_field(PORTS_INPUT);
    Value* out = ports_field(PORTS_OUTPUT);
    if (!in || !out) return;
    if (boot_flags() & OPT_NOWINDOW) {
        // Standard input belongs to its file port: the console leaves it alone.
        input.stdin_is_a_port = true;
        *in = *make_std_handle_port(0);
        *ports_field(PORTS_OUTPUT) = *make_std_handle_port(1);
    } else {
        *in = *make_console_port(0);
        *ports_field(PORTS_OUTPUT) = *make_console_port(1);
        // A terminal is raw from here on: otherwise what is typed before the
        // first output echoes twice and is not seen as waiting.
        console_setup();
    }
    console_output = output_hook;
    console_flush = flush_hook;
}

void standard_output_failed(int error_number) {
    note_output_failure(error_number);
    act_on_output_failure();
}

int finish_standard_output() {
    flush_output();
    if (output_fault == OutputFault::NONE) return 0;
    if (output_fault == OutputFault::BROKEN_PIPE) return 141;
    if (!output_fault_raised && system_frame) {
        // Found only by the last flush: nothing can catch it now, so it is
        // reported as an uncaught error would be, on standard error.
        output_fault_raised = true;
        GcProtectScope protect;
        Value name;
        standard_output_name(&name);
        push_gc_protect(&name);
        Value end;
        set_end(&end);
        Value error = *make_error_with_args(ERR_WRITE_ERROR, &name, nullptr, &end);
        push_gc_protect(&error);
        set_none(error_slot(&error, ES_NEAR));
        set_none(error_slot(&error, ES_WHERE));
        OutputHook saved = console_output;
        console_output = write_to_stderr;
        print_error(&error);
        console_output = saved;
    }
    return 1;
}
