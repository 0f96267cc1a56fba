// Control-flow and evaluation natives: conditionals, loops, do, reduce,
// compose, try, catch and throw, and the signals break, return and exit.
// Signals are error! values (codes 0-2) answered as results: each block
// evaluation checks for them and passes them on until a loop, a function
// call or catch consumes them. Real errors are raised and never seen here.
#include "natives.h"
#include "load.h"
#include "compare.h"
#include "error.h"
#include "hash.h"
#include "load.h"
#include "startup.h"
#include "types/handlers.h"

#include <cstring>
#include <vector>

// ---- shared helpers ------------------------------------------------------------------------

// None and false are false; every other value (unset and errors included) is true.
static inline bool is_truthy(const Value* v) {
    return !(is_none(v) || (val_type(v) == T_LOGIC && !val_logic(v)));
}

// The first cell of a block value from its index; the END cell when the
// index lies past the tail (the series may have shrunk since).
static inline Value* block_at_safe(const Value* b) {
    Series* s = val_series(b);
    return val_index(b) < s->tail ? ser_cell(s, val_index(b)) : ser_tail_cell(s);
}

// The loop protocol: a break ends the loop with its value (unset for a plain
// break); any other signal ends it and travels on.
static inline Value* loop_answer(Value* signal) {
    return val_error_code(signal) == ERR_BREAK ? error_slot(signal, ES_ARG1) : signal;
}

// One expression step of a native's own walk over a block; an error value
// produced by an expression is raised, as the block evaluator does.
static Value* eval_step(Value** position) {
    eval_position = *position;
    Value* r = do_next(position, false);
    if (val_type(r) == T_ERROR && !is_signal(r)) throw_error_value(r);
    return r;
}

struct EvalPositionScope {
    Value* saved = eval_position;
    ~EvalPositionScope() { eval_position = saved; }
};

// Pops the call stack back to its depth at construction: loop and use
// contexts stay on it (and so reachable) only while their native runs.
struct CallStackScope {
    uint32_t depth = call_stack_depth();
    ~CallStackScope() { unwind_call_stack(depth); }
};

// A value kept reachable for the collector across evaluations: the top of
// the GC-protect stack (a plain scalar needs none), replaced at each update.
// Make it after every other protection the native needs for its whole run,
// because an update drops whatever was pushed after it.
struct HeldValue {
    uint32_t depth;
    Value value;
    explicit HeldValue(const Value* initial) : depth(gc_protect_depth()), value(*initial) { push_gc_protect(&value); }
    ~HeldValue() { set_gc_protect_depth(depth); }
    void set(const Value* v) {
        value = *v;
        set_gc_protect_depth(depth);
        if (!is_plain_scalar(val_type(v))) push_gc_protect(&value);  // a loop's answer, once per pass
    }
    Value* answer() {
        *RESULT_VALUE = value;
        return RESULT_VALUE;
    }
};

// A break, return or throw is an error! passed outwards until the loop,
// function or catch that takes it reads its arguments; nothing can keep one.
// So each signal code has one error object, made once (in a root cell, so the
// collector keeps it) and refilled, instead of a new one for every signal.
static Value* make_signal(int code, const Value* arg1, const Value* arg2) {
    static Value* made[ERR_THROW + 1] = {};
    static SeriesHandle made_for = 0;  // the root block they live in (one per boot)
    if (made_for != ser_handle(root_block)) {
        for (Value*& cell : made) cell = nullptr;
        made_for = ser_handle(root_block);
    }
    Value a1, a2;
    if (arg1) a1 = *arg1; else set_unset(&a1);
    if (arg2) a2 = *arg2; else set_unset(&a2);
    if (!made[code]) {
        Value* e = make_error_by_code(code);
        made[code] = alloc_root_cell();
        *made[code] = *e;
    }
    Value* e = RESULT_VALUE;
    *e = *made[code];
    *error_slot(e, ES_ARG1) = a1;
    *error_slot(e, ES_ARG2) = a2;
    return e;
}

// ---- list! links -----------------------------------------------------------------------------

// The links of a live entry; a removed or impossible entry raises past-end,
// so a body that removes entries ahead of the walk cannot lead it astray.
static ListNode* list_link(const Value* list, uint32_t e) {
    SeriesHandle h = val_series_aux(list);
    Series* links = h ? ser(h) : nullptr;
    if (!links || ser_width(links) != sizeof(ListNode) || e < 2 || e >= ser_capacity(links) || e - 2 >= val_tail(list))
        raise_error_0(ERR_PAST_END);
    ListNode* l = list_nodes(list) + e;
    if (l->prev == LIST_FREE) raise_error_0(ERR_PAST_END);
    return l;
}

