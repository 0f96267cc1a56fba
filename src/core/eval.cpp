// The evaluator. The hot path is the expression step (`eval_next`: a value
// that evaluates to itself is answered at once, anything else goes through
// the switch on its type and the infix loop). Function calls reuse each
// function's own values block; only recursion takes a fresh one. Anything
// rare (tracing, the stack guard, the interrupt poll) is a call out of the way.
#include "eval.h"
#include "boot.h"
#include "diag.h"
#include "error.h"
#include "gc.h"
#include "load.h"
#include "natives.h"
#include "number.h"
#include "ports/wait.h"

#include <cstdarg>

Value* eval_position = nullptr;
Value current_function_word = none_cell();
uint64_t eval_count = 0, call_count = 0, block_count = 0;
bool trace_eval = false;
int trace_flags = 0;
int trace_depth = 0;
uint32_t op_symbol_first = 0, op_symbol_last = 0;
Value negate_action;

static int countdown_stack = 10;
static int countdown_interrupt = 100;

// ---- stack guard --------------------------------------------------------------------

// The interpreter thread has a large stack; the budget is scaled for 64-bit
// frames and stays far inside it, so 902 is raised while there is room left.
static constexpr uintptr_t STACK_BUDGET = 24u * 1024 * 1024;
static constexpr uintptr_t STACK_MARGIN = 256u * 1024;
static uintptr_t stack_base = 0;
static bool overflow_raised = false;

void set_stack_base() {
    char here;
    stack_base = reinterpret_cast<uintptr_t>(&here);
}

void check_stack_depth() {
    char here;
    if (!stack_base) return;
    uintptr_t depth = stack_base - reinterpret_cast<uintptr_t>(&here);
    if (depth + STACK_MARGIN < STACK_BUDGET) { overflow_raised = false; return; }
    if (depth >= STACK_BUDGET) fatal_error(2);
    if (!overflow_raised) {
        overflow_raised = true;
        raise_error_0(ERR_STACK_OVERFLOW);
    }
}

[[gnu::cold]] static void periodic_checks() {
    countdown_stack = 10;
    check_stack_depth();
    if (--countdown_interrupt == 0) {
        countdown_interrupt = 100;
        if (poll_console_interrupt()) throw_to_error_level();
    }
}

int native_interrupt_countdown = 1024;

[[gnu::cold]] void poll_interrupt_now() {
    native_interrupt_countdown = 1024;
    if (poll_console_interrupt()) throw_to_error_level();
}

// ---- tracing ----------------------------------------------------------------------

// A trace line goes out through the console port, whose write answers in the
// shared result cells: each trace keeps them, since the step being traced
// may not have copied its answer yet.

static const char* type_name(uint8_t t);

[[gnu::cold]] static void trace_value(const Value* v) {
    SharedCellsScope kept;
    if (val_type(v) >= T_SYMBOL) print_formatted_line(boot_message_text(18), v, type_name(val_type(v)));
    else print_formatted_line(boot_message_text(17), type_name(val_type(v)));
}

[[gnu::cold]] static void trace_result(const Value* v) {
    SharedCellsScope kept;
    if (has_series(val_type(v))) push_gc_protect(v);
    if (val_type(v) >= T_SYMBOL) print_formatted_line(boot_message_text(20), v, type_name(val_type(v)));
    else print_formatted_line(boot_message_text(19), type_name(val_type(v)));
}

static const char* type_name(uint8_t t) {
    return t < T_TYPE_COUNT ? symbol_text(symbol_canon(key_sym(frame_key(global_frame, t)))) : "?";
}

// ---- dispatch -----------------------------------------------------------------------

uint32_t action_word_table[ACTION_WORD_TABLE_SIZE];

Value* dispatch_action(Value* args, int action) {
    return type_slots[val_type(args)].actions(args, action);
}

bool type_matches(uint8_t type, const Value* entry) {
    if (val_type(entry) != T_DATATYPE) return false;
    if (val_datatype_low(entry)) return type >= val_datatype_low(entry) && type <= val_datatype_high(entry);
    return type == val_datatype(entry);
}


// ---- the start of an expression step --------------------------------------------------

// Values that evaluate to themselves, none! to block!: most arguments and
// operands (numbers, strings, blocks).
static inline bool is_inert_type(uint8_t t) { return t >= T_NONE && t <= T_BLOCK; }

// Whether an infix operator word stands at the position: a test on the
// symbol, before any lookup.
static inline bool infix_follows(const Value* next) {
    return val_type(next) == T_WORD && symbol_is_op_word(val_word_sym(next));
}

// What every expression step does first: count it, run a pending
// collection, take the value, the periodic checks, the trace.
static inline Value* begin_step(Value** position) {
    eval_count++;
    if (gc_pending && !gc_disabled) collect_garbage();
    Value* v = (*position)++;
    if (--countdown_stack == 0) periodic_checks();
    if (trace_eval) trace_value(v);
    return v;
}

