// Scanner fuzz driver: feeds random bytes, notation-shaped noise, every
// truncation of a set of literals, mutations of them and very deep nesting to
// `scan_source`. A syntax error (a raised error) is a fine answer; a crash, a
// sanitizer report, a fatal internal error or a hang (CTest's timeout) is not.
// Every iteration draws its input from (seed, iteration) alone, so
// `scan_fuzz --seed S --only N` repeats iteration N of a failing run.
#include "core/scan.h"
#include "core/startup.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/gc.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The interpreter runs on a thread with a large stack; the driver does too,
// so the stack guard, not the real stack end, bounds deep nesting.
constexpr size_t DRIVER_STACK_BYTES = size_t(512) << 20;

struct Options {
    uint64_t seed = 1;
    uint64_t iterations = 10000;
    double seconds = 60;
    long only = -1;  // run just this iteration
    bool verbose = false;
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
};

// One sample of each kind of token, valid and broken, for truncation and
// mutation.
struct Seed { const char* text; size_t length; };
#define SEED(literal) Seed{literal, sizeof(literal) - 1}
const Seed SEEDS[] = {
    SEED("a b c"),
    SEED("a: 1 :a 'a a/b/c a/b: :a/b 'a/b a/1: /ref"),
    SEED("a:b http://x.y/z?q=1 ftp://u@h/p"),
    SEED("+ - -- < <= <> >> > >= << -abc a<b> a>b . a.b .5 ,5"),
    SEED("0 1 -2147483648 2147483648 12345678901 1'000 007"),
    SEED("1.5 1,5 -1.5e10 1e 1E+308 1e400 .5e-3"),
    SEED("$1 -$1.50 USD$12,50 EUR$ $ $1e5"),
    SEED("1:30 -1:30:45.123456789123 12:00AM 12:59:59pm 13:00PM 1:30.5 596523:0"),
    SEED("1-Jan-2000 1-Jan-2000/10:30:00+8:00 1/1/2000 2000-01-31 31-Jan-99 29-Feb-1900 29-Feb-2000"),
    SEED("1-Jan-2000abc 16383-12-31 1.Dec.2010 1-janu-2000 1-Jan-2000/23:59:59-1230 1-Jan-2000/25:00"),
    SEED("#\"a\" #\"\" #\"^(esc)\" #\"^(escape)\" #\"^(41)\" #\"^-\" #\"ab\""),
    SEED("\"plain\" \"^(41)^(tab)^(line)^(null)\" \"^(xyz\" \"^/^-^!^^\" \"unterminated"),
    SEED("{braced {nested} ^{ ^} text\nover lines} {unclosed { brace"),
    SEED("#{} #{00FF} #{0F0} 2#{01010101} 2#{0101} 64#{QUJD} 64#{QUI=} 64#{QQ==} 16#{ FF ee }"),
    SEED("1x2 -1x-2 1x 10X20 1.2.3 1.2.3.4.5.6.7.8.9.10 1.2.3.4.5.6.7.8.9.10.11 255.256.0 1..2"),
    SEED("%file %/abs/path %\"with space\" %a%20b %a%00b % %a:b %a\\b\\c %dir/"),
    SEED("a@b.c user@host %40@x @bad a@b@c"),
    SEED("#issue #123-456 ## #[none] #[true] #[object! [a: 1]]"),
    SEED("<tag> <a href=\"x>y\"> </close> <unclosed \"<\">"),
    SEED("[a [b [c]] (d (e))] ] ) [ ("),
    SEED("; comment only"),
    SEED("a ; comment\r\nb\rc\n"),
    SEED("a\0b c"),
    SEED("\xA0\x7F\x01\x1F\x80\xFF word\xE9"),
    SEED("a/(1 + 2)/b 'a/b/c: :a/b/c 1/2/3 a/ /"),
    SEED("^ ^a \\a ' : :' '1 '+1 +a +$1 -$ #"),
};
#undef SEED

