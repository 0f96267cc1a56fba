// The port natives: open, close, read, write, read-io, write-io, update, query,
// get-modes, set-modes, input? and connected?, and the whole-file read and
// write behind load, do, script? and save. Refinements become port flags
// through one table; every action runs through the port dispatcher, and read,
// write and the whole-file operations never leave their port open.
#include "ports/port_io.h"
#include "ports/console.h"
#include "ports/wait.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/types/handlers.h"

#include <algorithm>
#include <cmath>

// Actions and natives handled by the same code below keep these slots alike.
ZV_SAME_SLOT(get_modes_args, set_modes_args, modes);


namespace {

// ---- refinements into flags ------------------------------------------------------------------

enum NativeColumn { COLUMN_OPEN = 0, COLUMN_READ, COLUMN_WRITE };
enum ArgumentUse { NO_ARGUMENT, TO_NUM, TO_WITH, TO_CUSTOM, TO_INDEX, ALLOW_WORDS, MODE_WORDS };

struct RefinementRow {
    const char* word;
    int8_t slot[3];  // frame slot in open, read, write; -1 where the native lacks it
    uint32_t sets;
    uint32_t conflicts;
    ArgumentUse argument;
};

// In this order: a conflict is reported by the first row whose bits clash.
const RefinementRow refinement_rows[] = {
    {"binary", {open_args::binary, read_args::binary, write_args::binary}, PORT_BINARY, PORT_LINES | PORT_WITH,
     NO_ARGUMENT},
    {"string", {open_args::string, read_args::string, write_args::string}, 0, PORT_BINARY, NO_ARGUMENT},
    {"direct", {open_args::direct, read_args::direct, write_args::direct}, PORT_DIRECT, PORT_SEEK, NO_ARGUMENT},
    {"seek", {open_args::seek, -1, -1}, PORT_SEEK, PORT_DIRECT, NO_ARGUMENT},
    {"new", {open_args::new_, -1, -1}, PORT_NEW, 0, NO_ARGUMENT},
    {"read", {open_args::read, -1, -1}, PORT_READ, PORT_APPEND, NO_ARGUMENT},
    {"write", {open_args::write, -1, -1}, PORT_WRITE, 0, NO_ARGUMENT},
    {"append", {-1, -1, write_args::append}, PORT_APPEND, PORT_READ, NO_ARGUMENT},
    {"no-wait", {open_args::no_wait, read_args::no_wait, write_args::no_wait}, PORT_NO_WAIT, 0, NO_ARGUMENT},
    {"lines", {open_args::lines, read_args::lines, write_args::lines}, PORT_LINES, PORT_SEEK | PORT_BINARY,
     NO_ARGUMENT},
    {"part", {-1, read_args::part, write_args::part}, PORT_PART, 0, TO_NUM},
    {"with", {open_args::with, read_args::with, write_args::with}, PORT_WITH, PORT_BINARY, TO_WITH},
    {"allow", {open_args::allow, -1, write_args::allow}, PORT_ALLOW, 0, ALLOW_WORDS},
    {"mode", {open_args::mode, read_args::mode, write_args::mode}, PORT_MODE, 0, MODE_WORDS},
    {"custom", {open_args::custom, read_args::custom, write_args::custom}, PORT_CUSTOM, 0, TO_CUSTOM},
    {"skip", {open_args::skip, read_args::skip, -1}, PORT_SKIP, 0, TO_INDEX},
};
constexpr int MODE_WORD_ROWS = 10;  // /mode names the first ten rows

bool refined(const Value* v) { return is_type(v, T_LOGIC) && val_logic(v); }

bool word_is(const Value* word, const char* text) {
    return is_any_word_type(val_type(word)) && val_word_canon(word) == symbol_canon(intern_word(text));
}

int32_t integer_argument(const Value* v) {
    if (is_type(v, T_INTEGER)) return val_int(v);
    if (is_type(v, T_DECIMAL)) {
        double d = std::trunc(val_decimal(v));
        if (std::isnan(d)) return 0;
        return d > 2147483647.0 ? 0x7FFFFFFF : d < -2147483648.0 ? (int32_t)0x80000000 : (int32_t)d;
    }
    raise_error_1(ERR_INVALID_ARG, v);
}

void add_row_bits(const Value* port, const RefinementRow& row) {
    uint32_t flags = port_flags(port) | row.sets;
    set_port_flags(port, flags);
    uint32_t clash = flags & row.conflicts;
    if (!clash) return;
    for (const RefinementRow& r : refinement_rows) {
        if (!(r.sets & clash)) continue;
        Value word;
        init_word_cell(&word, intern_word(r.word), T_REFINEMENT);
        raise_error_1(ERR_BAD_REFINE, &word);
    }
}

void apply_allow_words(const Value* port, const Value* access) {
    static const struct { const char* word; uint32_t bits; } allow_words[] = {
        {"read", PORT_ALLOW_READ}, {"write", PORT_ALLOW_WRITE}, {"execute", PORT_ALLOW_EXECUTE}};
    for (const Value* v = val_block_at(access); !is_end(v); ++v) {
        if (!is_any_word_type(val_type(v))) raise_error_1(ERR_INVALID_ARG, v);
        uint32_t bits = 0;
        for (const auto& w : allow_words)
            if (word_is(v, w.word)) bits = w.bits;
        if (!bits) raise_error_1(ERR_INVALID_ARG, v);
        set_port_flags(port, port_flags(port) | bits);
    }
}

void apply_mode_words(const Value* port, const Value* words, NativeColumn column) {
    for (const Value* v = val_block_at(words); !is_end(v); ++v) {
        const RefinementRow* found = nullptr;
        if (is_any_word_type(val_type(v)))
            for (int i = 0; i < MODE_WORD_ROWS; ++i)
                if (refinement_rows[i].slot[column] >= 0 && word_is(v, refinement_rows[i].word)) found = &refinement_rows[i];
        if (!found) raise_error_1(ERR_INVALID_ARG, v);
        add_row_bits(port, *found);
    }
}

// Applies the refinements used in a native's frame to the port's flags.
void apply_refinements(const Value* port, Value* args, NativeColumn column) {
    for (const RefinementRow& row : refinement_rows) {
        int slot = row.slot[column];
        if (slot < 0 || !refined(args + slot)) continue;
        add_row_bits(port, row);
        const Value* argument = args + slot + 1;
        switch (row.argument) {
        case NO_ARGUMENT: break;
        case TO_NUM: set_port_state_int(port, PS_NUM, integer_argument(argument)); break;
        case TO_INDEX: set_port_state_int(port, PS_INDEX, integer_argument(argument)); break;
        case TO_CUSTOM: *port_state_field(port, PS_CUSTOM) = *argument; break;
        case TO_WITH:
            if (is_type(argument, T_CHAR)) {
                char c = (char)val_char(argument);
                set_string_value(port_state_field(port, PS_WITH), &c, 1);
            } else {
                *port_state_field(port, PS_WITH) = *argument;
            }
            break;
        case ALLOW_WORDS: apply_allow_words(port, argument); break;
        case MODE_WORDS: apply_mode_words(port, argument, column); break;
        }
    }
}

// ---- ports from specs ---------------------------------------------------------------------------

// The port of a spec (a port stays itself); an error! made by the device's
// init is raised.
Value port_from_spec(const Value* spec) {
    Value port = *make_port(spec, 0);
    if (!is_type(&port, T_PORT)) throw_error_value(&port);
    return port;
}

// The port of a query, get-modes or set-modes target, or none.
Value target_port(const Value* target) {
    if (is_type(target, T_PORT)) return *target;
    Value port;
    set_none(&port);
    if (is_type(target, T_FILE) || is_type(target, T_URL) || is_type(target, T_BLOCK)) {
        Value* made = make_port(target, 0);
        if (is_type(made, T_PORT)) port = *made;
    }
    return port;
}

[[noreturn]] void raise_already_open(const Value* port) {
    Value target = *port_field(port, PF_TARGET);
    raise_error_1(ERR_ALREADY_OPEN, &target);
}

// Runs the action on an open port; any error closes the port first.
Value run_then_close(const Value* port, const Value* cells, int count, int action) {
    Value result;
    {
        CatchFrame catcher;
        try {
            result = *run_port_action(cells, count, action);
        } catch (const RaisedError&) {
            catcher.restore();
            Value error = *thrown_error;
            GcProtectScope protect;
            push_gc_protect(&error);
            try_port_action(port, A_CLOSE);
            throw_error_value(&error);
        }
    }
    GcProtectScope protect;
    push_gc_protect(&result);
    do_port_action(port, A_CLOSE);
    return result;
}

Value* answer(const Value& v) {
    *RESULT_VALUE = v;
    return RESULT_VALUE;
}

// A native's frame keeps its arguments until its next call; a port left
// there would stay reachable, so the collector could never close it once the
// script drops it.
void release_port_argument(Value* args) { set_none(args); }

// Sets the port's flags up with `prepare` and opens it (the device sees the
// native's first three slots after the spec, as they stand). When either fails the port gets back the
// flags it had, so that a later open does not inherit refinements.
template <typename Prepare>
void prepare_and_open(const Value* port, Value* args, Prepare prepare) {
    uint32_t saved = port_flags(port);
    CatchFrame catcher;
    try {
        prepare();
        if (args) do_port_action(port, A_OPEN, args + 1, args + 2, args + 3);
        else do_port_action(port, A_OPEN);
    } catch (const RaisedError&) {
        catcher.restore();
        Value error = *thrown_error;
        GcProtectScope protect;
        push_gc_protect(&error);
        // A connect left in progress keeps its flag, so that a later open finishes it.
        set_port_flags(port, saved | (port_flags(port) & PORT_CONNECTING));
        throw_error_value(&error);
    }
}

}  // namespace