static Value* eval_step(Value** position, bool no_infix);

// One expression step. The answer may be any cell (a variable's slot, a
// literal in the block): the evaluator's own callers copy it at once, so
// only `do_next` copies it into the result cell. A value that evaluates to
// itself with no operator after it is answered here, without the general step.
static inline Value* eval_next(Value** position, bool no_infix) {
    Value* v = *position;
    if (is_inert_type(val_type(v)) && (no_infix || !infix_follows(v + 1))) return begin_step(position);
    return eval_step(position, no_infix);
}

// ---- the argument stack -------------------------------------------------------------------

// Built-ins' arguments, and the outer call's values while a function runs
// recursively, live in chunks of cells that never move: a native keeps its
// argument pointer while it evaluates. Each chunk is a block reached from one
// root cell, its tail the cells in use, so the collector sees every live
// argument. A call takes its cells and gives them back on every exit (an
// error unwinds through the scope), so the stack needs no unwinding of its own.
static constexpr uint32_t ARG_CHUNK_CELLS = 4096;
static Value* arg_chunks_cell = nullptr;  // root cell: a block of the chunks, in order
static Series* arg_chunk = nullptr;       // the chunk in use
static uint32_t arg_chunk_number = 0;     // its position among the chunks

static Series* make_arg_chunk(uint32_t cells) {
    Series* c = make_block(nullptr, cells);
    c->tail = 0;
    return c;
}

void init_argument_stack() {
    arg_chunks_cell = alloc_root_cell();
    Series* chunks = make_block(nullptr, 4);
    set_series_value(arg_chunks_cell, T_BLOCK, chunks, 0);
    arg_chunk = make_arg_chunk(ARG_CHUNK_CELLS);
    Value entry;
    set_series_value(&entry, T_BLOCK, arg_chunk, 0);
    append_value(chunks, &entry);
    arg_chunk_number = 0;
}

// The next chunk, big enough for `count` cells; the earlier chunk keeps its
// tail, since its cells are still in use.
[[gnu::noinline]] static Value* take_args_next_chunk(uint32_t count) {
    GcDisableScope nogc;
    Series* chunks = val_series(arg_chunks_cell);
    uint32_t next = arg_chunk_number + 1;
    uint32_t cells = count > ARG_CHUNK_CELLS ? count : ARG_CHUNK_CELLS;
    if (next < chunks->tail && ser_capacity(val_series(ser_cell(chunks, next))) > cells) {
        arg_chunk = val_series(ser_cell(chunks, next));
    } else {
        arg_chunk = make_arg_chunk(cells);
        Value entry;
        set_series_value(&entry, T_BLOCK, arg_chunk, 0);
        if (next < chunks->tail) *ser_cell(chunks, next) = entry;
        else append_value(chunks, &entry);
    }
    arg_chunk_number = next;
    arg_chunk->tail = count;
    return ser_cells(arg_chunk);
}

// Takes `count` cells; the caller fills them before anything can collect.
static inline Value* take_args(uint32_t count) {
    Series* c = arg_chunk;
    uint32_t t = c->tail;
    if (t + count >= ARG_CHUNK_CELLS && t + count >= ser_capacity(c)) [[unlikely]] return take_args_next_chunk(count);
    c->tail = t + count;
    return ser_cells(c) + t;
}

// Back to an earlier chunk: the later ones hold nothing any more.
[[gnu::noinline]] static void return_to_arg_chunk(uint32_t number) {
    Series* chunks = val_series(arg_chunks_cell);
    while (arg_chunk_number > number) {
        arg_chunk->tail = 0;
        arg_chunk = val_series(ser_cell(chunks, --arg_chunk_number));
    }
}

// Gives back every cell taken since it was made.
struct ArgStackScope {
    uint32_t tail = arg_chunk->tail;
    uint32_t number = arg_chunk_number;
    ~ArgStackScope() {
        if (arg_chunk_number != number) [[unlikely]] return_to_arg_chunk(number);
        arg_chunk->tail = tail;
    }
};

// ---- argument gathering ---------------------------------------------------------------

// The rare argument kinds: a literal or a get-word key. Leaves the argument
// in `slot`.
static void gather_quoted_argument(const Value* key, Value* slot, Value** position) {
    Value* next = *position;
    switch (val_type(key)) {
    case T_LIT_WORD:
        if (is_end(next)) { set_unset(slot); return; }
        if (val_type(next) == T_GET_WORD) *slot = *eval_next(position, false);
        else { *slot = *next; ++*position; }
        return;
    case T_GET_WORD:
        if (is_end(next)) { set_unset(slot); return; }
        if (val_type(next) == T_WORD && is_word_bound(next)) *slot = *word_value_cell(next);
        else *slot = *next;
        ++*position;
        return;
    default:
        raise_error_1(ERR_INVALID_ARG, key);
    }
}

