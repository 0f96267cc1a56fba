// The host message queue: a mutex-guarded queue woken through an eventfd,
// polled together with the watched descriptors, with timer 2 as the poll
// timeout. Only the main thread pumps; any thread may post.
#include "event_loop.h"

#include <poll.h>

// Lets one thread sleep on posted messages, descriptor readiness, a one-shot timer and the console
// interrupt all at once. Posting adds to the locked queue and then bumps the eventfd, which ends
// the pump's poll; the interrupt sets an atomic flag and bumps the same eventfd. Each pump pass
// serves queued messages first, then the flag and the timer, and polls only when none of these
// gave it work. The watch list and the deadline have no lock, so they belong to the pumping
// thread.
static_assert(HOST_READABLE == POLLIN && HOST_WRITABLE == POLLOUT, "readiness bits are poll's");
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <vector>

namespace {

struct Watch { int fd; short events; uint32_t message; };

std::mutex queue_lock;
std::deque<std::pair<uint32_t, uint64_t>> queue;
int wake_fd = -1;
std::vector<Watch> watches;
HostMessageHandler handler = nullptr;
int64_t timer_deadline = -1;  // tick count, or -1
std::atomic<bool> interrupt_flag{false};

void ensure_wake_fd() {
    // Non-blocking, so reading an eventfd whose count is already zero returns at once.
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Runs in signal context, so it keeps to an atomic store and write(), and takes no lock. The flag
// is set before the wake-up, so a woken waiter sees it.
void on_sigint(int) {
    interrupt_flag = true;
    if (wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

struct SignalSetup {
    SignalSetup() {
        struct sigaction sa = {};
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
};

}  // namespace

uint64_t host_tick_count() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250.
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void install_interrupt_handler() {
    static SignalSetup signals;
    (void)signals;
    ensure_wake_fd();
}

void set_host_message_handler(HostMessageHandler h) {
    install_interrupt_handler();
    handler = h;
}

void post_host_message(uint32_t message, uint64_t param) {
    ensure_wake_fd();
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        queue.emplace_back(message, param);
    }
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored;
}

void watch_descriptor(int fd, short events, uint32_t message) {
    // A descriptor has at most one entry: watching it again replaces its events and message.
    for (Watch& w : watches)
        if (w.fd == fd) { w.events = events; w.message = message; return; }
    watches.push_back({fd, events, message});
}

void unwatch_descriptor(int fd) {
    for (size_t i = 0; i < watches.size(); ++i)
        if (watches[i].fd == fd) { watches.erase(watches.begin() + (long)i); return; }
}

void watch_standard_input() { watch_descriptor(0, POLLIN, 0); }
void unwatch_standard_input() { unwatch_descriptor(0); }

// At tick 10000, 250 ms gives deadline 10250; 0 ms is due on the next pump pass.
void set_host_timer(int ms) { timer_deadline = ms < 0 ? -1 : (int64_t)(host_tick_count() + (uint64_t)ms); }

bool pump_host_messages() {
    ensure_wake_fd();
    for (;;) {
        std::deque<std::pair<uint32_t, uint64_t>> pending;
        {
            std::lock_guard<std::mutex> guard(queue_lock);
            // Takes the whole queue and releases the lock before any handler runs, so a handler
            // may post without deadlock; what it posts waits for a later pass.
            pending.swap(queue);
        }
        bool handled = false;
        for (auto& [message, param] : pending) {
            if (message == MSG_QUIT) return false;
            if (handler) handler(message, param);
            handled = true;
        }
        // A pending interrupt counts as work, so the pump returns to its caller and does not sleep
        // until the flag is cleared.
        if (interrupt_flag) handled = true;
        if (timer_deadline >= 0 && (int64_t)host_tick_count() >= timer_deadline) {
            // Disarmed before the handler runs, so that the handler can set the timer again.
            timer_deadline = -1;
            if (handler) handler(MSG_TIMER, 0);
            handled = true;
        }
        if (handled) return true;
        std::vector<pollfd> fds;
        // The eventfd takes index 0, so watch i sits at i + 1 in the poll set.
        fds.push_back({wake_fd, POLLIN, 0});
        for (const Watch& w : watches) fds.push_back({w.fd, w.events, 0});
        int timeout = -1;
        if (timer_deadline >= 0) {
            int64_t left = timer_deadline - (int64_t)host_tick_count();
            // With deadline 1500 at tick 1480 this is 20 ms. A deadline that has just passed must
            // give 0, as a negative timeout would make poll wait without end.
            timeout = left < 0 ? 0 : (int)left;
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) continue;  // a signal: look again
        if (fds[0].revents) {
            uint64_t count;
            ssize_t ignored = read(wake_fd, &count, sizeof count);
            (void)ignored;
        }
        // poll also reports hang-ups and errors that were not asked for; they reach the handler in
        // the parameter too.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents && handler) { handler(watches[i - 1].message, (uint64_t)fds[i].revents); handled = true; }
        if (handled) return true;
    }
}

void raise_console_interrupt() { on_sigint(0); }
bool console_interrupt_pending() { return interrupt_flag; }
void clear_console_interrupt() { interrupt_flag = false; }

bool wait_until_readable(int fd) {
    ensure_wake_fd();
    for (;;) {
        if (interrupt_flag) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) continue;  // a signal: SIGINT sets the flag looked at above
        // An interrupt that arrived during the poll wins over data that is ready.
        if (fds[0].revents) return !interrupt_flag;
        // Posted messages wake the pump, which looks at its queue first: the
        // count may be taken here.
        uint64_t count;
        ssize_t ignored = read(wake_fd, &count, sizeof count);
        (void)ignored;
    }
}
