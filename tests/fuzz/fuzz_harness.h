// Shared harness of the evaluator fuzz drivers: options, a seeded generator,
// the interpreter booted on a large-stack thread with standard input and
// output on /dev/null (printing still goes its real way, through the console
// port) and every outside-world access denied, a watchdog that interrupts an
// iteration running too long (as Ctrl-C would), and one call that evaluates a
// piece of source text and sorts the outcome. An error a script raises is a
// fine outcome; a crash, a sanitizer report, a fatal internal error (exit
// 100), an error escaping `try`, or interpreter state left behind (protect
// stack, collector disable count, call stack) is not.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/gc.h"
#include "core/startup.h"
#include "core/diag.h"
#include "host/event_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzz {

struct Options {
    const char* name = "fuzz";
    uint64_t seed = 1;
    uint64_t iterations = 10000;
    double seconds = 60;
    double iteration_seconds = 3;  // then the watchdog interrupts
    long only = -1;                // run just this iteration
    bool verbose = false;
    bool torture = false;          // collect at every allocation
};

// splitmix64: small, fast, and the same on every machine.
struct Random {
    uint64_t state;
    explicit Random(uint64_t s) : state(s) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return n ? (uint32_t)(next() % n) : 0; }
    bool chance(uint32_t one_in) { return below(one_in) == 0; }
    template <class T, size_t N> const T& pick(const T (&table)[N]) { return table[below((uint32_t)N)]; }
    template <class T> const T& pick(const std::vector<T>& table) { return table[below((uint32_t)table.size())]; }
};

// The generator of one iteration, from (seed, iteration) alone, so
// `--seed S --only N` repeats iteration N of a failing run.
inline Random iteration_random(uint64_t seed, uint64_t iteration) {
    Random rng(seed ^ (iteration * 0xD1B54A32D192ED03ull));
    rng.next();
    return rng;
}

enum class Outcome { Done, Interrupted, Failed };

struct Counters { uint64_t ran = 0, interrupted = 0; int status = 0; };

// Any bytes as a string literal of the language.
inline std::string string_literal(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '^') { out += '^'; out += (char)c; }
        else if (c >= 0x20 && c < 0x7F) out += (char)c;
        else { out += "^("; out += hex[c >> 4]; out += hex[c & 15]; out += ')'; }
    }
    return out + "\"";
}

// Any bytes as a binary literal.
inline std::string binary_literal(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "#{";
    for (unsigned char c : bytes) { out += hex[c >> 4]; out += hex[c & 15]; }
    return out + "}";
}

// ---- the watchdog ------------------------------------------------------------------

class Watchdog {
public:
    explicit Watchdog(double limit) : limit_(limit), thread_([this] { loop(); }) {}
    ~Watchdog() {
        { std::lock_guard<std::mutex> lock(mutex_); stop_ = true; }
        wake_.notify_all();
        thread_.join();
    }
    void start() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true; fired_ = false;
        started_ = std::chrono::steady_clock::now();
    }
    // Ends the iteration; answers whether it was interrupted. A flag raised
    // after the last poll is cleared so it cannot hit the next iteration.
    bool finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        clear_console_interrupt();
        return fired_;
    }
private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            if (!running_ || fired_) continue;
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_;
            if (spent.count() > limit_) { fired_ = true; raise_console_interrupt(); }
        }
    }
    double limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false, running_ = false, fired_ = false;
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

// ---- reporting ----------------------------------------------------------------------

inline const Options*& current_options() { static const Options* o = nullptr; return o; }
inline long& current_iteration() { static long i = -1; return i; }
inline bool& run_finished() { static bool f = false; return f; }
inline int& report_fd() { static int fd = 2; return fd; }

inline void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void report(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) {
        ssize_t ignored = write(2, buffer, (size_t)(n < (int)sizeof buffer ? n : (int)sizeof buffer - 1));
        (void)ignored;
    }
}

inline void report_repeat(uint64_t iteration) {
    const Options& o = *current_options();
    report("%s: repeat with --seed %llu --only %llu%s\n", o.name, (unsigned long long)o.seed,
           (unsigned long long)iteration, o.torture ? " --torture" : "");
}

// A fatal internal error exits from inside the interpreter.
inline void report_unfinished() {
    if (!run_finished() && current_iteration() >= 0) {
        report("%s: ended during iteration %ld\n", current_options()->name, current_iteration());
        report_repeat((uint64_t)current_iteration());
    }
}

// ---- evaluating ---------------------------------------------------------------------