[[noreturn]] static void raise_argument_error(const Value* func, const Value* key, const Value* slot, const Value* word) {
    Value key_word;
    init_word_cell(&key_word, key_sym(key));
    uint32_t typeblock = key_typeblock_pos(key);
    if (typeblock) {
        Value types = *ser_cell(ser(val_func_spec(func)), typeblock);
        raise_error_3(ERR_EXPECT_ARG, word ? word : &key_word, &key_word, &types);
    }
    if (val_type(slot) == T_ERROR) throw_error_value(slot);
    raise_error_2(ERR_NO_ARG, word ? word : &key_word, &key_word);
}

// Whether an argument passes its key's check: the types of its type block
// when the key has one, else anything but end, unset and an error.
static inline bool argument_accepted(const Value* key, uint8_t type) {
    if (key_has_types(key)) return key_accepts_type(key, type);
    return type != T_END && type != T_UNSET && type != T_ERROR;
}

// Gathers the arguments of keys [from, first refinement) into their slots.
// Answers the key index where it stopped, or -1 when a signal ended the call
// (the signal is then in the result cell).
[[gnu::always_inline]] static inline int gather_arguments(const Value* func, const Value* keys, uint32_t n,
                                                          Value* values, uint32_t from, Value** position,
                                                          const Value* word) {
    uint32_t i = from;
    for (; i < n; ++i) {
        const Value* key = keys + i;
        Value* slot = values + i;
        uint8_t t;
        if (val_type(key) == T_WORD) {
            const Value* arg = eval_next(position, false);
            t = val_type(arg);  // from the answer, not the copy still being stored
            *slot = *arg;
        } else if (val_type(key) == T_REFINEMENT) {
            break;
        } else {
            gather_quoted_argument(key, slot, position);
            t = val_type(slot);
        }
        if (t == T_ERROR && val_error_code(slot) < 3) {
            *RESULT_VALUE = *slot;
            return -1;
        }
        if (!argument_accepted(key, t)) raise_argument_error(func, key, slot, word);
    }
    return (int)i;
}

static Value* run_function_body(const Value* func, const Value* word) {
    Value saved_word = current_function_word;
    if (word) current_function_word = *word; else set_none(&current_function_word);
    Value* r = do_block(ser_cells(ser(val_func_body(func))));  // the result cell
    current_function_word = saved_word;
    return r;
}

static Value* make_from_extra_values(Value* args, Value** position) {
    uint8_t t = val_datatype(args);
    if (t == T_FUNCTION) {
        Value body = *do_next(position, false);
        if (val_type(&body) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, &body);
        return make_function(args + 1, &body, global_frame);
    }
    if (t == T_STRUCT) {
        Value initial = *do_next(position, false);
        GcProtectScope scope;
        push_gc_protect(&initial);
        return make_struct_value(args + 1, &initial);
    }
    if (t == T_ROUTINE) {
        GcProtectScope scope;
        Value library = *do_next(position, false);
        push_gc_protect(&library);
        Value name = *do_next(position, false);
        push_gc_protect(&name);
        return make_routine(args + 1, &library, &name);
    }
    Value feature;
    init_word_cell(&feature, key_sym(frame_key(global_frame, t)));
    raise_error_1(ERR_NOT_HERE, &feature);
}

static Value* run_builtin(const Value* func, Value* values, Value** position) {
    switch (val_type(func)) {
    case T_NATIVE:
        return native_table[val_native_index(func)].fn(values, position);
    case T_ACTION: case T_OP: {
        uint32_t action = val_action_num(func);
        if (action == 0) {  // a type test: the spec's last value is the type number
            Series* spec = ser(val_func_spec(func));
            uint8_t n = (uint8_t)val_int(ser_cell(spec, spec->tail - 1));
            Value dt;
            make_datatype_value(&dt, n);
            return logic_value(type_matches(val_type(values), &dt));
        }
        if (action == A_MAKE && val_type(values) == T_DATATYPE) {
            uint8_t t = val_datatype(values);
            if (t == T_FUNCTION || t == T_ROUTINE || t == T_STRUCT) return make_from_extra_values(values, position);
        }
        return type_slots[val_type(values)].actions(values, (int)action);
    }
    default:
        raise_error_1(ERR_INVALID_ARG, func);
    }
}

// Function-call tracing: the calling word, indented by the call depth.
[[gnu::cold]] static void trace_call(const Value* word) {
    SharedCellsScope kept;
    print_indent(2 * trace_depth);
    trace_depth++;
    if (word) print_word_name(word);
    print_newline();
}