// A new block of a list's values from its current entry, protected on the
// GC-protect stack.
static Series* list_values_block(const Value* list) {
    Series* out = val_series(list_to_block(list));
    protect_series(out);
    return out;
}

// make <type> block, through the datatype's own handler.
static Value* make_from_block(uint8_t type, const Value* block) {
    Value frame[3];
    make_datatype_value(frame, type);
    frame[1] = *block;
    set_end(frame + 2);
    GcProtectScope scope;
    push_gc_protect(frame + 1);
    return type_slots[type].actions(frame, A_MAKE);
}

// ---- conditionals --------------------------------------------------------------------------

ZV_NATIVE(if) {
    (void)position;
    if (is_truthy(args)) return do_block(block_at_safe(args + if_args::then_block));
    if (ref(args, if_args::else_)) return do_block(block_at_safe(args + if_args::else_block));
    return NONE_VALUE;
}

ZV_NATIVE(unless) {
    (void)position;
    if (!is_truthy(args)) return do_block(block_at_safe(args + unless_args::block));
    return NONE_VALUE;
}

ZV_NATIVE(either) {
    (void)position;
    return do_block(block_at_safe(args + (is_truthy(args) ? 1 : 2)));
}

ZV_NATIVE(not) {
    (void)position;
    return logic_value(!is_truthy(args));
}

ZV_NATIVE(else) {
    (void)args; (void)position;
    raise_error_0(ERR_ELSE_GONE);
}

ZV_NATIVE(all) {
    (void)position;
    EvalPositionScope keep;
    Value* pos = block_at_safe(args);
    Value* r = TRUE_VALUE;
    while (!is_end(pos)) {
        r = eval_step(&pos);
        if (is_signal(r)) return r;
        if (!is_truthy(r)) return NONE_VALUE;
    }
    return r;
}

ZV_NATIVE(any) {
    (void)position;
    EvalPositionScope keep;
    Value* pos = block_at_safe(args);
    while (!is_end(pos)) {
        Value* r = eval_step(&pos);
        if (is_truthy(r)) return r;  // a signal is an error! value, so true
    }
    return NONE_VALUE;
}

ZV_NATIVE(case) {
    (void)position;
    bool all = ref(args, case_args::all);
    EvalPositionScope keep;
    HeldValue last(NONE_VALUE);
    Value* pos = block_at_safe(args);
    while (!is_end(pos)) {
        Value* cond = eval_step(&pos);
        if (is_unset(cond)) raise_error_0(ERR_NO_RETURN);
        if (is_signal(cond)) return cond;
        if (!is_truthy(cond)) {
            if (!is_end(pos)) ++pos;  // skip exactly one value
            continue;
        }
        if (is_end(pos)) return TRUE_VALUE;
        Value* r = eval_step(&pos);
        if (is_signal(r)) return r;
        if (val_type(r) == T_BLOCK) {
            GcProtectScope scope;
            Value block = *r;
            push_gc_protect(&block);
            r = do_block(block_at_safe(&block));
            if (is_signal(r)) return r;
            if (is_unset(r)) r = TRUE_VALUE;
        }
        if (!all) return r;
        last.set(r);
    }
    return last.answer();
}

ZV_NATIVE(switch) {
    (void)position;
    bool all = ref(args, switch_args::all);
    bool matched = false;
    HeldValue last(NONE_VALUE);
    Series* cases = val_series(args + switch_args::cases);
    for (uint32_t i = val_index(args + switch_args::cases); i < cases->tail; ++i) {
        Value* v = ser_cell(cases, i);
        if (val_type(v) == T_BLOCK || compare_values(args, v, false) != 0) continue;
        uint32_t j = i + 1;
        while (j < cases->tail && val_type(ser_cell(cases, j)) != T_BLOCK) ++j;
        if (j >= cases->tail) break;
        GcProtectScope scope;
        Value block = *ser_cell(cases, j);
        push_gc_protect(&block);  // the body may change the cases block
        Value* r = do_block(block_at_safe(&block));
        if (!all || is_signal(r)) return r;
        last.set(r);
        matched = true;
        i = j;
    }
    if (matched) return last.answer();
    if (!ref(args, switch_args::default_)) return NONE_VALUE;
    if (val_type(args + switch_args::case_) == T_BLOCK) return do_block(block_at_safe(args + switch_args::case_));
    return args + switch_args::case_;
}

