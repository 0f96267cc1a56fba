// Errors and catch frames. Raising builds an error! from the catalog in the
// System object and throws `RaisedError` to the innermost catch site; with no
// catch site the error is printed and control unwinds to the error level.
#include "error.h"
#include "boot.h"
#include "diag.h"
#include "eval.h"
#include "mold.h"
#include "natives.h"

Value* thrown_error = nullptr;
int catch_depth = 0;
static Value* error_prototype = nullptr;
static Value* error_result = nullptr;
static Value* missing_value_text = nullptr;

void save_catch_state(CatchState* s) {
    s->eval_position = eval_position;
    s->call_depth = call_stack_depth();
    s->protect_depth = gc_protect_depth();
    s->gc_disabled = gc_disabled;
    s->trace_depth = trace_depth;
    s->function_word = current_function_word;
    s->catch_depth = catch_depth;
}

void restore_catch_state(const CatchState* s) {
    current_function_word = s->function_word;
    trace_depth = s->trace_depth;
    catch_depth = s->catch_depth;
    gc_disabled = s->gc_disabled;
    set_gc_protect_depth(s->protect_depth);
    unwind_call_stack(s->call_depth);
    eval_position = s->eval_position;
}

void init_error_support() {
    error_prototype = alloc_root_cell();
    error_result = alloc_root_cell();
    thrown_error = alloc_root_cell();
    missing_value_text = alloc_root_cell();
    set_string_value(missing_value_text, "(missing value)", 15);
    if (system_frame) {
        *error_prototype = *standard_object_cell(STD_ERROR);
        set_val_type(error_prototype, T_ERROR);
    }
}

// The error prototype is taken once the System object exists.
static void ensure_prototype(int code) {
    if (error_prototype && val_type(error_prototype) == T_ERROR) return;
    if (!system_frame || !error_prototype) fatal_error(1, code);
    *error_prototype = *standard_object_cell(STD_ERROR);
    set_val_type(error_prototype, T_ERROR);
}

static void bind_to_slot(Value* word, Frame* f, uint32_t slot) {
    init_word_cell(word, key_sym(frame_key(f, slot)));
    set_word_binding(word, frm_handle(f), slot);
}

// Fills code, type and id of an error frame; false when the catalog lacks it.
static int fill_error_identity(Frame* f, int code) {
    set_integer(frame_value(f, ES_CODE), code);
    Frame* catalog = frm(val_object_frame(system_field(SYS_ERROR)));
    uint32_t k = (uint32_t)code / 100 + 1;
    if (k >= frame_length(catalog)) return 4;
    bind_to_slot(frame_value(f, ES_TYPE), catalog, k);
    Value* category = frame_value(catalog, k);
    if (val_type(category) != T_OBJECT) return 4;
    Frame* cat = frm(val_object_frame(category));
    uint32_t i = (uint32_t)code % 100 + 3;
    if (i >= frame_length(cat)) return 5;
    bind_to_slot(frame_value(f, ES_ID), cat, i);
    return 0;
}

Value* make_error_by_code(int code) {
    ensure_prototype(code);
    GcDisableScope nogc;
    Frame* f = copy_frame(frm(val_error_frame(error_prototype)), false);
    int bad = fill_error_identity(f, code);
    if (bad) fatal_error(bad, code);
    *error_result = *error_prototype;
    set_error_identity(error_result, frm_handle(f), code);
    set_object_value(frame_value(f, ES_SELF), f);
    return error_result;
}

static void fill_near(Value* slot, const Value* position) {
    if (!position) { set_none(slot); return; }
    uint32_t n = 0;
    while (n < 5 && !is_end(position + n)) n++;
    Series* block = make_block(position, n);
    if (n) set_val_new_line(ser_cells(block), false);
    set_series_value(slot, T_BLOCK, block, 0);
}

void set_error_near(Value* error, const Value* position) { fill_near(error_slot(error, ES_NEAR), position); }

Value* make_error_with_args(int code, const Value* arg1, const Value* arg2, const Value* position) {
    Value a1, a2;
    if (arg1) a1 = *arg1; else set_none(&a1);
    if (arg2) a2 = *arg2; else set_none(&a2);
    GcDisableScope nogc;
    Value* e = make_error_by_code(code);
    *error_slot(e, ES_ARG1) = a1;
    *error_slot(e, ES_ARG2) = a2;
    if (is_none(&current_function_word) || is_unset(&current_function_word)) set_none(error_slot(e, ES_WHERE));
    else *error_slot(e, ES_WHERE) = current_function_word;
    fill_near(error_slot(e, ES_NEAR), position ? position : eval_position);
    return e;
}

void throw_error_value(const Value* error) {
    if (catch_depth == 0) print_error_and_halt(error);
    *thrown_error = *error;
    throw RaisedError{};
}

void raise_error_0(int code) { throw_error_value(make_error_with_args(code, nullptr, nullptr, nullptr)); }
void raise_error_1(int code, const Value* a1) { throw_error_value(make_error_with_args(code, a1, nullptr, nullptr)); }
void raise_error_2(int code, const Value* a1, const Value* a2) {
    throw_error_value(make_error_with_args(code, a1, a2, nullptr));
}
void raise_error_3(int code, const Value* a1, const Value* a2, const Value* a3) {
    Value third = *a3;
    Value* e = make_error_with_args(code, a1, a2, nullptr);
    *error_slot(e, ES_ARG3) = third;
    throw_error_value(e);
}

bool error_has_error_arg(const Value* error) { return val_type(error_slot(error, ES_ARG1)) == T_ERROR; }

