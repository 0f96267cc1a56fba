// The host message queue and pump: the one place the program sleeps.
// Services post numbered messages (socket 0x400 + slot, lookups 0x600 + id,
// serial 0x700 + slot, tray 0x705, timer 2) from any thread; the main thread
// pumps them with `pump_host_messages`, which polls an eventfd, the watched
// descriptors and a timeout, and hands each message to the installed handler
// (the console window procedure's part that sets the wait flags).
#pragma once

#include <cstdint>

enum HostMessage : uint32_t {
    MSG_TIMER = 2,          // the console window's timer 2
    MSG_SOCKET_BASE = 0x400,
    MSG_LOOKUP_BASE = 0x600,
    MSG_SERIAL_BASE = 0x700,
    MSG_TRAY = 0x705,
    MSG_SOUND_DONE = 0x3BD,  // a sound buffer finished playing (wakes the waits)
    MSG_QUIT = 0x12,
};

using HostMessageHandler = void (*)(uint32_t message, uint64_t param);
void set_host_message_handler(HostMessageHandler handler);

// Thread-safe: queues a message and wakes the pump.
void post_host_message(uint32_t message, uint64_t param);

// Readiness bits, the same values as poll(2)'s, so callers need no
// platform header.
constexpr short HOST_READABLE = 0x001, HOST_WRITABLE = 0x004;

// Watches a descriptor: while armed, readiness posts `message` (once per pump
// pass that sees it). `events` are readiness bits.
void watch_descriptor(int fd, short events, uint32_t message);
void unwatch_descriptor(int fd);
// Watches standard input for data or its end (message 0): a wait on the console.
void watch_standard_input();
void unwatch_standard_input();

// Sets timer 2 to fire after ms milliseconds (< 0 kills it).
void set_host_timer(int ms);

// Waits until at least one message was handled or the timer fired; answers
// false when a quit message arrived.
bool pump_host_messages();

uint64_t host_tick_count();  // milliseconds, monotonic

// The console interrupt (escape or Ctrl-C): raised by the terminal layer or
// SIGINT, taken by the evaluator's periodic poll.
void install_interrupt_handler();  // Ctrl-C raises the console interrupt
void raise_console_interrupt();
bool console_interrupt_pending();
void clear_console_interrupt();
// Sleeps until fd can be read (data, its end or a failure); false when the
// console interrupt came first, so that a blocking read stays interruptible.
bool wait_until_readable(int fd);
