// The terminal layer: termios raw mode, its restoration on every way out, and
// the reader thread. The reader blocks in read(2) on standard input; a lone
// ESC (nothing follows within a short pause) is the Escape key, so it can
// interrupt a running script at once. Its state is allocated once and never
// freed, because the thread may still run while the process exits.
#include "terminal.h"
#include "event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Posted to wake the message pump when keys arrive (the number of the
// window's character message, outside every notification band).
constexpr uint32_t MSG_CONSOLE_INPUT = 0x102;
// How long the rest of a key sequence may take to follow its ESC.
constexpr int SEQUENCE_PAUSE_MS = 40;

struct termios saved_settings;
std::atomic<bool> raw_active{false};
std::atomic<bool> escape_breaks{true};
std::atomic<bool> input_ended{false};
bool started = false;

struct ReaderState {
    std::mutex lock;
    std::vector<int> events;
};
ReaderState* reader = nullptr;

void restore_at_exit() { terminal_restore(); }

void restore_and_reraise(int signal_number) {
    terminal_restore();
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
    raise(signal_number);
}

// Fatal signals put the terminal back before the default action; a handler
// someone else installed (a sanitizer's) is left alone.
void install_restoring_handlers() {
    for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction old = {};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
        struct sigaction sa = {};
        sa.sa_handler = restore_and_reraise;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(s, &sa, nullptr);
    }
}

// ---- the reader ----------------------------------------------------------------------------

// Bytes of standard input with a small push-back, read in the reader thread.
struct KeySource {
    unsigned char buffer[256];
    int length = 0, next = 0;

    // The next byte; -1 when none came within timeout_ms (< 0: wait for it),
    // -2 when the input ended.
    int get(int timeout_ms) {
        while (next >= length) {
            if (timeout_ms >= 0) {
                pollfd p = {0, POLLIN, 0};
                int n = poll(&p, 1, timeout_ms);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return -1;
            }
            ssize_t got = read(0, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return -2;
            length = (int)got;
            next = 0;
        }
        return buffer[next++];
    }
    void unget() { if (next > 0) --next; }
};

void deliver(std::initializer_list<int> keys) {
    {
        std::lock_guard<std::mutex> guard(reader->lock);
        reader->events.insert(reader->events.end(), keys);
    }
    post_host_message(MSG_CONSOLE_INPUT, 0);
}

// Escape with break on, and Ctrl-C: keys typed ahead are dropped with it.
void interrupt_from_keyboard() {
    {
        std::lock_guard<std::mutex> guard(reader->lock);
        reader->events.clear();
    }
    raise_console_interrupt();
}

void escape_key() {
    if (escape_breaks) interrupt_from_keyboard();
    else deliver({TERMINAL_ESCAPE_KEY});
}

void deliver_csi(char final_byte) { deliver({0x1b, '[', final_byte}); }
void deliver_tilde(char digit) { deliver({0x1b, '[', digit, '~'}); }

// After ESC [: parameters, intermediates and the final byte. Keys known to
// the console are delivered in its form; a cursor report (final R) passes as
// it came; anything else (function keys, paste brackets) is dropped.
void read_control_sequence(KeySource* in) {
    char text[40];
    int length = 0;
    int c;
    for (;;) {
        c = in->get(SEQUENCE_PAUSE_MS);
        if (c < 0) return;
        if (c >= 0x40 && c <= 0x7e) break;
        if (c < 0x20) { in->unget(); return; }
        if (length < (int)sizeof text - 1) text[length++] = (char)c;
    }
    text[length] = 0;
    int first = atoi(text);
    switch (c) {
    case 'A': case 'B': case 'C': case 'D': deliver_csi((char)c); return;
    case 'H': deliver_tilde('1'); return;
    case 'F': deliver_tilde('4'); return;
    case 'R': {
        std::lock_guard<std::mutex> guard(reader->lock);
        reader->events.push_back(0x1b);
        reader->events.push_back('[');
        for (int i = 0; i < length; ++i) reader->events.push_back((unsigned char)text[i]);
        reader->events.push_back('R');
        break;
    }
    case '~':
        switch (first) {
        case 1: case 7: deliver_tilde('1'); return;
        case 4: case 8: deliver_tilde('4'); return;
        case 2: deliver_tilde('2'); return;
        case 3: deliver({127}); return;
        case 5: deliver_tilde('5'); return;
        case 6: deliver_tilde('6'); return;
        default: return;
        }
    default: return;
    }
    post_host_message(MSG_CONSOLE_INPUT, 0);
}

// After ESC O (the application-mode cursor keys).
void read_shift_sequence(KeySource* in) {
    int c = in->get(SEQUENCE_PAUSE_MS);
    switch (c) {
    case 'A': case 'B': case 'C': case 'D': deliver_csi((char)c); break;
    case 'H': deliver_tilde('1'); break;
    case 'F': deliver_tilde('4'); break;
    default: break;
    }
}

void* reader_main(void*) {
    KeySource in;
    for (;;) {
        int c = in.get(-1);
        if (c == -2) break;
        if (c == 0x1b) {
            int d = in.get(SEQUENCE_PAUSE_MS);
            if (d == -2) { escape_key(); break; }
            if (d == '[') { read_control_sequence(&in); continue; }
            if (d == 'O') { read_shift_sequence(&in); continue; }
            // A lone ESC, or ESC before an ordinary key (Alt held): the
            // Escape key, then the key itself.
            escape_key();
            if (d >= 0) in.unget();
            continue;
        }
        if (c == 3) { interrupt_from_keyboard(); continue; }
        if (c == 0x7f) c = 8;  // the Backspace key
        deliver({c});
    }
    input_ended = true;
    post_host_message(MSG_CONSOLE_INPUT, 0);
    return nullptr;
}

}  // namespace

