// The program's entry point: the interpreter runs on a thread with a large
// stack so that the stack guard (a budget well inside it) raises
// stack-overflow long before the real stack ends.
#include "core/startup.h"
#include "host/event_loop.h"

#include <malloc.h>
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstring>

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
    // Under a tight address-space limit half the stack still holds the
    // stack guard's budget.
    pthread_t thread;
    int failure = 0;
    for (size_t mib : {64u, 32u}) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, mib * 1024 * 1024);
        failure = pthread_create(&thread, &attr, interpreter_thread, &run);
        pthread_attr_destroy(&attr);
        if (failure == 0) break;
    }
    if (failure != 0) {
        std::fprintf(stderr, "zavil: cannot start the interpreter thread with a 32 MiB stack: %s\n",
                     std::strerror(failure));
        return 100;
    }
    pthread_join(thread, nullptr);
    return run.result;
}
