// Image decoder fuzz driver: the codec fixtures, mutated (bits flipped, bytes
// and fields overwritten with edge values, cut short, spliced), through the
// BMP, GIF, PNG and JPEG decoders. 516 or another raised error is a fine
// answer; a crash, a sanitizer report or a hang is not. Each input's bytes sit
// in an allocation of exactly their length, so a read past the end is a
// sanitizer report. A decoded opaque image must also survive save/png and
// save/bmp round trips unchanged. Inputs come from (seed, iteration) alone.
#include "core/error.h"
#include "core/eval.h"
#include "core/gc.h"
#include "core/load.h"
#include "core/startup.h"
#include "core/types/image.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A non-negative `only` overrides `iterations` and runs that single iteration; -1 means the whole
// range. `seconds` is a soft cap, looked at between inputs and not while a decoder is working.
struct Options {
    uint64_t seed = 1, iterations = 10000;
    double seconds = 60;
    long only = -1;
    std::string fixtures;
};

// splitmix64: the state advances by a fixed step and the output is a mix of it, so equal starting
// states give equal sequences on every machine. Replaying a run depends on this.
struct Random {
    uint64_t state;
    explicit Random(uint64_t s) : state(s) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. A bound of 0 gives 0 instead of dividing by zero, and takes no number from
    // the sequence.
    uint32_t below(uint32_t n) { return n ? (uint32_t)(next() % n) : 0; }
};

// `format` is one of the letters B, G, P and J, which `decode` switches on.
struct Fixture { std::string name; std::vector<uint8_t> bytes; char format; };
std::vector<Fixture> fixtures;

// Fills `fixtures` with the files whose extension is known and skips the rest. Fails if the
// directory cannot be opened or fewer than four files were taken.
bool load_fixtures(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, and `run` picks fixtures by index, so without the sort the same
    // seed could choose different files on another machine. Adding or removing a fixture also
    // changes what a seed produces.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::string ext = n.size() > 4 ? n.substr(n.size() - 4) : "";
        // The extension is the last four characters, compared with case: "a.png" gives 'P', while
        // "a.PNG" gives 0 and is skipped.
        char format = ext == ".bmp" ? 'B' : ext == ".gif" ? 'G' : ext == ".png" ? 'P' : ext == ".jpg" ? 'J' : 0;
        if (!format) continue;
        std::ifstream in(dir + "/" + n, std::ios::binary);
        fixtures.push_back({n, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), format});
    }
    return fixtures.size() >= 4;
}