// Reads the refinements of a path call in their order, each setting its slot
// and gathering the arguments after it. Answers as gather_arguments.
static int gather_refinements(const Value* func, const Value* keys, uint32_t n, Value* values,
                              Value** position, const Value* word, const Value* refinements) {
    int stop = 0;
    for (const Value* r = refinements; val_type(r) == T_WORD && stop >= 0; ++r) {
        uint32_t canon = val_word_canon(r);
        uint32_t k = 0;
        while (k < n && !(val_type(keys + k) == T_REFINEMENT && key_canon(keys + k) == canon)) ++k;
        if (k == n) raise_error_2(ERR_NO_REFINE, word ? word : func, r);
        set_logic(values + k, true);
        stop = gather_arguments(func, keys, n, values, k + 1, position, word);
    }
    return stop;
}

// Every slot starts as none, one whole-cell store each.
static inline void fill_none(Value* values, uint32_t n) {
    Value none;
    set_none(&none);
    for (uint32_t i = 0; i < n; ++i) values[i] = none;
}

// Gathers the path's refinements after the plain arguments; -1 when a
// signal ended the call.
static inline int gather_call_arguments(const Value* func, const Value* keys, uint32_t n, Value* values,
                                        Value** position, const Value* word, const Value* refinements) {
    int stop = gather_arguments(func, keys, n, values, 0, position, word);
    if (stop >= 0 && refinements) stop = gather_refinements(func, keys, n, values, position, word, refinements);
    return stop;
}

// A native or action: its arguments on the argument stack, ended by an END
// cell as a handler expects.
static Value* call_builtin(const Value* func_in, Frame* f, Value** position, const Value* word,
                           const Value* refinements) {
    const Value func_cell = *func_in;  // the cell may be overwritten while arguments are gathered
    const Value* func = &func_cell;
    uint32_t n = frame_length(f);
    const Value* keys = ser_cells(frame_words(f));
    ArgStackScope scope;
    Value* values = take_args(n + 1);
    fill_none(values, n);
    set_end(values + n);
    if (gather_call_arguments(func, keys, n, values, position, word, refinements) < 0) return RESULT_VALUE;
    Value* result = run_builtin(func, values, position);
    if (result != RESULT_VALUE) *RESULT_VALUE = *result;  // before the arguments are given back
    return RESULT_VALUE;
}

// The frame of a running function. A first-level call gathers straight into
// the frame's own values block; a recursive one gathers on the argument
// stack and then trades cells with the frame, so the outer call's values
// wait on the stack. Either way the frame is as it was however the call ends.
struct FunctionFrameUse {
    Frame* frame = nullptr;
    Value* outer = nullptr;  // the outer call's values while a recursive call runs
    uint32_t n = 0;
    ~FunctionFrameUse() {
        if (!frame) return;
        if (!outer) { frame->flags &= ~FRAME_IN_USE; return; }
        exchange_cells(frame_value(frame, 0), outer, n);
    }
    static void exchange_cells(Value* a, Value* b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            Value t = a[i];
            a[i] = b[i];
            b[i] = t;
        }
    }
};

static Value* call_script_function(const Value* func_in, Frame* f, Value** position, const Value* word,
                                   const Value* refinements) {
    const Value* call_start = eval_position;  // where an error of a [catch] function is reported
    uint32_t n = frame_length(f);
    const Value* keys = ser_cells(frame_words(f));
    bool recursive = f->flags & FRAME_IN_USE;
    ArgStackScope scope;
    // The function's spec, frame and body stay alive even if the variable
    // that held it is reassigned during the call: its first stack cell.
    Value* cells = take_args(recursive ? n + 1 : 1);
    *cells = *func_in;
    const Value* func = cells;
    FunctionFrameUse use;
    Value* values;
    if (!recursive) {
        f->flags |= FRAME_IN_USE;
        use.frame = f;
        values = frame_value(f, 0);
    } else {
        values = cells + 1;
    }
    fill_none(values, n);
    int stop = gather_call_arguments(func, keys, n, values, position, word, refinements);
    if (stop < 0) return RESULT_VALUE;  // a signal passes by: the body never ran, so no attributes
    if (recursive) {
        FunctionFrameUse::exchange_cells(frame_value(f, 0), values, n);
        use.frame = f;
        use.outer = values;
        use.n = n;
    }
    Value* result = run_function_body(func, word);  // the result cell
    if (val_type(result) == T_ERROR) {
        Value err = *result;
        apply_function_attributes(func, &err, call_start);
    }
    return RESULT_VALUE;
}

Value* call_function(const Value* func, Value** position, const Value* word, const Value* refinements) {
    if (trace_flags & 1) trace_call(word);
    call_count++;
    Frame* f = frm(val_func_frame(func));
    Value* result = val_type(func) == T_FUNCTION ? call_script_function(func, f, position, word, refinements)
                                                 : call_builtin(func, f, position, word, refinements);
    if ((trace_flags & 1) && trace_depth > 0) trace_depth--;
    return result;
}

