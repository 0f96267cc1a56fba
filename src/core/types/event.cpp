// The event! action handler: read-only access to the fields of a GUI event
// (type, key, offset, time, modifier flags and the window's face). The GUI
// event queue makes events; scripts only read them.
#include "core/natives.h"
#include "core/boot.h"
#include "core/error.h"
#include "core/symbols.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

int compare_events(const Value* a, const Value* b) {
    return compare_payload(a, b);
}

namespace {

constexpr uint8_t EVENT_SHIFT = 0x10;
constexpr uint8_t EVENT_CONTROL = 0x20;
constexpr uint8_t EVENT_DOUBLE_CLICK = 0x40;
constexpr int EVENT_TYPE_KEY = 5;
// Special keys store their well-known word number less this.
constexpr int KEY_WORD_BASE = 215;

const char* const event_type_names[] = {
    "down", "alt-down", "up", "alt-up", "move", "key", "scroll-line", "scroll-page", "time",
    "close", "resize", "offset", "active", "inactive", "show", "hide", "minimize", "maximize",
};
constexpr int EVENT_TYPE_COUNT = sizeof event_type_names / sizeof event_type_names[0];

enum EventField { FIELD_TYPE = 1, FIELD_KEY, FIELD_OFFSET, FIELD_TIME, FIELD_SHIFT, FIELD_CONTROL, FIELD_FACE, FIELD_DOUBLE_CLICK };

// Path selectors in field order.
const char* const field_names[] = {"type", "key", "offset", "time", "shift", "control", "face", "double-click"};

const uint8_t* event_bytes_of(const Value* e) { return event_bytes(e); }

Value* answer_word(uint32_t sym) {
    init_word_cell(RESULT_VALUE, sym);
    return RESULT_VALUE;
}

Value* event_field(const Value* e, int field) {
    const uint8_t* bytes = event_bytes_of(e);
    switch (field) {
    case FIELD_TYPE:
        if (bytes[0] >= EVENT_TYPE_COUNT) return NONE_VALUE;
        return answer_word(intern_word(event_type_names[bytes[0]]));
    case FIELD_KEY: {
        if (bytes[0] != EVENT_TYPE_KEY) return NONE_VALUE;
        if (bytes[2] == 0) {
            set_char(CHAR_RESULT, bytes[1]);
            return CHAR_RESULT;
        }
        uint32_t n = (uint32_t)bytes[2] + KEY_WORD_BASE;
        if (!well_known_ids || n >= well_known_count || well_known_word((int)n) == 0) return NONE_VALUE;
        return answer_word(well_known_word((int)n));
    }
    case FIELD_OFFSET:
        set_pair(RESULT_VALUE, (int16_t)(val_event_offset(e) & 0xFFFF), (int16_t)(val_event_offset(e) >> 16));
        return RESULT_VALUE;
    case FIELD_TIME:
        set_integer(INT_RESULT, (int32_t)val_event_time(e));
        return INT_RESULT;
    case FIELD_SHIFT: return logic_value(e->flags & EVENT_SHIFT);
    case FIELD_CONTROL: return logic_value(e->flags & EVENT_CONTROL);
    case FIELD_FACE: {
        Value* face = window_face_cell(bytes[3]);
        return face ? face : NONE_VALUE;
    }
    case FIELD_DOUBLE_CLICK: return logic_value(e->flags & EVENT_DOUBLE_CLICK);
    }
    return NONE_VALUE;
}

int64_t pick_index(const Value* index) {
    switch (val_type(index)) {
    case T_INTEGER: return val_int(index);
    case T_DECIMAL: {
        double d = val_decimal(index);
        return (d > -10.0 && d < 10.0) ? (int64_t)d : 0;
    }
    case T_LOGIC: return val_logic(index) ? 1 : 2;
    default: raise_error_1(ERR_INVALID_ARG, index);
    }
}

Value* pick_field(const Value* e, int64_t n) {
    if (n < FIELD_TYPE || n > FIELD_DOUBLE_CLICK) return NONE_VALUE;
    return event_field(e, (int)n);
}

Value* event_path(Value* args) {
    const Value* selector = args + path_args::selector;
    if (!is_plain_path_step(args)) raise_error_1(ERR_INVALID_PATH, selector);
    if (is_type(selector, T_INTEGER)) return pick_field(args, val_int(selector));
    if (is_type(selector, T_WORD)) {
        uint32_t canon = val_word_canon(selector);
        for (int i = 0; i < 8; i++)
            if (symbol_canon(intern_word(field_names[i])) == canon) return event_field(args, i + 1);
    }
    raise_error_1(ERR_INVALID_PATH, selector);
}

}  // namespace

// Slots: actions 10-14 (value1, value2); pick (value, index); path (value,
// selector, new value, or unset or end for a plain path); make and to (type, spec).
Value* event_actions(Value* args, int action) {
    if (is_equality_action(action)) {
        if (!is_type(args + equalq_args::value2, T_EVENT)) return logic_value(unlike_equality_answer(action));
        bool equal = compare_events(args, args + equalq_args::value2) == 0;
        return logic_value(action >= A_NOT_EQUALQ ? !equal : equal);
    }
    switch (action) {
    case A_FIRST: case A_SECOND: case A_THIRD: case A_FOURTH:
    case A_FIFTH: case A_SIXTH: case A_SEVENTH:
        return event_field(args, action - A_FIRST + 1);
    case A_PICK: return pick_field(args, pick_index(args + pick_args::index));
    case A_PATH: return event_path(args);
    case A_MAKE:
    case A_TO:
        init_value(RESULT_VALUE, T_EVENT);
        return RESULT_VALUE;
    }
    raise_action_not_supported(T_EVENT, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_event_values(const Value* a, const Value* b, bool) { return compare_events(a, b); }

extern constinit const TypeSlots event_slots = {
    .actions = event_actions,
    .mold = mold_event,
    .form = mold_event,
    .compare = compare_event_values,
    .hash = hash_event,
    .mark = MarkLayout::nothing,
};