Value* try_block(Value* position, bool keep_errors) {
    CatchFrame frame;
    block_count++;
    Value result;
    set_unset(&result);
    try {
        Value* pos = position;
        while (!is_end(pos)) {
            eval_position = pos;
            Value* r = do_next(&pos, false);
            if (val_type(r) == T_ERROR) {
                if (is_signal(r) || keep_errors) { result = *r; break; }
                throw_error_value(r);
            }
            result = *r;
        }
    } catch (const RaisedError&) {
        frame.restore();
        result = *thrown_error;
    }
    eval_position = frame.state.eval_position;
    *RESULT_VALUE = result;
    return RESULT_VALUE;
}

// ---- printing ------------------------------------------------------------------------

static void print_limited(const Value* v, bool form, uint32_t limit) {
    // The output hook copies the text into a new string: the molded text must
    // survive that allocation.
    GcProtectScope scope;
    Series* s = mold_to_string(v, form, false, limit);
    protect_series(s);
    print_bytes(ser_chars(s), s->tail);
}

// A script can change the catalog (or the error's own type and id) after the
// error was made: what is no longer a bound word, a category object or a
// message prints as itself instead of being followed.
static Value error_type_text(Frame* f) {
    Value* type_word = frame_value(f, ES_TYPE);
    Value type_text = *type_word;
    if (is_any_word_type(val_type(type_word)) && is_word_bound(type_word)) {
        Value* category = word_value_cell(type_word);
        if (val_type(category) == T_OBJECT && frame_length(frm(val_object_frame(category))) > 2 &&
            val_type(frame_value(frm(val_object_frame(category)), 2)) == T_STRING)
            type_text = *frame_value(frm(val_object_frame(category)), 2);
    }
    return type_text;
}

static Series* error_message_text(Frame* f, int depth);

// An argument that is itself an error (a thrown error nothing caught) would
// raise when the message is reduced: it stands as its own type and message.
static void replace_error_arguments(Frame* f, Value* first, int depth) {
    FrameHandle h = frm_handle(f);
    for (Value* v = first; !is_end(v); ++v) {
        if (!is_any_word_type(val_type(v)) || !is_word_bound(v) || val_word_frame(v) != h) continue;
        Value* arg = frame_value(f, val_word_index(v));
        if (val_type(arg) != T_ERROR) continue;
        Frame* inner = frm(val_error_frame(arg));
        Series* text;
        if (depth < 2) {
            Value type_text = error_type_text(inner);
            text = mold_to_string(&type_text, true, false, 120);
            set_series_value(v, T_STRING, text, 0);  // keeps the text reachable from the protected copy
            append_c_string(text, ": ");
            Series* message = error_message_text(inner, depth + 1);
            append_series_units(text, ser_chars(message), message->tail);
        } else {
            text = mold_to_string(frame_value(inner, ES_ID), true, false, 120);
            set_series_value(v, T_STRING, text, 0);
        }
    }
}

// The error's message, formed to at most 120 characters; never raises.
static Series* error_message_text(Frame* f, int depth) {
    Value* id_word = frame_value(f, ES_ID);
    Value message = *id_word;
    if (is_any_word_type(val_type(id_word)) && is_word_bound(id_word)) message = *word_value_cell(id_word);
    if (!is_any_word_type(val_type(id_word))) return val_series(mold_near_text(id_word, 120));
    if (val_type(&message) == T_STRING) return mold_to_string(&message, true, false, 120);
    if (val_type(&message) != T_BLOCK) return make_string("", 0);
    for (int slot = ES_ARG1; slot <= ES_ARG3; ++slot)
        if (is_unset(frame_value(f, (uint32_t)slot))) *frame_value(f, (uint32_t)slot) = *missing_value_text;
    // Forming an argument can itself fail (a value that cannot be molded):
    // the id word stands in for the message then, instead of a second error.
    CatchFrame guard;
    try {
        GcProtectScope scope;
        Series* copy = copy_block_part(val_series(&message), val_index(&message), 0, true);
        protect_series(copy);
        bind_block(f, ser_cells(copy), false);
        replace_error_arguments(f, ser_cells(copy), depth);
        Value reduced = *reduce_block(ser_cells(copy));
        push_gc_protect(&reduced);
        return mold_to_string(&reduced, true, false, 120);
    } catch (const RaisedError&) {
        guard.restore();
        return mold_to_string(id_word, true, false, 120);
    }
}

void print_error(const Value* error) {
    set_none(&current_function_word);
    Frame* f = frm(val_error_frame(error));
    Value type_text = error_type_text(f);
    print_formatted("** %v: ", &type_text);
    {
        // The output hook copies the text into a new string: the message must
        // survive that allocation.
        GcProtectScope scope;
        Series* text = error_message_text(f, 0);
        protect_series(text);
        print_bytes(ser_chars(text), text->tail);
    }
    print_newline();
    Value* where = frame_value(f, ES_WHERE);
    if (!is_none(where)) print_formatted_line("** Where: %R", where);
    Value* near = frame_value(f, ES_NEAR);
    if (!is_none(near)) {
        print_text("** Near: ");
        if (val_type(near) == T_STRING) print_limited(near, true, 0);
        else print_limited(mold_near_text(near, 120), true, 0);
        print_newline();
    }
}

void throw_to_error_level() {
    catch_depth = 0;
    throw HaltToErrorLevel{0};
}

void print_error_and_halt(const Value* error) {
    Value e = *error;
    push_gc_protect(&e);
    print_error(&e);
    throw_to_error_level();
}

void halt_with_message_error(int message) {
    Value* e = make_error_with_args(ERR_USER_MESSAGE, boot_message_cell(message), nullptr, eval_position);
    print_error_and_halt(e);
}
