// The datatype! handler and row: a datatype value names one type (or, for the
// pseudo-types such as any-string!, a range of type numbers). `make` and `to`
// on a concrete datatype hand the call to that datatype's own handler.
#include "core/natives.h"
#include "core/error.h"
#include "core/mold_internal.h"
#include "core/symbols.h"
#include "core/value_hash.h"

static bool is_pseudo_type(int t) { return t >= T_ANY_TYPE && t <= T_ANY_BLOCK; }

Value* datatype_actions(Value* args, int action) {
    Value* a = args;
    switch (action) {
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ:
    case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ: {
        Value* b = args + equalq_args::value2;
        bool same = val_type(b) == T_DATATYPE && val_datatype(b) == val_datatype(a);
        return logic_value(action >= A_NOT_EQUALQ ? !same : same);
    }
    case A_MAKE: case A_TO: {
        Value* b = args + make_args::spec;
        int t = val_datatype(a);
        if (t != T_DATATYPE && !is_pseudo_type(t)) return type_slots[t].actions(args, action);
        if (val_type(b) == T_DATATYPE) { *RESULT_VALUE = *b; return RESULT_VALUE; }
        if (val_type(b) == T_WORD) {
            uint32_t canon = val_word_canon(b);
            for (int i = 0; i < T_TYPE_COUNT; ++i)
                if (symbol_canon(key_sym(frame_key(global_frame, (uint32_t)i))) == canon) {
                    make_datatype_value(RESULT_VALUE, i);
                    return RESULT_VALUE;
                }
        }
        raise_error_1(ERR_INVALID_ARG, b);
    }
    default:
        raise_action_not_supported(T_DATATYPE, action);
    }
}

static int compare_datatypes(const Value* a, const Value* b, bool) {
    return (int)val_datatype(a) - (int)val_datatype(b);
}

extern constinit const TypeSlots datatype_slots = {
    .actions = datatype_actions,
    .mold = mold_datatype,
    .form = form_datatype,
    .compare = compare_datatypes,
    .hash = hash_datatype,
    .mark = MarkLayout::nothing,
};