static bool attributes_have(const Value* func, uint32_t canon) {
    Value* spec = ser_cells(ser(val_func_spec(func)));
    Value* attrs = nullptr;
    if (val_type(spec) == T_BLOCK) attrs = spec;
    else if (val_type(spec) == T_STRING && val_type(spec + 1) == T_BLOCK) attrs = spec + 1;
    if (!attrs) return false;
    for (Value* v = val_block_at(attrs); !is_end(v); ++v)
        if (val_type(v) == T_WORD && val_word_canon(v) == canon) return true;
    return false;
}

Value* apply_function_attributes(const Value* func, Value* error, const Value* position) {
    int code = val_error_code(error);
    if (code < 3 && error_has_error_arg(error) && attributes_have(func, sym_catch)) {
        // Reported as the caller's own error: its place and its function.
        Value carried = *error_slot(error, ES_ARG1);
        if (position) set_error_near(&carried, position);
        if (is_none(&current_function_word)) set_none(error_slot(&carried, ES_WHERE));
        else *error_slot(&carried, ES_WHERE) = current_function_word;
        throw_error_value(&carried);
    }
    if (code != ERR_RETURN) { *RESULT_VALUE = *error; return RESULT_VALUE; }
    if (attributes_have(func, sym_throw)) { *RESULT_VALUE = *error; return RESULT_VALUE; }
    *RESULT_VALUE = *error_slot(error, ES_ARG1);
    return RESULT_VALUE;
}

// The operands go to the handler on the argument stack, ended by an END
// cell; `right` is null while it is still to be evaluated.
static Value* run_infix_handler(uint32_t action, const Value* left, Value** position, const Value* right) {
    ArgStackScope scope;
    Value* values = take_args(3);
    values[0] = *left;
    set_end(values + 1);
    set_end(values + 2);
    if (!right) {  // the left value holds memory: the collector sees it while the right one is evaluated
        right = eval_next(position, true);
        uint8_t t = val_type(right);
        if (t == T_END || t == T_UNSET) raise_error_0(ERR_NO_OP_ARG);
        if (t == T_ERROR) {  // a signal or an error value goes on unchanged
            if (right != RESULT_VALUE) *RESULT_VALUE = *right;
            return RESULT_VALUE;
        }
    }
    values[1] = *right;
    Value* result = type_slots[val_type(values)].actions(values, (int)action);
    if (result != RESULT_VALUE) *RESULT_VALUE = *result;
    return RESULT_VALUE;
}

Value* call_infix_op(const Value* op, const Value* left_in, Value** position) {
    call_count++;
    uint32_t action = val_action_num(op);
    Value left = *left_in;  // often the result cell, which the trace line and the right operand reuse
    if (trace_eval) print_formatted_line(boot_message_text(16), op, symbol_text(action_word_table[action]));
    if (!is_plain_scalar(val_type(&left))) return run_infix_handler(action, &left, position, nullptr);
    // A plain left value needs no protection, and integer arithmetic answers
    // without the handler.
    Value* right = eval_next(position, true);
    uint8_t t = val_type(right);
    if (t == T_END || t == T_UNSET) raise_error_0(ERR_NO_OP_ARG);
    if (t == T_ERROR) {
        if (right != RESULT_VALUE) *RESULT_VALUE = *right;
        return RESULT_VALUE;
    }
    if (t == T_INTEGER && val_type(&left) == T_INTEGER) {
        Value* quick = quick_integer_op((int)action, val_int(&left), val_int(right), RESULT_VALUE);
        if (quick) {
            if (quick != RESULT_VALUE) *RESULT_VALUE = *quick;
            return RESULT_VALUE;
        }
    }
    return run_infix_handler(action, &left, position, right);
}

// ---- paths ----------------------------------------------------------------------------

// Runs one path step: the handler of `container` with the selector (and the
// value to store when setting). A step that changes an immediate value (a
// pair, a date, a tuple...) changes slots[0] in place.
static Value* path_step(Value* slots) { return dispatch_action(slots, A_PATH); }