// Characters the scanner treats specially, weighted towards delimiters.
const char NOTATION[] =
    "[](){}\"/;@%\\:'<>+-.,#$^ \n\r\t0123456789abcdefxXeE:/#{}[]\"";

std::vector<uint8_t> random_bytes(Random& rng, uint32_t max_length) {
    std::vector<uint8_t> out(rng.below(max_length + 1));
    for (auto& b : out) b = (uint8_t)rng.next();
    return out;
}

std::vector<uint8_t> notation_noise(Random& rng, uint32_t max_length) {
    std::vector<uint8_t> out(rng.below(max_length + 1));
    for (auto& b : out) b = (uint8_t)NOTATION[rng.below(sizeof NOTATION - 1)];
    return out;
}

std::vector<uint8_t> seed_bytes(size_t index) {
    const Seed& s = SEEDS[index];
    return std::vector<uint8_t>(s.text, s.text + s.length);
}

std::vector<uint8_t> mutate(Random& rng, std::vector<uint8_t> in) {
    constexpr size_t seed_count = sizeof SEEDS / sizeof SEEDS[0];
    for (uint32_t edits = 1 + rng.below(8); edits; --edits) {
        size_t at = in.empty() ? 0 : rng.below((uint32_t)in.size());
        switch (rng.below(6)) {
        case 0: if (!in.empty()) in[at] ^= (uint8_t)(1u << rng.below(8)); break;
        case 1: in.insert(in.begin() + at, (uint8_t)NOTATION[rng.below(sizeof NOTATION - 1)]); break;
        case 2: if (!in.empty()) in.erase(in.begin() + at); break;
        case 3: {  // duplicate a slice
            size_t len = rng.below((uint32_t)(in.size() - at) + 1);
            std::vector<uint8_t> slice(in.begin() + at, in.begin() + at + len);
            in.insert(in.begin() + at, slice.begin(), slice.end());
            break;
        }
        case 4: {  // splice in another seed
            auto other = seed_bytes(rng.below(seed_count));
            in.insert(in.begin() + at, other.begin(), other.end());
            break;
        }
        default: in.resize(at); break;  // truncate
        }
    }
    return in;
}

