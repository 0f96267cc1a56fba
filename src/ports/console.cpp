// The console device: its set-up (terminal or plain), the input queue filled
// by the terminal reader or standard input, output and its failures, the
// prompt's multi-line entry and the escape state. The emulator, the line
// editor and the scheme are console_terminal.cpp, console_editor.cpp and
// console_scheme.cpp. Main thread only.
#include "ports/console_internal.h"
#include "ports/port.h"
#include "ports/wait.h"
#include "core/boot.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/mold.h"
#include "core/startup.h"
#include "host/event_loop.h"
#include "host/os_process.h"
#include "host/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

namespace console_internal {

// Gives null when there is no system frame, when the slot holds no object or when the object has
// too few fields; the unsigned comparison turns a negative index away too. The result points at
// the live cell, so a write through it changes the system object.
Value* object_field(int system_slot, int field) {
    if (!system_frame) return nullptr;
    Value* object = system_field(system_slot);
    if (!is_type(object, T_OBJECT)) return nullptr;
    Frame* f = frm(val_object_frame(object));
    return (uint32_t)field < frame_length(f) ? frame_value(f, (uint32_t)field) : nullptr;
}
Value* console_field(int field) { return object_field(SYS_CONSOLE, field); }
Value* ports_field(int field) { return object_field(SYS_PORTS, field); }

ConsoleInputState input;

bool echo_flag = true;
// Above 0 while console_print_text is handing text to a port. A print made from inside that work
// then goes straight to console_write_bytes and cannot recurse through the port.
int print_depth = 0;

// Standard output that failed: after a broken pipe nothing more is written;
// after any other failure the console writes to standard error instead.
enum class OutputFault { NONE, BROKEN_PIPE, FAILED };
OutputFault output_fault = OutputFault::NONE;
bool output_fault_raised = false;  // the one 519 for it has been raised

// Only records the failure: it is acted on where unwinding is safe.
void note_output_failure(int error_number) {
    // The first failure decides: a later error cannot turn a broken pipe into FAILED and send the
    // output to standard error after all.
    if (output_fault != OutputFault::NONE) return;
    output_fault = error_number == EPIPE ? OutputFault::BROKEN_PIPE : OutputFault::FAILED;
    // What stdio still holds for it cannot be written either.
    host_discard_stdout();
}

Value* standard_output_name(Value* cell) {
    set_string_value(cell, "standard output", 15);
    return cell;
}

// Leaves by an exception when it acts, so it is called after the text has been flushed. With no
// top level running it returns and the fault stays recorded for finish_standard_output.
void act_on_output_failure() {
    if (output_fault == OutputFault::NONE || !top_level_running) return;
    if (output_fault == OutputFault::BROKEN_PIPE) {
        // 141 is 128 plus 13, the number of SIGPIPE, which is what a shell reports for a tool that
        // signal ended.
        exit_code = 141;
        throw QuitToTopLevel{1};
    }
    if (output_fault_raised) return;
    // Set before the raise because the raise does not return. Later writes find the flag and carry
    // on to standard error without a second error.
    output_fault_raised = true;
    Value name;
    raise_error_1(ERR_WRITE_ERROR, standard_output_name(&name));
}

void write_to_stderr(const char* bytes, size_t n) { host_write_stderr(bytes, n); }

int console_status() { return console_interrupt_pending() ? CONSOLE_ESCAPE : 0; }

// The integer in the system object wins when it is there; before that object exists the start-up
// options answer, so the console can be set up early.
uint32_t boot_flags() {
    Value* flags = object_field(SYS_OPTIONS, OPTIONS_BOOT_FLAGS);
    if (flags && is_type(flags, T_INTEGER)) return (uint32_t)val_int(flags);
    return startup_options.flags;
}

// Sets up the console on first use: the terminal when standard input and
// output are one (and the console was not turned off), plain text otherwise.
void console_setup() {
    if (input.initialised) return;
    // Set before the terminal is started, so a console call made on the way returns at once and
    // does not start it twice.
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

// The fault picks the destination: the terminal when there is none, standard error after FAILED,
// nowhere after a broken pipe. The buffer is emptied in all three cases, so it cannot grow while
// output is dead.
void flush_terminal() {
    // A carriage return held back goes out before the test for an empty buffer, since it may be
    // the only thing left to send.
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
        if (!host_write_stdout(bytes, n)) note_output_failure(errno);
    } else if (output_fault == OutputFault::FAILED) {
        write_to_stderr(bytes, n);
    }
}

// Records a failure but does not raise it, which lets console_failure and finish_standard_output
// call it on the way out.
void flush_output() {
    if (terminal_mode()) {
        flush_terminal();
    } else if (output_fault == OutputFault::NONE) {
        if (!host_flush_stdout()) note_output_failure(errno);
    }
}

[[noreturn]] void console_failure(const char* text) {
    // The order matters: earlier output goes out first, then the terminal gets its own mode back,
    // and only then does the message appear. The process ends here with status 100 and nothing
    // unwinds.
    flush_output();
    terminal_restore();
    host_write_stderr(text, std::strlen(text));
    host_write_stderr("\n", 1);
    host_exit(100);
}

bool break_is_true() {
    Value* b = console_field(CF_BREAK);
    return b && is_type(b, T_LOGIC) && val_logic(b);
}

// ---- servicing event sources and taking input -------------------------------------------------

void escape_key_pressed() {
    // When the key became an interrupt it is used up. Otherwise it is queued as two ESC bytes,
    // which the line editor can tell from the single ESC that begins an arrow key's sequence.
    if (console_break_signal()) return;
    console_queue_byte(27);
    console_queue_byte(27);
}

void take_terminal_input() {
    // Read again on each call, because a script can change system/console/break at any time.
    terminal_set_escape_breaks(break_is_true());
    if (!terminal_input_waiting()) {
        // The end is noted only when nothing is waiting, so the last bytes typed are still taken
        // first.
        if (terminal_input_ended()) input.input_ended = true;
        return;
    }
    std::vector<int> events;
    terminal_take_input(&events);
    // If Escape raises an interrupt in the middle of a batch, what was queued before it is
    // cleared, and console_queue_byte drops the bytes after it while the interrupt is pending.
    for (int e : events) {
        if (e == TERMINAL_ESCAPE_KEY) escape_key_pressed();
        else console_queue_byte((uint8_t)e);
    }
}

// Piped input is a stream, not typed keys: an interrupt does not drop it.
void take_plain_input() {
    // The test for readable input comes before the read, so polling does not block on a quiet
    // pipe.
    if (input.input_ended || !standard_input_readable()) return;
    char buffer[4096];
    long n = standard_input_read(buffer, sizeof buffer);
    // A read error is treated like the end of input, so a reader stops waiting in both cases.
    if (n <= 0) input.input_ended = true;
    else input.queue.append(buffer, (size_t)n);
}

// The other event sources, and the console's own input when a reader wants it.
void service_sources(bool take_input) {
    poll_event_sources();
    // Terminal input is taken even when no reader asked, because that is how Escape is noticed
    // during long output. Plain input stays unread until it is wanted.
    if (terminal_mode()) take_terminal_input();
    else if (take_input) take_plain_input();
}

// ---- printing ---------------------------------------------------------------------------------

struct DepthGuard {
    DepthGuard() { ++print_depth; }
    // The destructor also runs when an error or a halt passes through, so the depth cannot stay
    // raised and cut later prints off from the port.
    ~DepthGuard() { --print_depth; }
};

void output_hook(const char* bytes, size_t length) { console_print_text(bytes, length); }
void flush_hook() { flush_output(); }

// A failed echo turns echo off: the port is closed (a failure to close is
// no news) and system/ports/echo becomes none.
void stop_echo(Value* echo) {
    // Cleared before the close, so text printed while the port closes is not echoed to it again.
    // The argument is the caller's own copy and still names the port.
    set_none(ports_field(PORTS_ECHO));
    CatchFrame frame;
    try {
        do_port_action(echo, A_CLOSE);
    } catch (const RaisedError&) {
        frame.restore();
    }
}

}  // namespace console_internal

