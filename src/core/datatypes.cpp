// Datatypes and actions: the 54 datatype words, the type tests, the action
// words and the one "cannot use" raise. Start-up defines the datatype words
// first, so the word of type n has symbol id n + 1. The datatypes' behaviour
// is in their slot rows (types/slots.h, types/table.cpp).
#include "boot.h"
#include "diag.h"
#include "error.h"
#include "natives.h"

extern const char* const type_names[T_TYPE_COUNT];
const char* const type_names[T_TYPE_COUNT] = {
    "end", "unset", "error", "datatype", "context", "native", "action", "routine", "op",
    "function", "object", "struct", "library", "port", "any-type", "any-word",
    "any-function", "number", "series", "any-string", "any-block", "symbol", "word",
    "set-word", "get-word", "lit-word", "refinement", "none", "logic", "integer",
    "decimal", "money", "time", "date", "char", "pair", "event", "tuple", "bitset",
    "string", "issue", "binary", "file", "email", "url", "tag", "image", "block",
    "paren", "path", "set-path", "lit-path", "hash", "list",
};

struct TypeRange { uint8_t low, high; };
static TypeRange pseudo_range(int t) {
    switch (t) {
    case T_ANY_TYPE: return {1, 53};
    case T_ANY_WORD: return {22, 26};
    case T_ANY_FUNCTION: return {5, 9};
    case T_NUMBER: return {29, 30};
    case T_SERIES: return {39, 53};
    case T_ANY_STRING: return {39, 45};
    case T_ANY_BLOCK: return {47, 53};
    default: return {0, 0};
    }
}

void make_datatype_value(Value* cell, int type) {
    TypeRange r = pseudo_range(type);
    set_datatype_value(cell, (uint8_t)type, (uint8_t)r.low, (uint8_t)r.high);
}

// The datatype word of a type number (its global slot is the type number).
static Value datatype_word(int type) {
    Value w;
    init_word_cell(&w, key_sym(frame_key(global_frame, (uint32_t)type)));
    set_word_binding(&w, frm_handle(global_frame), (uint32_t)type);
    return w;
}

static Value action_word(int action) {
    Value w;
    init_word_cell(&w, action > 0 && action < ACTION_WORD_TABLE_SIZE ? action_word_table[action] : 0);
    return w;
}

void raise_action_not_supported(int type, int action) {
    Value a = action_word(action);
    if (type == T_PORT) raise_error_1(ERR_BAD_PORT_ACTION, &a);
    Value t = datatype_word(type);
    raise_error_2(ERR_CANNOT_USE, &a, &t);
}

void raise_type_error(int code, int type1, int type2) {
    Value a = datatype_word(type1);
    if (type2) {
        Value b = datatype_word(type2);
        raise_error_2(code, &a, &b);
    }
    raise_error_1(code, &a);
}

Value* cannot_use_actions(Value* args, int action) { raise_action_not_supported(val_type(args), action); }

// Defines the datatype words (slots 0..53) and the type tests.
void init_datatype_words() {
    char name[32], spec[160];
    for (int n = 0; n < T_TYPE_COUNT; ++n) {
        format_text(name, sizeof name, "%s!", type_names[n]);
        Value* v = define_global_word(name, T_DATATYPE, 0);
        make_datatype_value(v, n);
    }
    for (int n = 0; n < T_TYPE_COUNT; ++n) {
        if (n == T_SYMBOL) continue;
        format_text(spec, sizeof spec, "%s? {Returns TRUE for %s values.} value [any-type!] %d",
                    type_names[n], type_names[n], n);
        make_native_from_spec(spec, 0, T_ACTION);
    }
}

// The infix words occupy one contiguous range of symbol ids.
void init_operator_words() {
    static const char* const ops[] = {"+", "-", "*", "/", "//", "**", "and", "or", "xor", "=?", "=",
                                      "==", "<>", "!=", "<", ">", "<=", ">=", "!=="};
    op_symbol_first = symbol_block->tail;
    for (const char* op : ops) {
        Value w;
        init_word_cell(&w, intern_word(op));
        bind_word_global(&w);
    }
    op_symbol_last = symbol_block->tail - 1;
    mark_operator_symbols(op_symbol_first, op_symbol_last);
}

// After boot section 1: the action word table, the negate action for a
// prefix minus, and the port actions.
void init_action_words() {
    Series* values = frame_values(global_frame);
    for (uint32_t i = 0; i < values->tail; ++i) {
        Value* v = ser_cell(values, i);
        if (val_type(v) != T_ACTION || val_action_num(v) == 0) continue;
        uint32_t n = val_action_num(v);
        if (n < ACTION_WORD_TABLE_SIZE) action_word_table[n] = symbol_canon(key_sym(frame_key(global_frame, i)));
        if (n == A_NEGATE) negate_action = *v;
    }
    static const struct { const char* name; int code; } port_actions_list[] = {
        {"init", 65}, {"open", 66}, {"close", 70}, {"read", 67}, {"write", 68}, {"update", 69},
        {"query", 71}, {"truncate", 72}, {"awake", 73}, {"get-sub-port", 74}, {"get-modes", 75},
        {"set-modes", 76}};
    for (auto& p : port_actions_list) action_word_table[p.code] = symbol_canon(intern_word(p.name));
}

void define_datatypes_block() {
    Series* block = make_block(nullptr, T_TYPE_COUNT);
    for (int n = 0; n < T_TYPE_COUNT; ++n) make_datatype_value(append_none_cell(block), n);
    Value* v = define_global_word("datatypes", T_BLOCK, 0);
    set_series_value(v, T_BLOCK, block, 0);
}