static Value* eval_path(const Value* path, Value** position, bool setting) {
    Value* first = val_block_at(path);
    if (is_end(first)) { *RESULT_VALUE = *path; return RESULT_VALUE; }
    if (val_type(first) < T_SYMBOL || val_type(first) > T_REFINEMENT) raise_error_1(ERR_INVALID_PATH, first);
    if (!is_word_bound(first)) raise_error_1(ERR_NOT_DEFINED, first);
    Value* variable = word_value_cell(first);
    if (is_unset(variable)) raise_error_1(ERR_NO_VALUE, first);
    if (val_type(variable) <= T_FUNCTION) {
        if (val_type(variable) == T_ROUTINE) return call_routine(variable, position);
        if (is_function_type(val_type(variable))) return call_function(variable, position, first, first + 1);
        *RESULT_VALUE = *variable;
        return RESULT_VALUE;
    }
    GcProtectScope scope;
    push_gc_protect(path);
    // The values met along the path and the selectors that reached them, so a
    // set can carry a changed immediate value back through its containers.
    constexpr int MAX_STEPS = 16;
    Value containers[MAX_STEPS];
    Value selectors[MAX_STEPS];
    int depth = 0;
    Value current = *variable;
    for (Value* element = first + 1; !is_end(element); ++element) {
        bool last = is_end(element + 1);
        Value selector = *element;
        if (val_type(element) == T_PAREN) {
            selector = *do_block(val_block_at(element));
            push_gc_protect(&selector);
        } else if (val_type(element) == T_GET_WORD) {
            if (!is_word_bound(element)) raise_error_1(ERR_NOT_DEFINED, element);
            selector = *word_value_cell(element);
        }
        Value slots[3];
        slots[0] = current;
        slots[1] = selector;
        set_unset(slots + 2);
        if (setting && last) {
            Value* v = do_next(position, false);
            if (val_type(v) == T_END || val_type(v) == T_UNSET) raise_error_1(ERR_NEED_VALUE, path);
            if (is_signal(v)) return v;
            Value assigned = *v;
            slots[2] = assigned;
            if (!is_plain_scalar(val_type(&assigned))) push_gc_protect(&assigned);
            path_step(slots);
            // Carry a changed immediate back: into the container it came
            // from, by a set step there, and finally into the variable.
            Value changed = slots[0];
            for (int k = depth - 1; k >= 0 && is_immediate_type(val_type(&changed)); --k) {
                Value back[3] = {containers[k], selectors[k], changed};
                path_step(back);
                changed = back[0];
            }
            if (is_immediate_type(val_type(&changed))) *variable = changed;
            *RESULT_VALUE = assigned;
            return RESULT_VALUE;
        }
        Value* r = path_step(slots);
        if (depth < MAX_STEPS) {
            containers[depth] = current;
            selectors[depth] = selector;
            depth++;
        } else if (setting) {
            raise_error_1(ERR_INVALID_PATH, path);
        }
        current = *r;
        if (!is_plain_scalar(val_type(&current))) push_gc_protect(&current);  // a scalar holds no memory
        if (val_type(&current) <= T_FUNCTION && (!last || !setting)) {
            if (is_function_type(val_type(&current))) {
                Value func = current;
                return call_function(&func, position, element, element + 1);
            }
            break;
        }
    }
    *RESULT_VALUE = current;
    return RESULT_VALUE;
}

// An operator in prefix position: a minus sign negates the next expression;
// any other operator takes its two arguments after it (`+ 1 2` is 3).
static Value* call_prefix_op(const Value* op, Value** position, const Value* word) {
    if (val_action_num(op) != A_SUBTRACT) return call_function(op, position, word, nullptr);
    Value* operand = do_next(position, true);
    uint8_t t = val_type(operand);
    if (t == T_END || t == T_UNSET || t == T_ERROR) raise_error_0(ERR_NO_OP_ARG);
    Value args[2];
    args[0] = *operand;
    set_none(args + 1);
    call_count++;
    return dispatch_action(args, A_NEGATE);
}

// ---- the expression step ----------------------------------------------------------------

// A set-word's store (the word is bound): the cell is copied whole, and its
// unchanged mark cleared only when set, because a byte written over a fresh
// copy keeps the next read of the cell waiting for both stores.
static inline Value* store_set_word(const Value* word, const Value* value) {
    Frame* f = frm(val_word_frame(word));
    if (is_key_protected(frame_key(f, val_word_index(word)))) raise_error_1(ERR_LOCKED_WORD, word);
    Value* slot = frame_value(f, val_word_index(word));
    *slot = *value;
    if (slot->flags & VF_UNCHANGED) slot->flags &= ~VF_UNCHANGED;
    return slot;
}

// A word whose value is a function, an operator, a lit-word or lit-path,
// unset, an error or a datatype.
static Value* eval_word_value(Value* word, Value* value, Value** position) {
    uint8_t t = val_type(value);
    if (t == T_LIT_WORD || t == T_LIT_PATH) {
        *RESULT_VALUE = *value;
        set_val_type(RESULT_VALUE, t == T_LIT_WORD ? T_WORD : T_PATH);
        return RESULT_VALUE;
    }
    if (t == T_UNSET) raise_error_1(ERR_NO_VALUE, word);
    if (t == T_OP) return call_prefix_op(value, position, word);
    if (t == T_ROUTINE) return call_routine(value, position);
    if (t >= T_NATIVE && t <= T_FUNCTION) {
        Value* result = call_function(value, position, word, nullptr);
        if (trace_eval) trace_result(result);
        return result;
    }
    return value;
}