// ---- loops ------------------------------------------------------------------------------------

ZV_NATIVE(loop) {
    (void)position;
    int32_t count = val_int(args);
    Value* r = UNSET_VALUE;
    for (int32_t i = 0; i < count; ++i) {
        r = do_block(block_at_safe(args + loop_args::block));
        if (is_signal(r)) return loop_answer(r);
    }
    return r;
}

ZV_NATIVE(while) {
    (void)position;
    HeldValue answer(NONE_VALUE);
    for (;;) {
        Value* r = do_block(block_at_safe(args));
        if (is_signal(r)) return loop_answer(r);
        if (is_unset(r)) raise_error_0(ERR_NO_RETURN);
        if (!is_truthy(r)) return answer.answer();
        r = do_block(block_at_safe(args + while_args::body_block));
        if (is_signal(r)) return loop_answer(r);
        answer.set(r);
    }
}

ZV_NATIVE(until) {
    (void)position;
    for (;;) {
        Value* r = do_block(block_at_safe(args));
        if (is_signal(r)) return loop_answer(r);
        if (is_unset(r)) raise_error_0(ERR_NO_RETURN);
        if (is_truthy(r)) return r;
    }
}

// A deep copy of the body bound to the loop context, protected for the
// native's run; answers its first cell.
static Value* bind_loop_body(Frame* f, const Value* body) {
    Series* copy = copy_block_part(val_series(body), val_index(body), 0, true);
    protect_series(copy);
    bind_block(f, ser_cells(copy), false);
    return ser_cells(copy);
}

// A context of one word, put on the call stack.
static Frame* push_one_word_context(const Value* word) {
    Frame* f = make_frame(nullptr, 1, false);
    init_frame_key_cell(frame_key(f, 0), word);
    push_call_entry(f, nullptr);
    return f;
}

// The value of a series at an index as a loop word sees it: strings give
// chars, binaries byte integers, blocks their values.
static void set_item_value(Value* slot, const Value* data, uint32_t index) {
    uint8_t t = val_type(data);
    Series* s = val_series(data);
    if (t >= T_BLOCK && t <= T_HASH) {
        *slot = *ser_cell(s, index);
    } else if (is_string_type(t)) {
        const uint8_t* unit = ser_unit(s, index);
        uint32_t c = ser_width(s) == 1 ? *unit : ser_width(s) == 2 ? *reinterpret_cast<const uint16_t*>(unit)
                                                                    : *reinterpret_cast<const uint32_t*>(unit);
        if (t == T_BINARY) set_integer(slot, (int32_t)c); else set_char(slot, c);
    } else {
        // Other series (images): their own `first` at that position.
        Value frame[2];
        frame[0] = *data;
        set_val_index(frame, index);
        set_end(frame + 1);
        *slot = *dispatch_action(frame, A_FIRST);
    }
}

ZV_NATIVE(repeat) {
    (void)position;
    GcProtectScope protect;
    CallStackScope calls;
    Frame* f = push_one_word_context(args);
    Value* body = bind_loop_body(f, args + repeat_args::body);
    Value data = args[repeat_args::value];
    if (val_type(&data) == T_LIST) set_series_value(&data, T_BLOCK, list_values_block(args + repeat_args::value), 0);
    HeldValue last(UNSET_VALUE);
    Value* word = frame_value(f, 0);
    if (val_type(&data) == T_INTEGER) {
        int32_t limit = val_int(&data);
        set_integer(word, 1);
        while (val_type(word) == T_INTEGER && val_int(word) <= limit) {
            Value* r = do_block(body);
            if (is_signal(r)) return loop_answer(r);
            last.set(r);
            if (val_type(word) != T_INTEGER || val_int(word) == INT32_MAX) break;
            set_val_int(word, val_int(word) + 1);
        }
        return last.answer();
    }
    Series* s = val_series(&data);
    for (uint32_t i = val_index(&data); i < s->tail; ++i) {
        set_item_value(word, &data, i);
        Value* r = do_block(body);
        if (is_signal(r)) return loop_answer(r);
        last.set(r);
    }
    return last.answer();
}