using namespace console_internal;

// ---- the console's interface ------------------------------------------------------------------

int console_write_bytes(const char* bytes, size_t count) {
    console_setup();
    service_sources(false);
    if (!terminal_mode()) {
        // Plain text goes out in pieces of 100 bytes with the event sources serviced between them,
        // so an interrupt can stop a long print: 250 bytes go as 100, 100 and 50, with two chances
        // to stop.
        for (size_t done = 0; done < count && console_status() == 0;) {
            size_t k = std::min<size_t>(count - done, 100);
            plain_put_bytes(bytes + done, k);
            done += k;
            if (done < count) service_sources(false);
        }
        act_on_output_failure();
        return console_status();
    }
    // The window may have been resized since the last write. The cursor is pulled inside the new
    // size: column 119 in a window now 80 wide becomes 79.
    terminal_size(&term.width, &term.rows);
    term.column = std::min(term.column, term.width - 1);
    term.row = std::min(term.row, term.rows - 1);
    for (size_t i = 0; i < count && console_status() == 0; ++i) {
        terminal_put_byte((uint8_t)bytes[i]);
        if (i % 100 == 99) service_sources(false);
        // Keeps the buffer near 4096 bytes however long the text is.
        if (term.out.size() >= 4096) flush_terminal();
    }
    flush_terminal();
    // Comes after the flush, because the flush is what discovers a failed terminal.
    act_on_output_failure();
    return console_status();
}

