// The console's terminal emulator: the bytes a script prints become VT100
// operations on the terminal, with the cursor kept here, or plain text with
// LF line ends when the console is not a terminal. Its state persists between
// writes, so a control sequence may be split across them.
#include "ports/console_internal.h"
#include "core/boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace console_internal {

TerminalState term;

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

}  // namespace console_internal