// The loop words of foreach and remove-each: one word, or a block of words.
static Frame* push_loop_words_context(const Value* spec) {
    if (val_type(spec) != T_BLOCK) return push_one_word_context(spec);
    Value* first = block_at_safe(spec);
    if (is_end(first)) raise_error_1(ERR_INVALID_ARG, spec);  // no word: the loop could never advance
    for (Value* w = first; !is_end(w); ++w)
        if (val_type(w) != T_WORD) raise_error_1(ERR_INVALID_ARG, w);
    Frame* f = make_frame_from_words(nullptr, first);
    push_call_entry(f, nullptr);
    return f;
}

// Removes the records marked by remove-each (start positions, ascending)
// by closing up the series in place. Positions the body moved past the tail
// are ignored, so a body that shrinks the series cannot make this write
// outside it.
static void compact_series(Series* s, const std::vector<uint32_t>& marks, uint32_t size) {
    uint32_t w = ser_width(s);
    uint32_t tail = s->tail;
    uint32_t read = marks.front(), write = read;
    if (read >= tail) return;
    size_t m = 0;
    while (read < tail) {
        while (m < marks.size() && marks[m] < read) ++m;
        if (m < marks.size() && marks[m] == read) {
            read = tail - read > size ? read + size : tail;
            ++m;
            continue;
        }
        uint32_t run_end = m < marks.size() && marks[m] < tail ? marks[m] : tail;
        uint32_t n = run_end - read;
        if (write != read) std::memmove(ser_unit(s, write), ser_unit(s, read), (size_t)n * w);
        write += n;
        read = run_end;
    }
    s->tail = write;
    terminate_series(s);
}

static void remove_marked_records(Value* data, const std::vector<uint32_t>& marks, uint32_t size) {
    if (marks.empty()) return;
    uint8_t t = val_type(data);
    if (is_string_type(t) || (t >= T_BLOCK && t <= T_HASH)) {
        compact_series(val_series(data), marks, size);
        if (t == T_HASH) rebuild_hash_index(data, 0);
        return;
    }
    // Any other series (images) through its own remove, from the back so
    // that earlier positions stay valid.
    Series* s = val_series(data);
    for (size_t m = marks.size(); m-- > 0;) {
        uint32_t start = marks[m], length = size;
        while (m > 0 && marks[m - 1] + size == start) { --m; start = marks[m]; length += size; }
        if (start >= s->tail) continue;
        Value frame[4];
        frame[0] = *data;
        set_val_index(frame, start);
        set_logic(frame + 1, true);
        set_integer(frame + 2, (int32_t)length);
        set_end(frame + 3);
        dispatch_action(frame, A_REMOVE);
    }
}

// The list walk of foreach and remove-each: along the links, each record
// removed at once through the list's own remove.
static Value* each_over_list(Frame* f, Value* body, Value* data, bool removing) {
    uint32_t words = frame_length(f);
    Value answer = *data;
    HeldValue last(NONE_VALUE);
    for (uint32_t e = val_index(data); e;) {
        list_link(data, e);  // the record's first entry must still be live
        uint32_t record = e;
        for (uint32_t i = 0; i < words; ++i) {
            Value* slot = frame_value(f, i);
            if (!e) { set_none(slot); continue; }
            ListNode* l = list_link(data, e);
            *slot = *list_entry_value(data, e);
            e = l->next;
        }
        Value* r = do_block(body);
        if (is_signal(r)) return loop_answer(r);
        if (!removing) { last.set(r); continue; }
        if (!is_truthy(r)) continue;
        Value frame[4];
        frame[0] = *data;
        set_val_index(frame, record);
        set_logic(frame + 1, true);
        set_integer(frame + 2, (int32_t)words);
        set_end(frame + 3);
        Value* after = dispatch_action(frame, A_REMOVE);
        e = val_index(after);
        if (val_index(&answer) == record) set_val_index(&answer, e);
    }
    if (!removing) return last.answer();
    *RESULT_VALUE = answer;
    return RESULT_VALUE;
}