bool terminal_is_interactive() { return isatty(0) && isatty(1); }

bool terminal_start() {
    if (started) return raw_active;
    started = true;
    if (!terminal_is_interactive() || tcgetattr(0, &saved_settings) != 0) return false;
    struct termios raw = saved_settings;
    raw.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Output processing stays on: LF reaches the terminal as CR LF (the
    // emulator counts on it), and diagnostics on standard error read as lines.
    raw.c_oflag |= OPOST | ONLCR;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0) return false;
    raw_active = true;
    atexit(restore_at_exit);
    install_restoring_handlers();
    install_interrupt_handler();

    reader = new ReaderState;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The reader must not take the signals the main program handles.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, reader_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (failed) {
        terminal_restore();
        return false;
    }
    return true;
}

bool terminal_active() { return raw_active; }

void terminal_restore() {
    if (!raw_active.exchange(false)) return;
    tcsetattr(0, TCSANOW, &saved_settings);
}

void terminal_set_escape_breaks(bool breaks) { escape_breaks = breaks; }

bool terminal_input_waiting() {
    if (!reader) return false;
    std::lock_guard<std::mutex> guard(reader->lock);
    return !reader->events.empty();
}

void terminal_take_input(std::vector<int>* events) {
    events->clear();
    if (!reader) return;
    std::lock_guard<std::mutex> guard(reader->lock);
    events->swap(reader->events);
}

void terminal_discard_input() {
    if (!reader) return;
    std::lock_guard<std::mutex> guard(reader->lock);
    reader->events.clear();
}

bool terminal_input_ended() { return input_ended; }

void terminal_size(int* columns, int* rows) {
    struct winsize ws = {};
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        *columns = ws.ws_col;
        *rows = ws.ws_row;
        return;
    }
    *columns = 80;
    *rows = 24;
}

bool terminal_write(const char* bytes, size_t length) {
    fflush(stdout);
    while (length > 0) {
        ssize_t n = write(1, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= (size_t)n;
    }
    return true;
}

bool standard_input_readable() {
    pollfd p = {0, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

long standard_input_read(char* buffer, size_t room) {
    for (;;) {
        ssize_t n = read(0, buffer, room);
        if (n < 0 && errno == EINTR) continue;
        return (long)n;
    }
}
