// The natives mold, form, print and prin. Argument slots follow their specs:
// mold value /only /all /flat; form value; print value; prin value.
#include "mold.h"
#include "diag.h"
#include "natives.h"

ZV_NATIVE(mold) {
    (void)position;
    reset_mold_stack();
    Series* s = mold_with_options(arg(args, mold_args::value), ref(args, mold_args::all), ref(args, mold_args::flat),
                                  ref(args, mold_args::only), 0);
    set_series_value(RESULT_VALUE, T_STRING, s, 0);
    return RESULT_VALUE;
}

ZV_NATIVE(form) {
    (void)position;
    reset_mold_stack();
    Series* s = form_value(arg(args, form_args::value), nullptr);
    set_series_value(RESULT_VALUE, T_STRING, s, 0);
    return RESULT_VALUE;
}

// A block is reduced first; a break, return or throw met while reducing is
// answered instead of printing.
static Value* prin_value(Value* v, bool line) {
    GcProtectScope scope;
    Value reduced;
    if (val_type(v) == T_BLOCK && val_index(v) <= val_tail(v)) {
        Value* r = reduce_block(val_block_at(v));
        if (is_signal(r)) return r;
        reduced = *r;
        push_gc_protect(&reduced);
        v = &reduced;
    }
    if (line) print_value_line(v, 0, false);
    else print_value(v, 0, false);
    return nullptr;
}

ZV_NATIVE(prin) {
    (void)position;
    if (Value* signal = prin_value(arg(args, prin_args::value), false)) return signal;
    return UNSET_VALUE;
}

ZV_NATIVE(print) {
    (void)position;
    if (Value* signal = prin_value(arg(args, print_args::value), true)) return signal;
    return UNSET_VALUE;
}