// Applies one to six edits in place. The loop stops once the buffer is empty, which a cut at
// offset 0 can cause, so `at` is a valid index whenever an edit starts.
void mutate(std::vector<uint8_t>& b, Random& rng) {
    static const uint32_t edges[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    int count = 1 + (int)rng.below(6);
    for (int k = 0; k < count && !b.empty(); ++k) {
        // Headers and chunk fields sit near the front: aim there half the time.
        uint32_t at = rng.below(2) ? rng.below((uint32_t)std::min<size_t>(b.size(), 64)) : rng.below((uint32_t)b.size());
        switch (rng.below(7)) {
        case 0: b[at] ^= (uint8_t)(1u << rng.below(8)); break;
        case 1: b[at] = (uint8_t)rng.next(); break;
        // Writes an edge value as a field of 1, 2 or 4 bytes in either byte order, since BMP and
        // GIF store numbers little-endian and PNG and JPEG big-endian. 0x100 at width 2 becomes 01
        // 00 or 00 01. A field that would cross the end is clipped.
        case 2: {
            uint32_t v = edges[rng.below(sizeof edges / sizeof edges[0])];
            int width = 1 << rng.below(3);
            bool big = rng.below(2);
            for (int i = 0; i < width && at + i < b.size(); ++i)
                b[at + i] = (uint8_t)(big ? v >> (8 * (width - 1 - i)) : v >> (8 * i));
            break;
        }
        case 3: b.resize(at); break;
        // Inserts up to 63 bytes taken from elsewhere in the same input. They are copied to
        // `piece` first because a vector must not insert a range of itself.
        case 4: {
            uint32_t from = rng.below((uint32_t)b.size()), n = rng.below(64);
            std::vector<uint8_t> piece(b.begin() + from, b.begin() + std::min<size_t>(b.size(), from + n));
            b.insert(b.begin() + at, piece.begin(), piece.end());
            break;
        }
        // Removes 1 to 16 bytes, fewer when the end is nearer, which shifts later fields away from
        // where lengths and offsets say they are.
        case 5: b.erase(b.begin() + at, b.begin() + std::min<size_t>(b.size(), at + 1 + rng.below(16))); break;
        default: for (uint32_t i = at; i < b.size() && i < at + 8; ++i) b[i] = 0xFF; break;
        }
    }
}

// A binary! whose data is exactly the input, in an allocation of its own.
Series* input_series = nullptr;
// The buffer the series was created with, put back after every input so that the series does not
// keep a pointer to freed memory.
void* input_series_own_data = nullptr;

// Aims the one shared series at the caller's buffer, so only one input can be live at a time and
// the value is valid only until `run` puts the series' own data back. `tail` and `size` both equal
// the length, leaving no spare room past the input.
Value input_value(uint8_t* data, size_t length) {
    set_ser_data(input_series, data);
    input_series->tail = (uint32_t)length;
    input_series->size = (uint32_t)length;
    Value v;
    set_series_value(&v, T_BINARY, input_series, 0);
    return v;
}

Value* decode(char format, const Value* binary) {
    switch (format) {
    case 'B': return decode_bmp(binary);
    case 'G': return decode_gif(binary);
    case 'P': return decode_png(binary);
    default: return decode_jpeg(binary);
    }
}

// Sizes are compared first, so memcmp covers the same number of bytes in both images, at 4 per
// pixel: 2x3 compares 24.
bool same_pixels(const Value* a, const Value* b) {
    const ImageHeader *ha = image_header(a), *hb = image_header(b);
    if (ha->width != hb->width || ha->height != hb->height) return false;
    return std::memcmp(image_pixels(a), image_pixels(b), (size_t)ha->width * ha->height * 4) == 0;
}

// save/png and save/bmp of an opaque image give back its pixels.
bool round_trips(const Value* image) {
    // Images with alpha or without pixels pass unchecked. The product is taken in 64 bits so that
    // large dimensions do not wrap.
    if (image_has_alpha(image, false) || image_header(image)->width * (int64_t)image_header(image)->height == 0) return true;
    Value encoded = *png_encode(image);
    // Decoding may allocate, so the encoded binary is protected from a collection while it is
    // being read.
    push_gc_protect(&encoded);
    Value back = *decode_png(&encoded);
    if (!same_pixels(image, &back)) return false;
    encoded = *encode_bmp(image);
    back = *decode_bmp(&encoded);
    return same_pixels(image, &back);
}

void start_runtime() {
    StartupOptions options;
    options.flags |= OPT_NOWINDOW;
    boot_interpreter(&options);
}

// Reported when the process ends inside a decoder (a fatal internal error).
uint64_t current_seed = 0;
// Stays -1 until the loop starts, so an exit during boot is not blamed on an iteration. These are
// globals because an atexit handler takes no arguments.
long current_iteration = -1;
bool run_finished = false;

// Runs on exit() and on return from main, but not when a signal or abort() kills the process.
void report_unfinished() {
    if (!run_finished && current_iteration >= 0)
        std::fprintf(stderr, "image_fuzz: ended during iteration %ld; repeat with --seed %llu --only %ld\n",
                     current_iteration, (unsigned long long)current_seed, current_iteration);
}

// `ran` counts inputs that finished without a failure, refused ones included. `status` becomes the
// exit code.
struct RunResult { uint64_t ran = 0, refused = 0; int status = 0; };

// Thread entry point. `result` is static so that the pointer handed to pthread_join outlives this
// thread's stack.
void* run(void* arg) {
    const Options& opt = *static_cast<const Options*>(arg);
    static RunResult result;
    set_stack_base();
    try {
        start_runtime();
    } catch (...) {
        std::fprintf(stderr, "image_fuzz: the interpreter does not boot\n");
        result.status = 1;
        return &result;
    }
    // One rooted series serves every input. Its data pointer is moved between buffers that the
    // loop allocates and frees itself.
    input_series = make_series(1, 1, false);
    input_series_own_data = ser_data(input_series);
    add_root_string(input_series);
    set_ser_flag(input_series, SER_EXTERNAL);
    auto start = std::chrono::steady_clock::now();
    uint64_t first = opt.only >= 0 ? (uint64_t)opt.only : 0;
    // `--only 37` gives the range 37 to 38, end excluded, whatever `iterations` says.
    uint64_t last = opt.only >= 0 ? first + 1 : opt.iterations;
    for (uint64_t i = first; i < last; ++i) {
        current_iteration = (long)i;
        // Each iteration gets its own generator, so one can be repeated without running those
        // before it. Changing the number or order of the draws below changes what an old seed and
        // iteration reproduce.
        Random rng(opt.seed ^ (i * 0xD1B54A32D192ED03ull));
        const Fixture& f = fixtures[rng.below((uint32_t)fixtures.size())];
        std::vector<uint8_t> bytes = f.bytes;
        if (i % 16) mutate(bytes, rng);  // every 16th input is a fixture as it is
        // One time in ten the decoder is drawn from all four, so decoders also meet data of
        // another format.
        char format = rng.below(10) ? f.format : "BGPJ"[rng.below(4)];
        // malloc(0) may return null, so an empty input still gets a one-byte block, with its
        // length passed as 0.
        uint8_t* data = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        {
            CatchFrame frame;
            GcProtectScope scope;
            try {
                Value binary = input_value(data, bytes.size());
                push_gc_protect(&binary);
                Value decoded = *decode(format, &binary);
                push_gc_protect(&decoded);
                // An error raised during the round trip lands in the same catch as a decoding
                // error and counts as refused.
                if (val_type(&decoded) == T_IMAGE && !round_trips(&decoded)) {
                    std::fprintf(stderr, "image_fuzz: iteration %llu (%s): a save round trip changed the pixels\n",
                                 (unsigned long long)i, f.name.c_str());
                    result.status = 1;
                }
            } catch (const RaisedError&) {
                frame.restore();
                ++result.refused;
            } catch (...) {
                std::fprintf(stderr, "image_fuzz: iteration %llu (%s) threw something other than a raised error\n",
                             (unsigned long long)i, f.name.c_str());
                result.status = 1;
            }
        }
        // Must come before the free and before the collection below, so that the rooted series
        // never refers to a released buffer.
        set_ser_data(input_series, input_series_own_data);
        input_series->tail = 0;
        input_series->size = 1;
        std::free(data);
        if (result.status) {
            std::fprintf(stderr, "image_fuzz: repeat with --seed %llu --only %llu\n",
                         (unsigned long long)opt.seed, (unsigned long long)i);
            break;
        }
        ++result.ran;
        // After iterations 63, 127 and so on, garbage is collected and the time checked, so a run
        // can pass its cap by up to 64 inputs.
        if ((i & 63) == 63) {
            collect_garbage();
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            if (spent.count() > opt.seconds) break;
        }
    }
    return &result;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seed") opt.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--iterations") opt.iterations = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--seconds") opt.seconds = std::strtod(argv[i + 1], nullptr);
        else if (a == "--only") opt.only = std::strtol(argv[i + 1], nullptr, 10);
        else if (a == "--fixtures") opt.fixtures = argv[i + 1];
        else { std::fprintf(stderr, "image_fuzz: unknown option %s\n", argv[i]); return 2; }
    }
    if (!load_fixtures(opt.fixtures)) {
        std::fprintf(stderr, "image_fuzz: no image fixtures in '%s'\n", opt.fixtures.c_str());
        return 1;
    }
    current_seed = opt.seed;
    std::atexit(report_unfinished);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 64 MiB of stack for the thread that runs the interpreter.
    pthread_attr_setstacksize(&attr, size_t(64) << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run, &opt) != 0) return 1;
    void* out = nullptr;
    // `opt` lives on this stack and the thread reads it, so main has to wait here before it can
    // return.
    pthread_join(thread, &out);
    // Set before main returns, because returning runs `report_unfinished`, which would otherwise
    // report a completed run as cut off.
    run_finished = true;
    auto* result = static_cast<RunResult*>(out);
    std::printf("image_fuzz: %llu inputs, %llu refused, seed %llu\n", (unsigned long long)result->ran,
                (unsigned long long)result->refused, (unsigned long long)opt.seed);
    return result->status;
}
