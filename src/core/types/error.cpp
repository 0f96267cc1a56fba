// The error! handler and row: `make error!` from a message string or from a
// [category id arg1 arg2 arg3 near] block naming an entry of the System
// object's error catalog. Raising and reporting errors is error.cpp.
#include "core/natives.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

static int field_slot(Frame* f, const Value* word) {
    return val_type(word) == T_WORD ? context_word_index(f, word) : -1;
}

Value* error_actions(Value* args, int action) {
    if (action != A_MAKE && action != A_TO) raise_action_not_supported(T_ERROR, action);
    Value* spec = args + make_args::spec;
    if (val_type(spec) == T_STRING) {
        Value text = *spec;
        return make_error_with_args(ERR_USER_MESSAGE, &text, nullptr, eval_position);
    }
    if (val_type(spec) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, spec);
    Value* v = val_block_at(spec);
    Frame* catalog = frm(val_object_frame(system_field(SYS_ERROR)));
    int m = field_slot(catalog, v);
    if (m <= 0 || val_type(frame_value(catalog, (uint32_t)m)) != T_OBJECT) raise_error_1(ERR_INVALID_ARG, v);
    Frame* cat = frm(val_object_frame(frame_value(catalog, (uint32_t)m)));
    int w = field_slot(cat, v + 1);
    if (w < 3) raise_error_1(ERR_INVALID_ARG, is_end(v + 1) ? spec : v + 1);
    int code = (m - 1) * 100 + (w - 3);
    Value* e = make_error_with_args(code, nullptr, nullptr, eval_position);
    Value* p = v + 2;
    for (int slot = ES_ARG1; slot <= ES_ARG3 && !is_end(p); ++slot, ++p) *error_slot(e, slot) = *p;
    if (p - v == 5 && val_type(p) == T_BLOCK) set_error_near(e, val_block_at(p));
    set_none(error_slot(e, ES_WHERE));
    return e;
}

// An error value molds as its datatype's name; its fields are read by path.
extern constinit const TypeSlots error_slots = {
    .actions = error_actions,
    .mold = mold_type_name,
    .form = form_type_name,
    .compare = compare_as_equal,
    .hash = hash_by_type,
    .mark = MarkLayout::object,
};
