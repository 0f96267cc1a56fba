// The object! action handler: making and extending objects, field access by
// path, identity, reflection and the query of changed fields. An object is
// its frame: two objects are the same object exactly when they share it.
// A path step answers the field cell itself, so the evaluator can write a
// changed pair or tuple back into the field.
#include "core/natives.h"
#include "core/context.h"
#include "core/error.h"
#include "core/startup.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

namespace {

Frame* object_frame(const Value* object) { return frm(val_object_frame(object)); }

bool same_object(const Value* a, const Value* b) {
    return is_type(b, T_OBJECT) && val_object_frame(a) == val_object_frame(b) &&
           object_frame(a)->values == object_frame(b)->values;
}

// A word of the object's field i, bound to the object.
void init_field_word(Value* cell, Frame* f, uint32_t i, uint8_t type) {
    init_word_cell(cell, val_word_sym(frame_key(f, i)), type);
    set_word_binding(cell, frm_handle(f), i);
}

// A new block of the words block's words (self first), as plain words.
Value* object_words(const Value* object) {
    Frame* f = object_frame(object);
    uint32_t n = frame_length(f);
    Series* block = make_block(nullptr, n);
    for (uint32_t i = 0; i < n; i++) init_word_cell(append_none_cell(block), val_word_sym(frame_key(f, i)));
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

Value* object_values(const Value* object) {
    Frame* f = object_frame(object);
    Series* block = make_block(ser_cells(frame_values(f)), frame_length(f));
    for (uint32_t i = 0; i < block->tail; i++) ser_cell(block, i)->flags &= ~VF_UNCHANGED;  // a frame-only mark
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

// pick: 1 (or true) the words, 2 (or false) the values.
Value* pick_object(const Value* object, const Value* index) {
    int64_t n;
    if (is_type(index, T_INTEGER)) n = val_int(index);
    else if (is_type(index, T_LOGIC)) n = val_logic(index) ? 1 : 2;
    else raise_error_1(ERR_INVALID_ARG, index);
    if (n == 1) return object_words(object);
    if (n == 2) return object_values(object);
    raise_error_0(ERR_PAST_END);
}

Value* object_path(Value* args) {
    const Value* selector = args + path_args::selector;
    Frame* f = object_frame(args);
    int i = is_type(selector, T_WORD) ? context_word_index(f, selector) : -1;
    if (i < 0) raise_error_1(ERR_INVALID_PATH, selector);
    Value* field = frame_value(f, (uint32_t)i);
    const Value* value = args + path_args::new_value;
    if (is_unset(value) || is_end(value)) return field;
    if (is_key_protected(frame_key(f, (uint32_t)i))) raise_error_1(ERR_LOCKED_WORD, selector);
    *field = *value;
    field->flags &= ~VF_UNCHANGED;
    return field;
}

Value* answer_new_object(const Value* self) {
    set_object_value(RESULT_VALUE, frm(val_object_frame(self)));
    return RESULT_VALUE;
}

Value* make_object_from(Value* args) {
    const Value* spec = args + make_args::spec;
    bool from_datatype = is_type(args, T_DATATYPE);
    if (is_type(spec, T_BLOCK)) {
        Frame* parent = from_datatype ? base_object_frame : object_frame(args);
        return answer_new_object(make_object(val_series(spec), parent, nullptr, OBJ_EVALUATE));
    }
    if (is_type(spec, T_OBJECT) && !from_datatype)
        return answer_new_object(make_object(nullptr, object_frame(args), object_frame(spec), OBJ_EVALUATE));
    raise_error_1(ERR_INVALID_ARG, spec);
}

// The words block is shared; the values are copied one level deep only.
Value* copy_object(const Value* object) {
    Frame* original = object_frame(object);
    uint32_t n = frame_length(original);
    GcDisableScope nogc;
    Frame* f = make_frame(original, n, true);
    f->source = original->source;
    Series* values = frame_values(f);
    for (uint32_t i = 0; i < n; i++) *ser_cell(values, i) = *frame_value(original, i);
    Value* self = ser_cell(values, 0);
    if (is_type(self, T_OBJECT) && val_object_frame(self) == frm_handle(original)) {
        uint8_t flags = self->flags;
        SeriesHandle spec = val_object_series(self);
        set_object_value(self, f);
        set_val_object_series(self, spec);
        self->flags = flags;
    }
    set_object_value(RESULT_VALUE, f);
    return RESULT_VALUE;
}

}  // namespace

Value* object_to_set_word_block(const Value* object) {
    Frame* f = object_frame(object);
    uint32_t n = frame_length(f);
    Series* block = make_block(nullptr, n > 0 ? (n - 1) * 2 : 0);
    GcProtectScope scope;
    protect_series(block);
    for (uint32_t i = 1; i < n; i++) {
        init_field_word(append_none_cell(block), f, i, T_SET_WORD);
        append_value(block, frame_value(f, i))->flags &= ~VF_UNCHANGED;
    }
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

Value* query_object(const Value* object, bool clear) {
    Frame* f = object_frame(object);
    uint32_t n = frame_length(f);
    Series* block = nullptr;
    GcProtectScope scope;
    for (uint32_t i = 1; i < n; i++) {
        Value* field = frame_value(f, i);
        if (field->flags & VF_UNCHANGED) continue;
        if (!block) {
            block = make_block(nullptr, 4);
            protect_series(block);
        }
        init_field_word(append_none_cell(block), f, i, T_WORD);
        if (clear) field->flags |= VF_UNCHANGED;
    }
    if (!block) return NONE_VALUE;
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

// Slots: actions 10-14 (value1, value2); pick (value, index); path (value,
// selector, new value, or unset or end for a plain path); make (type or
// object, spec); copy (value, /part, range, /deep).
Value* object_actions(Value* args, int action) {
    switch (action) {
    case A_SAMEQ:
    case A_EQUALQ:
    case A_STRICT_EQUALQ: return logic_value(same_object(args, args + strict_equalq_args::value2));
    case A_NOT_EQUALQ:
    case A_STRICT_NOT_EQUALQ: return logic_value(!same_object(args, args + strict_equalq_args::value2));
    case A_FIRST: return object_words(args);
    case A_SECOND: return object_values(args);
    case A_THIRD: return object_to_set_word_block(args);
    case A_PICK: return pick_object(args, args + pick_args::index);
    case A_PATH: return object_path(args);
    case A_MAKE: return make_object_from(args);
    case A_COPY: return copy_object(args);
    }
    raise_action_not_supported(T_OBJECT, action);
}

// ---- the slot row ------------------------------------------------------------------

int compare_frames(const Value* a, const Value* b, bool) { return order_of(val_object_frame(a), val_object_frame(b)); }

extern constinit const TypeSlots object_slots = {
    .actions = object_actions,
    .mold = mold_object,
    .form = form_object,
    .compare = compare_frames,
    .hash = hash_frame,
    .mark = MarkLayout::object,
};