// Source text with its driver definitions evaluated once after the boot, then
// one text per iteration, evaluated at the top level unless the driver runs it
// itself.
struct Driver {
    std::function<std::string()> prelude;
    std::function<std::string(Random&, uint64_t)> iteration;
    std::function<void(const std::string&)> run;
};

// The state an iteration must leave as it found it.
struct Baseline {
    uint32_t protect_depth, call_depth;
    int disabled;
    static Baseline now() { return {gc_protect_depth(), call_stack_depth(), gc_disabled}; }
};

// Evaluates `text` at the top level. The generated text itself catches every
// error the script raises, so anything reaching here is a fault.
inline Outcome evaluate(const Driver& driver, const std::string& text, Watchdog& watchdog, uint64_t iteration) {
    Baseline before = Baseline::now();
    const char* fault = nullptr;
    std::string detail;
    watchdog.start();
    {
        CatchFrame frame;
        try {
            if (driver.run) driver.run(text); else do_string_global(text.c_str());
        } catch (const RaisedError&) {
            frame.restore();
            fault = "an error escaped";
            GcProtectScope scope;
            push_gc_protect(thrown_error);
            Value id = *error_slot(thrown_error, ES_ID);
            if (is_any_word_type(val_type(&id))) detail = symbol_text(val_word_sym(&id));
        } catch (const HaltToErrorLevel&) {
            frame.restore();
            fault = "halted to the error level";
        } catch (const QuitToTopLevel&) {
            frame.restore();
            fault = "quit";
        } catch (const std::exception& e) {
            frame.restore();
            fault = "threw a C++ exception";
            detail = e.what();
        } catch (...) {
            frame.restore();
            fault = "threw something unknown";
        }
    }
    bool interrupted = watchdog.finish();
    // Tracing is a harmless thing a random call may switch on.
    trace_eval = false;
    trace_flags = 0;
    if (interrupted && fault && std::strcmp(fault, "halted to the error level") == 0) return Outcome::Interrupted;
    if (interrupted && !fault) return Outcome::Interrupted;  // raised after the last poll
    Baseline after = Baseline::now();
    if (!fault && after.disabled != before.disabled) fault = "left the collector disabled";
    if (!fault && after.protect_depth != before.protect_depth) fault = "left values on the protect stack";
    if (!fault && after.call_depth != before.call_depth) fault = "left entries on the call stack";
    // A driver's own check (a lost value, a wrong answer) leaves its
    // description in the global word fz-fault.
    if (!fault) {
        Value* cell = global_value_cell(intern_word("fz-fault"));
        if (cell && val_type(cell) == T_STRING) {
            fault = "failed a check";
            detail.assign(ser_chars(val_series(cell)), val_series(cell)->tail);
            set_none(cell);
        }
    }
    if (!fault) return Outcome::Done;
    report("%s: iteration %llu %s%s%s\n", current_options()->name, (unsigned long long)iteration, fault,
           detail.empty() ? "" : ": ", detail.c_str());
    gc_disabled = before.disabled;
    set_gc_protect_depth(before.protect_depth);
    unwind_call_stack(before.call_depth);
    report_repeat(iteration);
    return Outcome::Failed;
}

// ---- the global words --------------------------------------------------------------

// What every global word refers to (and whether it is protected) once the
// driver's definitions are made, put back before each iteration: a random
// call may set, unset or protect any word it finds in a block (`copy`, `none`
// ...), and each iteration must depend on (seed, iteration) alone.
class GlobalSnapshot {
public:
    void take() {
        Series* values = frame_values(global_frame);
        cell_ = alloc_root_cell();
        set_series_value(cell_, T_BLOCK, copy_block_part(values, 0, 0, false), 0);
        flags_.clear();
        for (uint32_t i = 0; i < values->tail; ++i) flags_.push_back(frame_key(global_frame, i)->flags2);
    }
    void restore() const {
        Series* saved = val_series(cell_);
        Series* values = frame_values(global_frame);
        for (uint32_t i = 0; i < values->tail; ++i) {
            Value* key = frame_key(global_frame, i);
            if (i < saved->tail) {
                *frame_value(global_frame, i) = *ser_cell(saved, i);
                key->flags2 = (uint8_t)((key->flags2 & ~VF2_PROTECTED) | (flags_[i] & VF2_PROTECTED));
            } else {
                set_unset(frame_value(global_frame, i));
                key->flags2 &= (uint8_t)~VF2_PROTECTED;
            }
        }
    }
private:
    Value* cell_ = nullptr;
    std::vector<uint8_t> flags_;
};

