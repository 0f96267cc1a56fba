// The action handler of native!, action!, op! and function!: identity and
// reflection (the argument words, the body or action number, the spec).
#include "core/natives.h"
#include "core/error.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

namespace {

bool identical_functions(const Value* a, const Value* b) {
    return val_type(a) == val_type(b) && same_payload(a, b);
}

// The argument frame's words, each a plain unbound word of the spec's type.
Value* argument_words(const Value* func) {
    Frame* f = frm(val_func_frame(func));
    Series* keys = frame_words(f);
    Series* block = make_block(nullptr, keys->tail);
    for (uint32_t i = 0; i < keys->tail; i++) {
        const Value* key = ser_cell(keys, i);
        init_word_cell(append_none_cell(block), val_word_sym(key), val_type(key));
    }
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

Value* function_field(const Value* func, int field) {
    switch (field) {
    case 1: return argument_words(func);
    case 2:
        switch (val_type(func)) {
        case T_NATIVE: return NONE_VALUE;
        case T_ACTION:
        case T_OP:
            set_integer(INT_RESULT, (int32_t)val_action_num(func));
            return INT_RESULT;
        case T_FUNCTION:
            set_series_value(RESULT_VALUE, T_BLOCK, ser(val_func_body(func)), 0);
            return RESULT_VALUE;
        default: return FALSE_VALUE;  // routine!
        }
    case 3:
        set_series_value(RESULT_VALUE, T_BLOCK, ser(val_func_spec(func)), 0);
        return RESULT_VALUE;
    }
    raise_error_0(ERR_PAST_END);
}

}  // namespace

// Slots: actions 10-14 (value1, value2); pick (value, index).
Value* function_actions(Value* args, int action) {
    switch (action) {
    case A_SAMEQ:
    case A_EQUALQ:
    case A_STRICT_EQUALQ: return logic_value(identical_functions(args, args + strict_equalq_args::value2));
    case A_NOT_EQUALQ:
    case A_STRICT_NOT_EQUALQ: return logic_value(!identical_functions(args, args + strict_equalq_args::value2));
    case A_FIRST: return function_field(args, 1);
    case A_SECOND: return function_field(args, 2);
    case A_THIRD: return function_field(args, 3);
    case A_PICK: return function_field(args, is_type(args + pick_args::index, T_INTEGER) ? val_int(args + pick_args::index) : 0);
    }
    raise_action_not_supported(val_type(args), action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_natives(const Value* a, const Value* b, bool) {
    return order_of(val_native_index(a), val_native_index(b));  // the built-in function, so two cells of one native are equal
}
static int compare_actions(const Value* a, const Value* b, bool) { return order_of(val_action_num(a), val_action_num(b)); }
int compare_function_bodies(const Value* a, const Value* b, bool) { return order_of(val_func_body(a), val_func_body(b)); }

extern constinit const TypeSlots native_slots = {
    .actions = function_actions,
    .mold = mold_type_name,
    .form = form_type_name,
    .compare = compare_natives,
    .hash = hash_native,
    .mark = MarkLayout::native,
};

// action! and op!
extern constinit const TypeSlots action_slots = {
    .actions = function_actions,
    .mold = mold_type_name,
    .form = form_type_name,
    .compare = compare_actions,
    .hash = hash_action,
    .mark = MarkLayout::native,
};

extern constinit const TypeSlots function_slots = {
    .actions = function_actions,
    .mold = mold_function,
    .form = form_type_name,
    .compare = compare_function_bodies,
    .hash = hash_function,
    .mark = MarkLayout::function,
};