// ---- the natives -------------------------------------------------------------------------------

// open spec /binary /string /direct /seek /new /read /write /no-wait /lines
// /with end-of-line /allow access /mode args /custom params /skip length
ZV_NATIVE(open) {
    (void)position;
    if (trace_eval) print_formatted_line("opening: %r", args);
    GcProtectScope protect;
    Value port = port_from_spec(args);
    push_gc_protect(&port);
    if (port_flags(&port) & PORT_OPEN) raise_already_open(&port);
    prepare_and_open(&port, args, [&] {
        apply_refinements(&port, args, COLUMN_OPEN);
        uint32_t flags = port_flags(&port);
        if (flags & PORT_SEEK) flags |= PORT_BINARY;
        if (!(flags & (PORT_READ | PORT_WRITE))) flags |= PORT_READ | PORT_WRITE;
        set_port_flags(&port, flags);
    });
    release_port_argument(args);
    return answer(port);
}

// close port
ZV_NATIVE(close) {
    (void)position;
    do_port_action(args, A_CLOSE);
    release_port_argument(args);
    return UNSET_VALUE;
}

// read source /binary /string /direct /no-wait /lines /part size /with
// end-of-line /mode args /custom params /skip length
ZV_NATIVE(read) {
    (void)position;
    GcProtectScope protect;
    Value port = port_from_spec(args);
    push_gc_protect(&port);
    if (port_flags(&port) & PORT_OPEN) raise_already_open(&port);
    prepare_and_open(&port, args, [&] {
        set_port_flags(&port, PORT_READ | PORT_WHOLE_FILE);
        apply_refinements(&port, args, COLUMN_READ);
    });
    // The port is read as `copy` reads a series: copy port /part size.
    Value cells[copy_args::deep + 1] = {port, *NONE_VALUE, *NONE_VALUE, *NONE_VALUE};
    if (refined(args + read_args::part)) {
        set_logic(cells + copy_args::part, true);
        cells[copy_args::range] = args[read_args::size];
    }
    return answer(run_then_close(&port, cells, copy_args::deep + 1, A_COPY));
}