static Value* each_engine(Value* args, bool removing) {
    GcProtectScope protect;
    CallStackScope calls;
    Value* data = args + foreach_args::data;
    Frame* f = push_loop_words_context(args);
    Value* body = bind_loop_body(f, args + foreach_args::body);
    if (val_type(data) == T_LIST) return each_over_list(f, body, data, removing);
    uint32_t words = frame_length(f);
    std::vector<uint32_t> marks;
    HeldValue last(NONE_VALUE);
    Series* s = val_series(data);  // the tail and data are re-read at each step
    Value* r = nullptr;
    for (uint64_t pos = val_index(data); pos < s->tail; pos += words) {
        for (uint32_t i = 0; i < words; ++i) {
            Value* slot = frame_value(f, i);
            if (pos + i < s->tail) set_item_value(slot, data, (uint32_t)(pos + i));
            else set_none(slot);
        }
        r = do_block(body);
        if (is_signal(r)) break;
        if (!removing) last.set(r);
        else if (is_truthy(r)) marks.push_back((uint32_t)pos);
        r = nullptr;
    }
    if (!removing) return r ? loop_answer(r) : last.answer();
    Value signal;
    if (r) {
        signal = *r;
        push_gc_protect(&signal);
    }
    remove_marked_records(data, marks, words);
    if (r) {
        *RESULT_VALUE = signal;
        return loop_answer(RESULT_VALUE);
    }
    return data;
}

ZV_NATIVE(foreach) {
    (void)position;
    return each_engine(args, false);
}

ZV_NATIVE(remove_each) {
    (void)position;
    return each_engine(args, true);
}

// ---- evaluation -----------------------------------------------------------------------------

// do/next: the first expression of a block, answered as [value rest].
// [value rest]: the first expression of a block and the position after it
// (`do/next`, and `do/next` of a script through the loader).
Value* do_next_expression(const Value* block) {
    EvalPositionScope keep;
    Value* head = block_at_safe(block);
    Value* pos = head;
    eval_position = pos;
    Value* r = do_next(&pos, false);
    if (is_signal(r)) return r;
    if (val_type(r) == T_ERROR) throw_error_value(r);
    GcProtectScope scope;
    Value result = *r;
    push_gc_protect(&result);
    Value rest = *block;
    set_val_index(&rest, val_index(block) + (uint32_t)(pos - head));
    Series* out = make_block(nullptr, 2);
    append_value(out, &result);
    append_value(out, &rest);
    set_series_value(RESULT_VALUE, T_BLOCK, out, 0);
    return RESULT_VALUE;
}

static Value* do_text(const Value* text, bool next) {
    GcProtectScope scope;
    Series* block = scan_text_to_block(reinterpret_cast<const char*>(val_bytes_at(text)), val_length(text));
    protect_series(block);
    bind_block_global(ser_cells(block));
    if (!next) return do_block(ser_cells(block));
    Value b;
    set_series_value(&b, T_BLOCK, block, 0);
    return do_next_expression(&b);
}

ZV_NATIVE(do) {
    Value word;
    const Value* calling_word = nullptr;
    if (val_type(args) == T_WORD) {
        word = *args;
        calling_word = &word;
        *args = *get_word_value(&word);  // kept in the frame, so the collector sees it
    }
    bool next = ref(args, do_args::next);
    Value* v = args;
    switch (val_type(v)) {
    case T_ROUTINE:
        return call_routine(v, position);
    case T_NATIVE: case T_ACTION: case T_OP: case T_FUNCTION:
        return call_function(v, position, calling_word, nullptr);
    case T_EVENT:
        return do_event(v);
    case T_STRING:
        return do_text(v, next);
    case T_FILE: case T_URL:
        return do_script(args);
    case T_BLOCK: case T_PAREN:
        return next ? do_next_expression(v) : do_block(block_at_safe(v));
    case T_PATH: {
        Value* first = block_at_safe(v);
        if (val_type(first) == T_WORD && is_word_bound(first)) {
            Value* f = word_value_cell(first);
            if (val_type(f) == T_ROUTINE) return call_routine(f, position);
            if (is_function_type(val_type(f))) return call_function(f, position, first, first + 1);
        }
        Value one[2];
        one[0] = *v;
        set_end(one + 1);
        return do_block(one);
    }
    default:
        return v;
    }
}