int console_print_text(const char* text, size_t count) {
    Value* output = ports_field(PORTS_OUTPUT);
    if (print_depth > 0 || !output || !is_type(output, T_PORT)) {
        console_write_bytes(text, count);
        return 0;
    }
    // A closed output port swallows the text: it reaches neither the echo nor the console.
    if (port_state_flags(output) & PORT_CLOSED) return 0;
    DepthGuard depth;
    GcProtectScope protect;
    // The port actions below can run code that changes system/ports, so the ports are copied out
    // of their cells and the copies are protected from the collector.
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
            // Copied before stop_echo, because closing the port can raise an error of its own and
            // replace this one.
            echo_error = *thrown_error;
            stop_echo(&echo);
        }
    }
    if (output_fault != OutputFault::NONE && (port_flags(&out) & PORT_STD_HANDLE)) {
        console_write_bytes(text, count);  // to standard error, or nowhere
    } else {
        // Tells whether the insertion below is what raised the one error for standard output. If
        // it had been raised earlier, the handler writes the text to the console instead of
        // throwing.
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
    // The input queue holds single bytes, so only a string of one-byte units can receive them.
    if (!is_string_type(val_type(dest)) || ser_width(val_series(dest)) != 1) raise_error_1(ERR_INVALID_ARG, dest);
    GcProtectScope protect;
    Value target = *dest;
    push_gc_protect(&target);
    if (max <= 0) return 0;
    // The rest of a line longer than max comes before new input and before the interrupt test.
    // With max 4 the line "abcdef" and its LF is read as "abcd", then as "ef" and the LF.
    if (input.line_pending) return hand_out(&target, max);
    if (!wait) {
        service_sources(true);
        // An interrupt is reported ahead of queued bytes. With an empty queue, 0 means no more
        // will come and -4 means none yet.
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
        // Looked up again for each line, since the code run by the read can replace the input
        // port.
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
            // Quotes and square brackets count only outside braces, and nothing but the closing
            // quote counts inside a string. A caret skips the next character, so ^" does not close
            // the string. The line [ "]" therefore leaves one bracket open.
            if (c == '"' && brace <= 0) in_string = !in_string;
            else if (in_string) { if (c == '^') ++i; }
            else if (c == '[' && brace <= 0) bracket++;
            else if (c == ']' && brace <= 0) bracket--;
            else if (c == '{') brace++;
            else if (c == '}') brace--;
        }
        // A quoted string has to end on its own line; only braces and brackets carry an entry on
        // to the next.
        if (in_string) {
            Value quote;
            set_string_value(&quote, "\"", 1);
            push_gc_protect(&quote);
            raise_error_2(ERR_MISSING, &line, &quote);
        }
        std::string prompt;
        // The prompt shows what is open, with four spaces for each level: one brace inside one
        // bracket gives { and 8 spaces. Surplus closing brackets can make the sum negative, which
        // would become a huge count as size_t, hence the floor of 0.
        if (brace > 0) prompt.assign(1, '{').append((size_t)4 * (size_t)std::max(brace + bracket, 0), ' ');
        else if (bracket > 0) prompt.assign(1, '[').append((size_t)4 * (size_t)bracket, ' ');
        else return (int)std::min<size_t>(buffer->size(), 0x7FFFFFFF);
        if (console_echo_enabled()) console_write_bytes(prompt.data(), prompt.size());
        // Added only when another line follows, so a finished entry does not end in a newline.
        buffer->push_back('\n');
    }
}