// ---- the run --------------------------------------------------------------------------



// Every outside-world class is denied (an attempt raises), stdin is empty and
// everything printed is dropped.
inline const char* LOCKDOWN =
    "secure [file throw net throw shell throw library throw registry throw]";

struct RunContext { const Options* options; const Driver* driver; Counters counters; };

inline void* run_thread(void* p) {
    RunContext& run = *static_cast<RunContext*>(p);
    const Options& opt = *run.options;
    set_stack_base();
    try {
        StartupOptions startup;
        startup.flags |= OPT_NOWINDOW;
        boot_interpreter(&startup);
    } catch (...) {
        report("%s: the interpreter does not boot\n", opt.name);
        run.counters.status = 1;
        return nullptr;
    }
    // Printing goes its real way, through the console port, to standard
    // output, which run_main pointed at /dev/null.
    Watchdog watchdog(opt.iteration_seconds);
    {
        std::string prelude = std::string(LOCKDOWN) + "\n" + (run.driver->prelude ? run.driver->prelude() : "");
        CatchFrame frame;
        try {
            do_string_global(prelude.c_str());
        } catch (...) {
            frame.restore();
            report("%s: the driver's own definitions failed\n", opt.name);
            run.counters.status = 1;
            return nullptr;
        }
    }
    GlobalSnapshot globals;
    globals.take();
    if (opt.torture) set_torture_mode(true);
    auto start = std::chrono::steady_clock::now();
    uint64_t first = opt.only >= 0 ? (uint64_t)opt.only : 0;
    uint64_t last = opt.only >= 0 ? first + 1 : opt.iterations;
    for (uint64_t i = first; i < last; ++i) {
        current_iteration() = (long)i;
        Random rng = iteration_random(opt.seed, i);
        globals.restore();
        std::string text = run.driver->iteration(rng, i);
        if (opt.verbose || opt.only >= 0) report("iteration %llu: %s\n", (unsigned long long)i, text.c_str());
        Outcome outcome = evaluate(*run.driver, text, watchdog, i);
        if (outcome == Outcome::Failed) { run.counters.status = 1; break; }
        if (outcome == Outcome::Interrupted) {
            run.counters.interrupted++;
            if (opt.verbose) report("iteration %llu interrupted\n", (unsigned long long)i);
        }
        ++run.counters.ran;
        if ((i & 63) == 63) {
            collect_garbage();
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            if (spent.count() > opt.seconds) {
                report("%s: time cap of %.0f s reached\n", opt.name, opt.seconds);
                break;
            }
        }
    }
    if (!run.counters.status) collect_garbage();  // everything left must still mark cleanly
    return nullptr;
}

inline bool parse_options(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--seed" && has_value) opt.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--iterations" && has_value) opt.iterations = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seconds" && has_value) opt.seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--iteration-seconds" && has_value) opt.iteration_seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--only" && has_value) opt.only = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--torture") opt.torture = true;
        else if (a == "--verbose") opt.verbose = true;
        else return false;
    }
    return true;
}

// The whole program: options, quiet standard streams, the driver thread.
inline int run_main(const char* name, int argc, char** argv, const Driver& driver) {
    static Options opt;
    opt.name = name;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s [--seed N] [--iterations N] [--seconds S] [--iteration-seconds S]"
                     " [--only N] [--torture] [--verbose]\n", name);
        return 2;
    }
    current_options() = &opt;
    std::atexit(report_unfinished);
    // The summary goes to the real standard output; the interpreter's own
    // output (the console port writes there too) goes nowhere, and any read
    // of standard input ends at once.
    std::fflush(stdout);
    int summary_fd = dup(1);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) { dup2(null_fd, 0); dup2(null_fd, 1); close(null_fd); }

    static RunContext run{&opt, &driver, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(512) << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run_thread, &run) != 0) {
        report("%s: cannot start the driver thread\n", name);
        return 1;
    }
    pthread_join(thread, nullptr);
    run_finished() = true;
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "%s: %llu iterations, %llu interrupted by the watchdog, %llu collections, seed %llu%s\n",
                          name, (unsigned long long)run.counters.ran, (unsigned long long)run.counters.interrupted,
                          (unsigned long long)gc_stats.collections, (unsigned long long)opt.seed,
                          opt.torture ? ", torture mode" : "");
    if (summary_fd >= 0 && n > 0) { ssize_t ignored = write(summary_fd, line, (size_t)n); (void)ignored; }
    return run.counters.status;
}

}  // namespace fuzz