ZV_NATIVE(reduce) {
    (void)position;
    Value* v = args;
    if (ref(args, reduce_args::only)) {
        if (val_type(v) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, v);
        return reduce_words_only(block_at_safe(v), args + reduce_args::words, nullptr);
    }
    switch (val_type(v)) {
    case T_BLOCK:
        return reduce_block(block_at_safe(v));
    case T_HASH: {
        Value* r = reduce_block(block_at_safe(v));
        return is_signal(r) ? r : make_from_block(T_HASH, r);
    }
    case T_LIST: {
        GcProtectScope scope;
        Series* values = list_values_block(v);
        Value* r = reduce_block(ser_cells(values));
        return is_signal(r) ? r : make_from_block(T_LIST, r);
    }
    default:
        return v;
    }
}

// Appends the composed values of a block to `out`; answers a signal that
// ended it, or null. New blocks stay protected until the native returns.
static Value* compose_into(Series* out, const Value* block, bool deep, bool only) {
    check_stack_depth();
    Series* s = val_series(block);
    for (uint32_t i = val_index(block); i < s->tail; ++i) {
        Value* v = ser_cell(s, i);
        uint8_t t = val_type(v);
        if (t == T_PAREN) {
            eval_position = v;
            Value* r = do_block(block_at_safe(v));
            if (is_signal(r)) return r;
            if (is_unset(r)) continue;
            Value result = *r;
            push_gc_protect(&result);
            if (val_type(&result) == T_BLOCK && !only) {
                Series* part = val_series(&result);
                for (uint32_t k = val_index(&result); k < part->tail; ++k) append_value(out, ser_cell(part, k));
            } else {
                append_value(out, &result);
            }
        } else if (t == T_BLOCK && deep) {
            Value nested = *v;
            push_gc_protect(&nested);
            Series* inner = make_block(nullptr, val_length(v));
            protect_series(inner);
            Value* r = compose_into(inner, &nested, deep, only);
            if (r) return r;
            uint8_t marks = nested.flags2;
            set_series_value(&nested, T_BLOCK, inner, 0);
            nested.flags2 = marks;
            append_value(out, &nested);
        } else {
            append_value(out, v);
        }
    }
    return nullptr;
}

ZV_NATIVE(compose) {
    (void)position;
    if (val_type(args) != T_BLOCK) return args;
    EvalPositionScope keep;
    GcProtectScope scope;
    Series* out = make_block(nullptr, val_length(args));
    protect_series(out);
    Value* r = compose_into(out, args, ref(args, compose_args::deep), ref(args, compose_args::only));
    if (r) return r;
    set_series_value(RESULT_VALUE, T_BLOCK, out, 0);
    return RESULT_VALUE;
}

ZV_NATIVE(comment) {
    (void)args; (void)position;
    return UNSET_VALUE;
}

// ---- errors and signals ----------------------------------------------------------------------

ZV_NATIVE(try) {
    (void)position;
    return try_block(block_at_safe(args), false);
}

static bool throw_name_matches(const Value* name, const Value* wanted) {
    if (!is_any_word_type(val_type(name))) return false;
    uint32_t canon = val_word_canon(name);
    if (val_type(wanted) != T_BLOCK) return is_any_word_type(val_type(wanted)) && val_word_canon(wanted) == canon;
    for (Value* w = block_at_safe(wanted); !is_end(w); ++w)
        if (is_any_word_type(val_type(w)) && val_word_canon(w) == canon) return true;
    return false;
}

ZV_NATIVE(catch) {
    (void)position;
    Value* r = do_block(block_at_safe(args));
    if (!is_signal(r) || val_error_code(r) != ERR_THROW) return r;
    if (ref(args, catch_args::name) && !throw_name_matches(error_slot(r, ES_ARG2), args + catch_args::word)) return r;
    return error_slot(r, ES_ARG1);
}

ZV_NATIVE(throw) {
    (void)position;
    return make_signal(ERR_THROW, args, ref(args, throw_args::name) ? args + throw_args::word : nullptr);
}

ZV_NATIVE(break) {
    (void)position;
    return make_signal(ERR_BREAK, ref(args, break_args::return_) ? args + break_args::value : nullptr, nullptr);
}

ZV_NATIVE(return) {
    (void)position;
    return make_signal(ERR_RETURN, args, nullptr);
}

ZV_NATIVE(exit) {
    (void)args; (void)position;
    return make_signal(ERR_RETURN, nullptr, nullptr);
}

ZV_NATIVE(halt) {
    (void)args; (void)position;
    throw_to_error_level();
}

ZV_NATIVE(quit) {
    (void)position;
    if (ref(args, quit_args::return_)) exit_code = val_int(args + quit_args::value);
    quit_to_top_level(nullptr);
}