// Every kind of value but words, parens, paths, set-words and those that
// evaluate to themselves.
[[gnu::noinline]] static Value* eval_other_value(Value* v, Value** position) {
    Value* result;
    switch (val_type(v)) {
    case T_END:
        --*position;
        return UNSET_VALUE;
    case T_NATIVE: case T_ACTION: case T_FUNCTION:
        result = call_function(v, position, nullptr, nullptr);
        if (trace_eval) trace_result(result);
        return result;
    case T_ROUTINE:
        return call_routine(v, position);
    case T_OP:
        return call_prefix_op(v, position, nullptr);
    case T_GET_WORD:
        if (!is_word_bound(v)) raise_error_1(ERR_NOT_DEFINED, v);
        result = word_value_cell(v);
        if (is_unset(result)) raise_error_1(ERR_NO_VALUE, v);
        return result;
    case T_LIT_WORD:
        *RESULT_VALUE = *v;
        set_val_type(RESULT_VALUE, T_WORD);
        return RESULT_VALUE;
    case T_LIT_PATH:
        *RESULT_VALUE = *v;
        set_val_type(RESULT_VALUE, T_PATH);
        return RESULT_VALUE;
    case T_CONTEXT: case T_ANY_TYPE: case T_ANY_WORD: case T_ANY_FUNCTION: case T_NUMBER:
    case T_SERIES: case T_ANY_STRING: case T_ANY_BLOCK:
        fatal_bad_value(v, 101);
    default:
        if (val_type(v) >= T_TYPE_COUNT) fatal_bad_value(v, 101);
        return v;
    }
}

// The general expression step: words, values that evaluate to themselves,
// parens, paths and set-words at once, anything else out of the way; then
// the infix loop.
static Value* eval_step(Value** position, bool no_infix) {
    Value* v = begin_step(position);
    Value* result;
    uint8_t t = val_type(v);
    if (t == T_WORD) {
        if (!is_word_bound(v)) raise_error_1(ERR_NOT_DEFINED, v);
        result = word_value_cell(v);
        uint8_t vt = val_type(result);
        if (vt <= T_FUNCTION || vt == T_LIT_WORD || vt == T_LIT_PATH) result = eval_word_value(v, result, position);
    } else if (is_inert_type(t)) {
        result = v;
    } else if (t == T_PAREN) {
        result = do_block(val_block_at(v));
    } else if (t == T_PATH) {
        result = eval_path(v, position, false);
    } else if (t == T_SET_PATH) {
        result = eval_path(v, position, true);
        if (is_signal(result)) return result;
    } else if (t == T_SET_WORD) {
        if (!is_word_bound(v)) raise_error_1(ERR_NOT_DEFINED, v);
        result = eval_next(position, false);
        uint8_t rt = val_type(result);
        if (rt == T_END || rt == T_UNSET) raise_error_1(ERR_NEED_VALUE, v);
        if (rt == T_ERROR && val_error_code(result) < 3) return result;
        result = store_set_word(v, result);
    } else {
        result = eval_other_value(v, position);
    }
    if (!no_infix) {
        for (;;) {
            Value* next = *position;
            if (val_type(next) != T_WORD || !symbol_is_op_word(val_word_sym(next))) break;
            if (!is_word_bound(next)) raise_error_1(ERR_NOT_DEFINED, next);
            Value* op = word_value_cell(next);
            if (val_type(op) != T_OP) raise_error_1(ERR_INVALID_OP, next);
            ++*position;
            result = call_infix_op(op, result, position);  // it copies the left value first
        }
    }
    return result;
}

Value* do_next(Value** position, bool no_infix) {
    Value* result = eval_next(position, no_infix);
    if (result != RESULT_VALUE) *RESULT_VALUE = *result;
    return RESULT_VALUE;
}

Value* do_block(Value* first) {
    if (--countdown_stack == 0) periodic_checks();
    block_count++;
    Value* saved = eval_position;
    Value* pos = first;
    Value* result = UNSET_VALUE;
    while (!is_end(pos)) {
        eval_position = pos;
        result = eval_next(&pos, false);
        if (val_type(result) == T_ERROR) {
            if (val_error_code(result) < 3) break;
            throw_error_value(result);
        }
    }
    eval_position = saved;
    if (result != RESULT_VALUE) *RESULT_VALUE = *result;
    return RESULT_VALUE;
}

Value* do_block_global(Value* first) {
    bind_block_global(first);
    Value* r = do_block(first);
    *SCRATCH3_VALUE = *r;
    return r;
}