std::vector<uint8_t> deep_nesting(Random& rng) {
    static const char* const openers[] = {"[", "(", "a/(", "#[block! ", "[[("};
    const char* open = openers[rng.below(5)];
    uint32_t depth = 1000 + rng.below(200000);
    std::string text;
    for (uint32_t i = 0; i < depth; ++i) text += open;
    if (rng.chance(2)) text += std::string(depth, ']');  // closed, partly mismatched
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The input of one iteration. The first iterations walk every truncation of
// every seed; after that the kinds are drawn at random.
std::vector<uint8_t> make_input(uint64_t seed, uint64_t iteration) {
    constexpr size_t seed_count = sizeof SEEDS / sizeof SEEDS[0];
    uint64_t walked = iteration;
    for (size_t s = 0; s < seed_count; ++s) {
        auto bytes = seed_bytes(s);
        if (walked <= bytes.size()) { bytes.resize(walked); return bytes; }
        walked -= bytes.size() + 1;
    }
    Random rng(seed ^ (iteration * 0xD1B54A32D192ED03ull));
    rng.next();
    if (rng.chance(400)) return deep_nesting(rng);
    switch (rng.below(4)) {
    case 0: return random_bytes(rng, 256);
    case 1: return notation_noise(rng, 512);
    default: return mutate(rng, seed_bytes(rng.below(seed_count)));
    }
}

// Raising a syntax error needs the System object (the error prototype), so
// the driver boots the whole interpreter, short of the start-up script.
void start_runtime() {
    StartupOptions options;
    options.flags |= OPT_NOWINDOW;
    boot_interpreter(&options);
}

// Reported when the process ends before the run completes (a fatal internal
// error exits from inside the scanner).
uint64_t current_seed = 0;
long current_iteration = -1;
bool run_finished = false;

void report_unfinished() {
    if (!run_finished && current_iteration >= 0)
        std::fprintf(stderr, "scan_fuzz: ended during iteration %ld; repeat with --seed %llu --only %ld\n",
                     current_iteration, (unsigned long long)current_seed, current_iteration);
}

// The input of a repeated iteration, as a C string literal.
void print_escaped(const std::vector<uint8_t>& input) {
    std::fputc('"', stderr);
    for (uint8_t c : input) {
        if (c == '"' || c == '\\') std::fprintf(stderr, "\\%c", c);
        else if (c >= 0x20 && c < 0x7F) std::fputc(c, stderr);
        else std::fprintf(stderr, "\\x%02X\"\"", c);
    }
    std::fputs("\"\n", stderr);
}


struct RunResult { uint64_t ran = 0, raised = 0; int status = 0; };

void* run(void* arg) {
    const Options& opt = *static_cast<const Options*>(arg);
    static RunResult result;
    set_stack_base();
    try {
        start_runtime();
    } catch (...) {
        // A fuzz run that cannot boot has tested nothing: that is a failure.
        std::fprintf(stderr, "scan_fuzz: the interpreter does not boot\n");
        result.status = 1;
        return &result;
    }
    auto start = std::chrono::steady_clock::now();
    uint64_t first = opt.only >= 0 ? (uint64_t)opt.only : 0;
    uint64_t last = opt.only >= 0 ? first + 1 : opt.iterations;
    for (uint64_t i = first; i < last; ++i) {
        current_iteration = (long)i;
        std::vector<uint8_t> input = make_input(opt.seed, i);
        // Exactly the text plus its terminating NUL, so any read past the end
        // is a sanitizer report.
        uint32_t length = (uint32_t)input.size();
        uint8_t* text = new uint8_t[length + 1];
        if (length) std::memcpy(text, input.data(), length);
        text[length] = 0;
        if (opt.verbose) std::fprintf(stderr, "iteration %llu: %u bytes\n", (unsigned long long)i, length);
        if (opt.only >= 0) print_escaped(input);
        {
            CatchFrame frame;
            try {
                scan_source(text, length);
            } catch (const RaisedError&) {
                frame.restore();
                ++result.raised;
            } catch (...) {
                // Only syntax errors may leave the scanner.
                std::fprintf(stderr, "scan_fuzz: iteration %llu threw something other than a raised error;"
                             " repeat with --seed %llu --only %llu\n", (unsigned long long)i,
                             (unsigned long long)opt.seed, (unsigned long long)i);
                result.status = 1;
            }
        }
        delete[] text;
        if (result.status) break;
        ++result.ran;
        if ((i & 255) == 255) {
            collect_garbage();
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            if (spent.count() > opt.seconds) {
                std::fprintf(stderr, "scan_fuzz: time cap of %.0f s reached\n", opt.seconds);
                break;
            }
        }
    }
    return &result;
}

bool parse_options(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--seed" && has_value) opt.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--iterations" && has_value) opt.iterations = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seconds" && has_value) opt.seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--only" && has_value) opt.only = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--verbose") opt.verbose = true;
        else return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: scan_fuzz [--seed N] [--iterations N] [--seconds S] [--only N] [--verbose]\n");
        return 2;
    }
    current_seed = opt.seed;
    std::atexit(report_unfinished);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, DRIVER_STACK_BYTES);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run, &opt) != 0) {
        std::fprintf(stderr, "scan_fuzz: cannot start the driver thread\n");
        return 1;
    }
    void* out = nullptr;
    pthread_join(thread, &out);
    run_finished = true;
    auto* result = static_cast<RunResult*>(out);
    std::printf("scan_fuzz: %llu inputs, %llu raised a syntax error, seed %llu\n",
                (unsigned long long)result->ran, (unsigned long long)result->raised,
                (unsigned long long)opt.seed);
    return result->status;
}
