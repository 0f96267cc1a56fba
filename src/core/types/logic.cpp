// The logic! action handler. None counts as false wherever a second truth
// value is expected; logic values have no order.
#include "core/natives.h"
#include "core/error.h"
#include "core/random.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"
#include "host/os_time.h"


namespace {

// Zero of either numeric type and none are false. Any type without a case is true whatever it
// holds, so a zero char or an empty string also converts to true.
bool truth_from(const Value* v) {
    switch (val_type(v)) {
    case T_NONE: return false;
    case T_LOGIC: return val_logic(v);
    case T_INTEGER: return val_int(v) != 0;
    case T_DECIMAL: return val_decimal(v) != 0.0;
    default: return true;
    }
}

}  // namespace

// Slots: actions 1-20 (value1, value2); random (value, /seed, /secure, /only);
// make and to (type, spec).
Value* logic_actions(Value* args, int action) {
    // Read before the action is known. Make and to ignore it, because their first slot holds the
    // type and their input is the spec slot.
    bool a = val_logic(args);
    if (is_binary_action(action)) {
        const Value* second = args + add_args::value2;
        // Past this test the second value is logic or none. With any other type only the equality
        // actions get an answer.
        if (!is_type(second, T_LOGIC) && !is_none(second)) {
            if (is_equality_action(action)) return logic_value(unlike_equality_answer(action));
            raise_type_error(ERR_EXPECT_SET, T_LOGIC, val_type(second));
        }
        // The type test must come first so that none is never read as logic. False compared with
        // none is therefore equal, and true xor none is true.
        bool b = is_type(second, T_LOGIC) && val_logic(second);
        switch (action) {
        case A_AND: return logic_value(a && b);
        case A_OR: return logic_value(a || b);
        case A_XOR: return logic_value(a != b);
        case A_SAMEQ:
        case A_EQUALQ:
        case A_STRICT_EQUALQ: return logic_value(a == b);
        case A_NOT_EQUALQ:
        case A_STRICT_NOT_EQUALQ: return logic_value(a != b);
        }
        // Arithmetic, ordering, minimum and maximum end here even when both values are logic.
        raise_action_not_supported(T_LOGIC, action);
    }
    switch (action) {
    case A_COMPLEMENT: return logic_value(!a);
    case A_RANDOM:
        if (ref(args, random_args::seed)) {
            if (a) set_random_seed((uint32_t)read_clock_seconds());
            else reset_random_seed();
            return UNSET_VALUE;
        }
        // Only the lowest bit of the random number decides.
        return logic_value(next_random(ref(args, random_args::secure)) & 1);
    case A_MAKE:
    case A_TO: return logic_value(truth_from(args + make_args::spec));
    }
    raise_action_not_supported(T_LOGIC, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_logic(const Value* a, const Value* b, bool) { return (int)val_logic(a) - (int)val_logic(b); }

// The compare slot does give an order, false before true (0 - 1 = -1), although the action handler
// refuses greater? and lesser?.
extern constinit const TypeSlots logic_slots = {
    .actions = logic_actions,
    .mold = mold_logic,
    .form = form_logic,
    .compare = compare_logic,
    .hash = hash_logic,
    .mark = MarkLayout::nothing,
};