// write destination value /binary /string /direct /append /no-wait /lines
// /part size /with end-of-line /allow access /mode args /custom params
ZV_NATIVE(write) {
    (void)position;
    GcProtectScope protect;
    Value port = port_from_spec(args);
    push_gc_protect(&port);
    if (port_flags(&port) & PORT_OPEN) raise_already_open(&port);
    bool appending = refined(args + write_args::append);
    prepare_and_open(&port, args, [&] {
        set_port_flags(&port, PORT_WRITE | PORT_WHOLE_FILE);
        apply_refinements(&port, args, COLUMN_WRITE);
        set_port_flags(&port, port_flags(&port) | (appending ? 0u : (uint32_t)PORT_NEW) | PORT_DIRECT);
    });
    if (appending) {
        Value cells[1] = {port};
        CatchFrame catcher;
        try {
            port = *run_port_action(cells, 1, A_TAIL);
        } catch (const RaisedError&) {
            catcher.restore();
            Value error = *thrown_error;
            push_gc_protect(&error);
            try_port_action(&port, A_CLOSE);
            throw_error_value(&error);
        }
        push_gc_protect(&port);
    }
    // The value goes in as `insert` puts it: insert port value /part size.
    Value cells[insert_args::count + 1] = {port, args[write_args::value], *NONE_VALUE, *NONE_VALUE,
                                           *NONE_VALUE, *NONE_VALUE, *NONE_VALUE};
    if (refined(args + write_args::part)) {
        set_logic(cells + insert_args::part, true);
        cells[insert_args::range] = args[write_args::size];
    }
    run_then_close(&port, cells, insert_args::count + 1, A_INSERT);
    return UNSET_VALUE;
}