void console_queue_byte(uint8_t byte) {
    console_setup();
    // A byte that arrives during a pending interrupt is dropped; clearing the interrupt empties
    // the queue anyway.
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
    // While stdin_is_a_port is set, plain standard input is not drawn into this queue, and the
    // count covers only what is already here.
    service_sources(!input.stdin_is_a_port);
    return (int)std::min<size_t>(input.queue.size(), 0x7FFFFFFF);
}

void console_clear_interrupt() {
    clear_console_interrupt();
    if (terminal_mode()) terminal_discard_input();
    input.queue.clear();
}

void console_report_escape() {
    // Cleared first: console_write_bytes writes nothing while an interrupt is pending, so the
    // message would be lost.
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

// True only when an interrupt was raised. The word signal, in either case of letters, posts a
// block holding the word escape to the system port's queue and still answers false, so
// escape_key_pressed queues the key as well.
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

// Waits for console input; 0 milliseconds means no time limit. Answers false when the wait ended
// without the console being ready. It takes no input itself, so the caller services the sources
// afterwards.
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
    // Read before the list is freed, because the node goes with it.
    bool ready = node->flags & WAIT_READY;
    wait_list_free_all(&list);
    return ready;
}

bool console_input_ready() {
    // Asking must not set the console up, so before first use only standard input itself is
    // consulted.
    if (!input.initialised) return standard_input_readable();
    // A reader that needs a whole line sets want_more, and the part of a line already queued then
    // does not count as ready.
    if (!input.want_more && !input.queue.empty()) return true;
    // The end of input counts as ready, so that a waiting reader wakes up and sees it.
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
        // Each call appends to the buffer, so a line of 5000 characters arrives as 4096 bytes and
        // then the rest; the loop ends at the LF. An escape or the end of input discards the
        // pieces read so far.
        int n = console_read(&buffer, 4096, true, false);
        if (n <= 0) return false;
        if (val_length(&buffer) > 0 && val_bytes_at(&buffer)[val_length(&buffer) - 1] == '\n') break;
    }
    line->assign(reinterpret_cast<const char*>(val_bytes_at(&buffer)), val_length(&buffer) - 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

void standard_output_failed(int error_number) {
    note_output_failure(error_number);
    act_on_output_failure();
}

int finish_standard_output() {
    // Text still buffered may fail only now, so the flush comes before the fault is looked at.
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
        // The error printer writes through this hook. Pointing it at standard error for the one
        // report keeps the text away from the output that failed.
        console_output = write_to_stderr;
        print_error(&error);
        console_output = saved;
    }
    return 1;
}
