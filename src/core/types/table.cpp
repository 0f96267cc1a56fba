// The one table of slot rows, by type number: the datatype's file defines its
// row, this file puts it in `type_slots`. A new datatype adds its row here.
// The rows of the types that have no file of their own (no behaviour beyond
// the defaults, or not built yet) are at the end; a type's row moves to its
// file when the type gets one.
#include "core/natives.h"
#include "core/compare.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

extern const TypeSlots no_value_slots, unset_slots, error_slots, datatype_slots, native_slots,
    action_slots, routine_slots, function_slots, object_slots, struct_slots, library_slots, port_slots,
    symbol_slots, word_slots, none_slots, logic_slots, integer_slots, decimal_slots, money_slots,
    time_slots, date_slots, char_slots, pair_slots, event_slots, tuple_slots, bitset_slots, string_slots,
    binary_slots, image_slots, block_slots, path_slots, hash_slots, list_slots;

TypeSlots type_slots[T_TYPE_COUNT];

// Filled before main runs: the rows are constant data, so nothing here
// depends on the order in which the files are initialised.
static void fill_type_slots(TypeSlots* t) {
    t[T_END] = no_value_slots;
    t[T_UNSET] = unset_slots;
    t[T_ERROR] = error_slots;
    t[T_DATATYPE] = datatype_slots;
    t[T_CONTEXT] = no_value_slots;
    t[T_NATIVE] = native_slots;
    t[T_ACTION] = action_slots;
    t[T_ROUTINE] = routine_slots;
    t[T_OP] = action_slots;
    t[T_FUNCTION] = function_slots;
    t[T_OBJECT] = object_slots;
    t[T_STRUCT] = struct_slots;
    t[T_LIBRARY] = library_slots;
    t[T_PORT] = port_slots;
    t[T_ANY_TYPE] = no_value_slots;
    t[T_ANY_WORD] = no_value_slots;
    t[T_ANY_FUNCTION] = no_value_slots;
    t[T_NUMBER] = no_value_slots;
    t[T_SERIES] = no_value_slots;
    t[T_ANY_STRING] = no_value_slots;
    t[T_ANY_BLOCK] = no_value_slots;
    t[T_SYMBOL] = symbol_slots;
    t[T_WORD] = word_slots;
    t[T_SET_WORD] = word_slots;
    t[T_GET_WORD] = word_slots;
    t[T_LIT_WORD] = word_slots;
    t[T_REFINEMENT] = word_slots;
    t[T_NONE] = none_slots;
    t[T_LOGIC] = logic_slots;
    t[T_INTEGER] = integer_slots;
    t[T_DECIMAL] = decimal_slots;
    t[T_MONEY] = money_slots;
    t[T_TIME] = time_slots;
    t[T_DATE] = date_slots;
    t[T_CHAR] = char_slots;
    t[T_PAIR] = pair_slots;
    t[T_EVENT] = event_slots;
    t[T_TUPLE] = tuple_slots;
    t[T_BITSET] = bitset_slots;
    t[T_STRING] = string_slots;
    t[T_ISSUE] = string_slots;
    t[T_BINARY] = binary_slots;
    t[T_FILE] = string_slots;
    t[T_EMAIL] = string_slots;
    t[T_URL] = string_slots;
    t[T_TAG] = string_slots;
    t[T_IMAGE] = image_slots;
    t[T_BLOCK] = block_slots;
    t[T_PAREN] = block_slots;
    t[T_PATH] = path_slots;
    t[T_SET_PATH] = path_slots;
    t[T_LIT_PATH] = path_slots;
    t[T_HASH] = hash_slots;
    t[T_LIST] = list_slots;
}

namespace {
struct FillTypeSlots {
    FillTypeSlots() { fill_type_slots(type_slots); }
} fill_at_start;
}  // namespace

bool type_slots_complete() {
    for (const TypeSlots& row : type_slots)
        if (!row.actions || !row.mold || !row.form || !row.compare || !row.hash) return false;
    return true;
}

// ---- rows of the types without a file ----------------------------------------------------

// end!, context! and the pseudo-types (any-type! ... any-block!): never a
// value a script holds, so nothing but the defaults.
extern constinit const TypeSlots no_value_slots = {
    .actions = cannot_use_actions,
    .mold = mold_type_name,
    .form = form_type_name,
    .compare = compare_as_equal,
    .hash = hash_by_type,
    .mark = MarkLayout::nothing,
};

extern constinit const TypeSlots unset_slots = {
    .actions = cannot_use_actions,
    .mold = mold_unset,
    .form = form_type_name,
    .compare = compare_as_equal,
    .hash = hash_by_type,
    .mark = MarkLayout::nothing,
};

