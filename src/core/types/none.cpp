// The none! action handler: none equals only none, and the few series actions
// that make sense on "no value" answer none again.
#include "core/natives.h"
#include "core/error.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

// Slots: actions 10-14 (value1, value2); make and to (type, spec).
Value* none_actions(Value* args, int action) {
    switch (action) {
    case A_SAMEQ:
    case A_EQUALQ:
    case A_STRICT_EQUALQ: return logic_value(is_none(args + equalq_args::value2));
    case A_NOT_EQUALQ:
    case A_STRICT_NOT_EQUALQ: return logic_value(!is_none(args + equalq_args::value2));
    case A_MAKE:
    case A_TO:
    case A_REMOVE:
    case A_CLEAR: return NONE_VALUE;
    }
    raise_action_not_supported(T_NONE, action);
}

// ---- the slot row ------------------------------------------------------------------

extern constinit const TypeSlots none_slots = {
    .actions = none_actions,
    .mold = mold_none,
    .form = form_none,
    .compare = compare_as_equal,
    .hash = hash_by_type,
    .mark = MarkLayout::nothing,
};