Value* do_string_global(const char* text) {
    GcProtectScope scope;
    Series* block = scan_text_to_block(text, (uint32_t)std::strlen(text));
    protect_series(block);
    return do_block_global(ser_cells(block));
}

Value* reduce_block(Value* first) {
    GcProtectScope scope;
    Series* out = make_block(nullptr, 4);
    protect_series(out);
    block_count++;
    Value* saved = eval_position;
    for (Value* pos = first; !is_end(pos);) {
        eval_position = pos;
        Value* r = do_next(&pos, false);
        if (val_type(r) == T_ERROR) {
            if (val_error_code(r) < 3) { eval_position = saved; return r; }
            throw_error_value(r);
        }
        append_value(out, r);
    }
    eval_position = saved;
    set_series_value(BLOCK_SCRATCH, T_BLOCK, out, 0);
    return BLOCK_SCRATCH;
}

int word_position_in_block(const Value* word, const Value* first) {
    uint32_t canon = val_word_canon(word);
    int i = 1;
    for (const Value* v = first; !is_end(v); ++v, ++i)
        if (is_any_word_type(val_type(v)) && val_word_canon(v) == canon) return i;
    return 0;
}

Value* reduce_words_only(Value* first, const Value* keywords, const uint32_t* ids) {
    GcProtectScope scope;
    Series* out = make_block(nullptr, 4);
    protect_series(out);
    block_count++;
    for (Value* v = first; !is_end(v); ++v) {
        Value r = *v;
        if (val_type(v) == T_WORD) {
            bool keep;
            if (keywords) keep = !is_none(keywords) && word_position_in_block(v, val_block_at(keywords));
            else keep = ids && find_id_in_list(ids, val_word_canon(v), nullptr);
            if (!keep) r = *get_word_value(v);
        } else if (val_type(v) == T_PATH) {
            r = *get_path_value(v);
        }
        if (is_function_type(val_type(&r))) raise_error_1(ERR_INVALID_ARG, v);
        append_value(out, &r);
    }
    set_series_value(BLOCK_SCRATCH, T_BLOCK, out, 0);
    return BLOCK_SCRATCH;
}

Value* apply_function_array(const Value* func_in, const Value* const* args, int count) {
    Value func = *func_in;
    Frame* f = frm(val_func_frame(&func));
    uint32_t n = frame_length(f);
    GcProtectScope scope;
    push_gc_protect(&func);
    // A recycled block: sort calls its comparator for every pair it compares.
    Series* fresh = take_values_block(n);
    Value* keys = ser_cells(frame_words(f));
    Value* values = ser_cells(fresh);
    int used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if ((int)i < count && used == (int)i && val_type(keys + i) != T_REFINEMENT) {
            if (args[i]) values[i] = *args[i]; else set_none(values + i);
            used++;
        } else {
            set_none(values + i);
        }
    }
    if (val_type(&func) != T_FUNCTION) {
        protect_series(fresh);
        Value end_cell;
        set_end(&end_cell);
        Value* pos = &end_cell;
        Value* r = run_builtin(&func, values, &pos);
        *RESULT_VALUE = *r;
        return RESULT_VALUE;
    }
    // Nothing is allocated before the block goes into the frame, which keeps
    // it alive from then on; the frame's own block is kept meanwhile.
    Series* previous = frame_values(f);
    protect_series(previous);
    f->values = ser_handle(fresh);
    // The frame is in use while the body runs, so a call of the function from
    // inside its body takes a block of its own instead of this one.
    uint32_t previous_flags = f->flags;
    f->flags |= FRAME_IN_USE;
    Value* r;
    try {
        r = do_block(ser_cells(ser(val_func_body(&func))));
    } catch (...) {
        f->values = ser_handle(previous);
        f->flags = previous_flags;
        throw;
    }
    Value result = *r;
    f->values = ser_handle(previous);
    f->flags = previous_flags;
    release_values_block(fresh);
    if (val_type(&result) == T_ERROR) {
        Value err = result;
        return apply_function_attributes(&func, &err, nullptr);
    }
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}

Value* call_function_args(const Value* func, int count, ...) {
    const Value* args[16];
    va_list ap;
    va_start(ap, count);
    if (count > 16) count = 16;
    for (int i = 0; i < count; ++i) args[i] = va_arg(ap, const Value*);
    va_end(ap);
    return apply_function_array(func, args, count);
}

Value* stats_evals_block(bool reset) {
    Series* out = make_block(nullptr, 3);
    set_integer(append_none_cell(out), (int32_t)eval_count);
    set_integer(append_none_cell(out), (int32_t)call_count);
    set_integer(append_none_cell(out), (int32_t)block_count);
    if (reset) eval_count = call_count = block_count = 0;
    set_series_value(BLOCK_SCRATCH, T_BLOCK, out, 0);
    return BLOCK_SCRATCH;
}