// read-io port buffer length: at most length bytes appended to buffer.
ZV_NATIVE(read_io) {
    (void)position;
    set_port_state_int(args, PS_NUM, std::max(integer_argument(args + read_io_args::length), 0));
    Value* r = do_port_action(args, A_READ, args + read_io_args::buffer, args + read_io_args::length);
    if (!is_type(r, T_INTEGER)) set_integer(r, 0);
    release_port_argument(args);
    return r;
}

// write-io port buffer length: at most length bytes of buffer, from its index.
ZV_NATIVE(write_io) {
    (void)position;
    int32_t length = std::max(integer_argument(args + write_io_args::length), 0);
    int32_t n = std::min<int64_t>(length, val_length(args + write_io_args::buffer));
    set_port_state_int(args, PS_NUM, n);
    Value* r = do_port_action(args, A_WRITE, args + write_io_args::buffer, args + write_io_args::length);
    release_port_argument(args);
    return r;
}

// update port
ZV_NATIVE(update) {
    (void)position;
    do_port_action(args, A_UPDATE);
    release_port_argument(args);
    return UNSET_VALUE;
}

// query target /clear: the changed fields of an object; for a port (or what
// makes one) the device fills status, size and date and answers.
ZV_NATIVE(query) {
    (void)position;
    if (is_type(args, T_OBJECT)) return query_object(args, ref(args, query_args::clear));
    GcProtectScope protect;
    Value port = target_port(args);
    if (!is_type(&port, T_PORT)) return NONE_VALUE;
    push_gc_protect(&port);
    release_port_argument(args);
    return do_port_action(&port, A_QUERY);
}

// get-modes and set-modes: target modes
static Value* modes_action(Value* args, int action) {
    GcProtectScope protect;
    Value port = target_port(args);
    if (!is_type(&port, T_PORT)) return NONE_VALUE;
    push_gc_protect(&port);
    release_port_argument(args);
    return do_port_action(&port, action, args + get_modes_args::modes);
}

ZV_NATIVE(get_modes) { (void)position; return modes_action(args, A_GET_MODES); }
ZV_NATIVE(set_modes) { (void)position; return modes_action(args, A_SET_MODES); }

// input?: console input is waiting and no interrupt is pending.
ZV_NATIVE(inputq) {
    (void)args;
    (void)position;
    if (poll_console_interrupt()) return FALSE_VALUE;
    return logic_value(console_poll_pending() > 0);
}

// ---- whole files ------------------------------------------------------------------------------

Value* read_whole_port(const Value* spec, bool binary) {
    if (is_type(spec, T_ERROR)) return answer(*spec);
    GcProtectScope protect;
    Value port = port_from_spec(spec);
    push_gc_protect(&port);
    if (port_flags(&port) & PORT_OPEN) raise_already_open(&port);
    prepare_and_open(&port, nullptr, [&] { set_port_flags(&port, binary ? PORT_READ | PORT_BINARY : PORT_READ); });
    Value cells[4] = {port, *NONE_VALUE, *NONE_VALUE, *NONE_VALUE};
    return answer(run_then_close(&port, cells, 4, A_COPY));
}

void write_whole_port(const Value* spec, const Value* data, bool binary) {
    GcProtectScope protect;
    Value port = port_from_spec(spec);
    push_gc_protect(&port);
    if (port_flags(&port) & PORT_OPEN) raise_already_open(&port);
    uint32_t flags = PORT_WRITE | PORT_NEW | PORT_DIRECT;
    prepare_and_open(&port, nullptr, [&] { set_port_flags(&port, binary ? flags | PORT_BINARY : flags); });
    Value text = *data;
    if (is_string_type(val_type(&text)) && !is_type(&text, T_BINARY)) set_val_type(&text, T_STRING);
    Value cells[7] = {port, text, *NONE_VALUE, *NONE_VALUE, *NONE_VALUE, *NONE_VALUE, *NONE_VALUE};
    run_then_close(&port, cells, 7, A_INSERT);
}
