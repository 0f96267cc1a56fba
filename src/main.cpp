// The program's entry point: the interpreter runs on a thread with a large
// stack so that the stack guard (a budget well inside it) raises
// stack-overflow long before the real stack ends.
#include "core/startup.h"
#include "host/event_loop.h"

#include <malloc.h>
#include <pthread.h>
#include <csignal>
#include <cstdio>

namespace {
struct RunArgs { int argc; char** argv; int result; };

void* interpreter_thread(void* p) {
    RunArgs* r = static_cast<RunArgs*>(p);
    parse_command_line(r->argc, r->argv, &startup_options);
    r->result = run_interpreter(&startup_options);
    return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    install_interrupt_handler();
    // One heap for every thread: a thread's own heap grows a page at a time,
    // each step a system call, which start-up would pay over a hundred times.
    mallopt(M_ARENA_MAX, 1);
    RunArgs run{argc, argv, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64u * 1024 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, interpreter_thread, &run) != 0) {
        std::fputs("zavil: cannot start the interpreter thread\n", stderr);
        return 100;
    }
    pthread_join(thread, nullptr);
    return run.result;
}
