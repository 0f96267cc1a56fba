// The 16-byte value cell and its accessors.
// Every value of the language is one `Value`; nothing outside this header reads
// or writes payload words directly. Series and frames are named by 32-bit
// handles into never-moving arenas (see memory.h), so a cell stays 16 bytes on
// x86-64.
#pragma once

#include <cstdint>
#include <cstring>

enum TypeNum : uint8_t {
    T_END = 0, T_UNSET, T_ERROR, T_DATATYPE, T_CONTEXT, T_NATIVE, T_ACTION,
    T_ROUTINE, T_OP, T_FUNCTION, T_OBJECT, T_STRUCT, T_LIBRARY, T_PORT,
    T_ANY_TYPE, T_ANY_WORD, T_ANY_FUNCTION, T_NUMBER, T_SERIES, T_ANY_STRING,
    T_ANY_BLOCK, T_SYMBOL, T_WORD, T_SET_WORD, T_GET_WORD, T_LIT_WORD,
    T_REFINEMENT, T_NONE, T_LOGIC, T_INTEGER, T_DECIMAL, T_MONEY, T_TIME,
    T_DATE, T_CHAR, T_PAIR, T_EVENT, T_TUPLE, T_BITSET, T_STRING, T_ISSUE,
    T_BINARY, T_FILE, T_EMAIL, T_URL, T_TAG, T_IMAGE, T_BLOCK, T_PAREN,
    T_PATH, T_SET_PATH, T_LIT_PATH, T_HASH, T_LIST,
    T_TYPE_COUNT  // 54
};

// Byte 1 flags.
constexpr uint8_t VF_UNBOUND = 0x01;    // word not bound; also set on frame keys
constexpr uint8_t VF_UNCHANGED = 0x04;  // object field not assigned since made/queried
constexpr uint8_t VF_EVENT_MODS = 0x70; // event modifier bits 4..6
// Byte 2 flags.
constexpr uint8_t VF2_NEW_LINE = 0x01;  // a new line stands before this value
constexpr uint8_t VF2_PROTECTED = 0x02; // protected word (on a frame key)

// Handles: byte offsets into the series-header and frame arenas; 0 is null.
using SeriesHandle = uint32_t;
using FrameHandle = uint32_t;

struct Value {
    uint8_t type;
    uint8_t flags;
    uint8_t flags2;
    uint8_t spare;

private:
    // The payload words are private: only the accessors below, each named for
    // what one layout holds, read or write them, and the compiler holds that
    // rule. A new layout gets its accessors here and a line in this list.
    uint32_t w1, w2, w3;

    friend void init_value(Value*, uint8_t);
    friend bool same_payload(const Value*, const Value*);
    friend int compare_payload(const Value*, const Value*);
    friend int32_t val_int(const Value*);
    friend void set_integer(Value*, int32_t);
    friend void set_val_int(Value*, int32_t);
    friend bool val_logic(const Value*);
    friend void set_logic(Value*, bool);
    friend uint32_t val_char(const Value*);
    friend void set_char(Value*, uint32_t);
    friend double val_decimal(const Value*);
    friend void set_val_decimal(Value*, double);
    friend void set_money(Value*, double, uint32_t);
    friend uint32_t val_currency(const Value*);
    friend int32_t val_time_secs(const Value*);
    friend int32_t val_time_nanos(const Value*);
    friend void set_time(Value*, int32_t, int32_t);
    friend uint32_t val_date_secs(const Value*);
    friend int32_t val_date_nanos(const Value*);
    friend uint32_t val_date_packed(const Value*);
    friend void set_date(Value*, uint32_t, int32_t, uint32_t);
    friend int32_t val_pair_x(const Value*);
    friend int32_t val_pair_y(const Value*);
    friend void set_pair(Value*, int32_t, int32_t);
    friend uint8_t* tuple_bytes(Value*);
    friend const uint8_t* tuple_bytes(const Value*);
    friend uint8_t* event_bytes(Value*);
    friend const uint8_t* event_bytes(const Value*);
    friend uint32_t val_event_offset(const Value*);
    friend void set_val_event_offset(Value*, uint32_t);
    friend uint32_t val_event_time(const Value*);
    friend void set_event_value(Value*, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint32_t);
    friend uint8_t val_datatype(const Value*);
    friend uint8_t val_datatype_low(const Value*);
    friend uint8_t val_datatype_high(const Value*);
    friend void set_datatype_value(Value*, uint8_t, uint8_t, uint8_t);
    friend SeriesHandle val_series_handle(const Value*);
    friend uint32_t val_index(const Value*);
    friend void set_val_index(Value*, uint32_t);
    friend void set_val_series_handle(Value*, SeriesHandle);
    friend SeriesHandle val_series_aux(const Value*);
    friend void set_val_series_aux(Value*, SeriesHandle);
    friend uint32_t val_word_sym(const Value*);
    friend void set_val_word_sym(Value*, uint32_t);
    friend uint32_t val_word_index(const Value*);
    friend FrameHandle val_word_frame(const Value*);
    friend void set_word_binding(Value*, FrameHandle, uint32_t);
    friend void set_word_unbound(Value*);
    friend uint32_t key_sym(const Value*);
    friend uint32_t key_canon(const Value*);
    friend uint32_t key_types_index(const Value*);
    friend void set_key_types_index(Value*, uint32_t);
    friend void set_frame_key(Value*, uint8_t, uint32_t, uint32_t);
    friend uint32_t symbol_record_canon(const Value*);
    friend uint32_t symbol_record_next_variant(const Value*);
    friend SeriesHandle symbol_record_name(const Value*);
    friend void set_symbol_record(Value*, uint32_t, SeriesHandle);
    friend void set_symbol_record_canon(Value*, uint32_t);
    friend void set_symbol_record_next_variant(Value*, uint32_t);
    friend FrameHandle val_object_frame(const Value*);
    friend SeriesHandle val_object_series(const Value*);
    friend void set_val_object_series(Value*, SeriesHandle);
    friend void set_object_cell(Value*, FrameHandle, SeriesHandle);
    friend FrameHandle val_port_frame(const Value*);
    friend uint32_t val_port_index(const Value*);
    friend void set_val_port_index(Value*, uint32_t);
    friend void set_port_value(Value*, FrameHandle, uint32_t);
    friend SeriesHandle val_func_spec(const Value*);
    friend FrameHandle val_func_frame(const Value*);
    friend SeriesHandle val_func_body(const Value*);
    friend uint32_t val_native_index(const Value*);
    friend uint32_t val_action_num(const Value*);
    friend void set_function_value(Value*, uint8_t, SeriesHandle, FrameHandle, SeriesHandle);
    friend void set_native_value(Value*, uint8_t, SeriesHandle, FrameHandle, uint32_t);
    friend void set_val_func_frame(Value*, FrameHandle);
    friend void set_val_func_body(Value*, SeriesHandle);
    friend FrameHandle val_error_frame(const Value*);
    friend SeriesHandle val_error_series(const Value*);
    friend int32_t val_error_code(const Value*);
    friend void set_error_identity(Value*, FrameHandle, int32_t);
    friend bool is_signal(const Value*);
    friend SeriesHandle val_struct_spec(const Value*);
    friend SeriesHandle val_struct_values(const Value*);
    friend SeriesHandle val_struct_data(const Value*);
    friend void set_struct_value(Value*, SeriesHandle, SeriesHandle, SeriesHandle);
    friend SeriesHandle val_library_file(const Value*);
    friend uint32_t val_library_id(const Value*);
    friend void set_library_value(Value*, SeriesHandle, uint32_t);
    friend SeriesHandle val_routine_record(const Value*);
    friend uint32_t val_routine_library(const Value*);
    friend void set_routine_value(Value*, SeriesHandle, uint32_t);
};
static_assert(sizeof(Value) == 16, "the value cell is 16 bytes");

struct Series;
struct Frame;

// ---- type and flags -------------------------------------------------------

inline uint8_t val_type(const Value* v) { return v->type; }
inline bool is_type(const Value* v, uint8_t t) { return v->type == t; }
inline void set_val_type(Value* v, uint8_t t) { v->type = t; }

// Clear a cell to a payload-less value of type t (flags cleared).
inline void init_value(Value* v, uint8_t t) {
    v->type = t; v->flags = 0; v->flags2 = 0; v->spare = 0;
    v->w1 = v->w2 = v->w3 = 0;
}
// A none! cell for static initialisers.
constexpr Value none_cell() { Value v{}; v.type = T_NONE; return v; }
inline void set_unset(Value* v) { init_value(v, T_UNSET); }
inline void set_none(Value* v) { init_value(v, T_NONE); }
inline void set_end(Value* v) { init_value(v, T_END); }

// Whether two cells hold the same payload words (identity of a function
// value); and an order over them, word 1 first (events sort this way).
inline bool same_payload(const Value* a, const Value* b) {
    return a->w1 == b->w1 && a->w2 == b->w2 && a->w3 == b->w3;
}
inline int compare_payload(const Value* a, const Value* b) {
    if (a->w1 != b->w1) return a->w1 < b->w1 ? -1 : 1;
    if (a->w2 != b->w2) return a->w2 < b->w2 ? -1 : 1;
    if (a->w3 != b->w3) return a->w3 < b->w3 ? -1 : 1;
    return 0;
}

inline bool is_end(const Value* v) { return v->type == T_END; }
inline bool is_unset(const Value* v) { return v->type == T_UNSET; }
inline bool is_none(const Value* v) { return v->type == T_NONE; }

inline bool val_new_line(const Value* v) { return v->flags2 & VF2_NEW_LINE; }
inline void set_val_new_line(Value* v, bool on) {
    if (on) v->flags2 |= VF2_NEW_LINE; else v->flags2 &= ~VF2_NEW_LINE;
}

// Type groups (ranges of type numbers).
inline bool is_any_word_type(uint8_t t) { return t >= T_WORD && t <= T_REFINEMENT; }
inline bool is_function_type(uint8_t t) { return t >= T_NATIVE && t <= T_FUNCTION; }
inline bool is_series_type(uint8_t t) { return t >= T_STRING && t <= T_LIST; }
inline bool is_string_type(uint8_t t) { return t >= T_STRING && t <= T_TAG; }
inline bool is_block_type(uint8_t t) { return t >= T_BLOCK && t <= T_LIST; }
inline bool is_number_type(uint8_t t) { return t == T_INTEGER || t == T_DECIMAL; }
// Types whose value lives in the cell itself (set-path write-back).
inline bool is_immediate_type(uint8_t t) { return t >= T_SYMBOL && t <= T_TUPLE; }
// Types that hold a series in word 1 (bitsets, strings, images, blocks).
inline bool has_series(uint8_t t) { return t >= T_BITSET && t <= T_LIST; }
// Values held in the cell alone, with nothing for the collector to keep
// alive: unset, and none! to tuple! but events.
inline bool is_plain_scalar(uint8_t t) { return t == T_UNSET || (t >= T_NONE && t <= T_TUPLE && t != T_EVENT); }

// ---- scalars ----------------------------------------------------------------

inline int32_t val_int(const Value* v) { return (int32_t)v->w1; }
inline void set_integer(Value* v, int32_t n) { init_value(v, T_INTEGER); v->w1 = (uint32_t)n; }
inline void set_val_int(Value* v, int32_t n) { v->w1 = (uint32_t)n; }

inline bool val_logic(const Value* v) { return v->w1 != 0; }
inline void set_logic(Value* v, bool b) { init_value(v, T_LOGIC); v->w1 = b ? 1 : 0; }

inline uint32_t val_char(const Value* v) { return v->w1; }
inline void set_char(Value* v, uint32_t c) { init_value(v, T_CHAR); v->w1 = c; }

inline double val_decimal(const Value* v) {
    double d; std::memcpy(&d, &v->w1, 8); return d;
}
inline void set_val_decimal(Value* v, double d) { std::memcpy(&v->w1, &d, 8); }
inline void set_decimal(Value* v, double d) { init_value(v, T_DECIMAL); set_val_decimal(v, d); }

// Money: the amount as a double in words 1-2, currency code (up to 3 letters,
// NUL-ended) in word 3.
inline void set_money(Value* v, double d, uint32_t currency = 0) {
    init_value(v, T_MONEY); set_val_decimal(v, d); v->w3 = currency;
}
inline uint32_t val_currency(const Value* v) { return v->w3; }

// Time: seconds (signed) and nanoseconds with the same sign.
inline int32_t val_time_secs(const Value* v) { return (int32_t)v->w1; }
inline int32_t val_time_nanos(const Value* v) { return (int32_t)v->w2; }
inline void set_time(Value* v, int32_t secs, int32_t nanos) {
    init_value(v, T_TIME); v->w1 = (uint32_t)secs; v->w2 = (uint32_t)nanos;
}

// Date: seconds of the day (DATE_NO_TIME when none), nanoseconds, packed date.
constexpr uint32_t DATE_NO_TIME = 0x7FFFFFFF;
inline uint32_t val_date_secs(const Value* v) { return v->w1; }
inline int32_t val_date_nanos(const Value* v) { return (int32_t)v->w2; }
inline uint32_t val_date_packed(const Value* v) { return v->w3; }
inline void set_date(Value* v, uint32_t secs, int32_t nanos, uint32_t packed) {
    init_value(v, T_DATE); v->w1 = secs; v->w2 = (uint32_t)nanos; v->w3 = packed;
}
inline uint32_t date_day(uint32_t packed) { return packed & 0x1F; }
inline uint32_t date_month(uint32_t packed) { return (packed >> 5) & 0x0F; }
inline int32_t date_zone(uint32_t packed) { return (int32_t)((packed >> 9) & 0x7F) << 25 >> 25; }
inline uint32_t date_year(uint32_t packed) { return packed >> 16; }
inline uint32_t pack_date(uint32_t day, uint32_t month, int32_t zone, uint32_t year) {
    return (day & 0x1F) | ((month & 0x0F) << 5) | (((uint32_t)zone & 0x7F) << 9) | (year << 16);
}

inline int32_t val_pair_x(const Value* v) { return (int32_t)v->w1; }
inline int32_t val_pair_y(const Value* v) { return (int32_t)v->w2; }
inline void set_pair(Value* v, int32_t x, int32_t y) {
    init_value(v, T_PAIR); v->w1 = (uint32_t)x; v->w2 = (uint32_t)y;
}

// Tuple: byte 4 the number of parts (1-10), bytes 5-14 the parts.
constexpr int MAX_TUPLE = 10;
inline uint8_t* tuple_bytes(Value* v) { return reinterpret_cast<uint8_t*>(&v->w1); }
inline const uint8_t* tuple_bytes(const Value* v) { return reinterpret_cast<const uint8_t*>(&v->w1); }
inline int val_tuple_len(const Value* v) { return tuple_bytes(v)[0]; }
inline uint8_t* val_tuple(Value* v) { return tuple_bytes(v) + 1; }
inline const uint8_t* val_tuple(const Value* v) { return tuple_bytes(v) + 1; }

// Event: byte 4 type, 5 character, 6 key word, 7 window; word 2 offset; word 3 time.
inline uint8_t* event_bytes(Value* v) { return reinterpret_cast<uint8_t*>(&v->w1); }
inline const uint8_t* event_bytes(const Value* v) { return reinterpret_cast<const uint8_t*>(&v->w1); }
// The offset packs x in the low and y in the high 16 bits.
inline uint32_t val_event_offset(const Value* v) { return v->w2; }
inline void set_val_event_offset(Value* v, uint32_t offset) { v->w2 = offset; }
inline uint8_t val_event_type(const Value* v) { return event_bytes(v)[0]; }
inline uint8_t val_event_window(const Value* v) { return event_bytes(v)[3]; }
inline uint32_t val_event_time(const Value* v) { return v->w3; }
inline void set_event_value(Value* v, uint8_t type, uint8_t character, uint8_t key, uint8_t window,
                            uint32_t offset, uint32_t time) {
    init_value(v, T_EVENT);
    uint8_t* b = event_bytes(v);
    b[0] = type; b[1] = character; b[2] = key; b[3] = window;
    v->w2 = offset; v->w3 = time;
}

// Datatype: type number, and for pseudo-types the inclusive range (low 0
// for a plain datatype).
inline uint8_t val_datatype(const Value* v) { return (uint8_t)v->w1; }
inline uint8_t val_datatype_low(const Value* v) { return (uint8_t)v->w2; }
inline uint8_t val_datatype_high(const Value* v) { return (uint8_t)v->w3; }
inline void set_datatype_value(Value* v, uint8_t type, uint8_t low, uint8_t high) {
    init_value(v, T_DATATYPE); v->w1 = type; v->w2 = low; v->w3 = high;
}

// ---- series values ------------------------------------------------------------

inline SeriesHandle val_series_handle(const Value* v) { return v->w1; }
inline uint32_t val_index(const Value* v) { return v->w2; }
inline void set_val_index(Value* v, uint32_t i) { v->w2 = i; }
inline void set_val_series_handle(Value* v, SeriesHandle s) { v->w1 = s; }
// Word 3 of hash!/list! (their index series) and image! (its header series).
inline SeriesHandle val_series_aux(const Value* v) { return v->w3; }
inline void set_val_series_aux(Value* v, SeriesHandle s) { v->w3 = s; }

// ---- words -----------------------------------------------------------------------

inline uint32_t val_word_sym(const Value* v) { return v->w1; }
inline void set_val_word_sym(Value* v, uint32_t sym) { v->w1 = sym; }
inline uint32_t val_word_index(const Value* v) { return v->w2; }
inline FrameHandle val_word_frame(const Value* v) { return v->w3; }
inline bool is_word_bound(const Value* v) { return !(v->flags & VF_UNBOUND); }
inline void set_word_binding(Value* v, FrameHandle f, uint32_t index) {
    v->w3 = f; v->w2 = index; v->flags &= ~VF_UNBOUND;
}
inline void set_word_unbound(Value* v) { v->flags |= VF_UNBOUND; v->w2 = 0; v->w3 = 0; }
// A frame key cell: an unbound word of the key's type, its symbol in word 1,
// its canonical symbol in word 3 and, in function frames, the argument's
// accepted types in word 2 (an index into key_types_table, see context.h).
inline uint32_t key_sym(const Value* k) { return k->w1; }
inline uint32_t key_canon(const Value* k) { return k->w3; }
inline uint32_t key_types_index(const Value* k) { return k->w2; }
inline void set_key_types_index(Value* k, uint32_t i) { k->w2 = i; }
inline void set_frame_key(Value* k, uint8_t type, uint32_t sym, uint32_t canon) {
    init_value(k, type); k->flags = VF_UNBOUND; k->w1 = sym; k->w3 = canon;
}

// A symbol record (symbols.h): the canonical id, the next case variant of the
// spelling (0 ends the chain) and the name string.
inline uint32_t symbol_record_canon(const Value* r) { return r->w1; }
inline uint32_t symbol_record_next_variant(const Value* r) { return r->w2; }
inline SeriesHandle symbol_record_name(const Value* r) { return r->w3; }
inline void set_symbol_record(Value* r, uint32_t canon, SeriesHandle name) {
    init_value(r, T_SYMBOL); r->w1 = canon; r->w3 = name;
}
inline void set_symbol_record_canon(Value* r, uint32_t canon) { r->w1 = canon; }
inline void set_symbol_record_next_variant(Value* r, uint32_t id) { r->w2 = id; }
inline bool is_key_protected(const Value* k) { return k->flags2 & VF2_PROTECTED; }

// ---- objects, functions, errors ---------------------------------------------------

inline FrameHandle val_object_frame(const Value* v) { return v->w1; }
inline SeriesHandle val_object_series(const Value* v) { return v->w2; }
inline void set_val_object_series(Value* v, SeriesHandle s) { v->w2 = s; }
// An object cell from handles: the frame, and its spec (or values) series.
// Call-stack entries use the same layout.
inline void set_object_cell(Value* v, FrameHandle f, SeriesHandle s) {
    init_value(v, T_OBJECT); v->w1 = f; v->w2 = s;
}

// Ports: the frame of the port object in word 1 (as objects), and the
// position the port value carries, like a series index, in word 2.
inline FrameHandle val_port_frame(const Value* v) { return v->w1; }
inline uint32_t val_port_index(const Value* v) { return v->w2; }
inline void set_val_port_index(Value* v, uint32_t i) { v->w2 = i; }
inline void set_port_value(Value* v, FrameHandle f, uint32_t index = 0) {
    init_value(v, T_PORT); v->w1 = f; v->w2 = index;
}

inline SeriesHandle val_func_spec(const Value* v) { return v->w1; }
inline FrameHandle val_func_frame(const Value* v) { return v->w2; }
inline SeriesHandle val_func_body(const Value* v) { return v->w3; }   // function!
inline uint32_t val_native_index(const Value* v) { return v->w3; }    // native!
inline uint32_t val_action_num(const Value* v) { return v->w3; }      // action!, op!
// function! (and closures of other function types): spec, argument frame, body.
inline void set_function_value(Value* v, uint8_t type, SeriesHandle spec, FrameHandle frame, SeriesHandle body) {
    init_value(v, type); v->w1 = spec; v->w2 = frame; v->w3 = body;
}
// native!, action!, op!: spec, argument frame, native index or action number.
inline void set_native_value(Value* v, uint8_t type, SeriesHandle spec, FrameHandle frame, uint32_t index) {
    init_value(v, type); v->w1 = spec; v->w2 = frame; v->w3 = index;
}
inline void set_val_func_frame(Value* v, FrameHandle f) { v->w2 = f; }
inline void set_val_func_body(Value* v, SeriesHandle body) { v->w3 = body; }

inline FrameHandle val_error_frame(const Value* v) { return v->w1; }
inline SeriesHandle val_error_series(const Value* v) { return v->w2; }  // as an object's
inline int32_t val_error_code(const Value* v) { return (int32_t)v->w3; }
// Gives an error value (type and word 2 as made) its frame and code.
inline void set_error_identity(Value* v, FrameHandle f, int32_t code) { v->w1 = f; v->w3 = (uint32_t)code; }
inline bool is_signal(const Value* v) { return v->type == T_ERROR && v->w3 < 3; }

// struct!: its spec block, its values block and the byte series of its memory.
inline SeriesHandle val_struct_spec(const Value* v) { return v->w1; }
inline SeriesHandle val_struct_values(const Value* v) { return v->w2; }
inline SeriesHandle val_struct_data(const Value* v) { return v->w3; }
inline void set_struct_value(Value* v, SeriesHandle spec, SeriesHandle values, SeriesHandle data) {
    init_value(v, T_STRUCT); v->w1 = spec; v->w2 = values; v->w3 = data;
}
// library!: the file it was loaded from and its identity (0 once freed).
inline SeriesHandle val_library_file(const Value* v) { return v->w1; }
inline uint32_t val_library_id(const Value* v) { return v->w2; }
inline void set_library_value(Value* v, SeriesHandle file, uint32_t id) {
    init_value(v, T_LIBRARY); v->w1 = file; v->w2 = id;
}
// routine!: its record block and its library's identity.
inline SeriesHandle val_routine_record(const Value* v) { return v->w1; }
inline uint32_t val_routine_library(const Value* v) { return v->w2; }
inline void set_routine_value(Value* v, SeriesHandle record, uint32_t library) {
    init_value(v, T_ROUTINE); v->w1 = record; v->w2 = library;
}

// ---- actions -----------------------------------------------------------------------

enum ActionNum {
    A_ADD = 1, A_SUBTRACT, A_MULTIPLY, A_DIVIDE, A_REMAINDER, A_POWER, A_AND,
    A_OR, A_XOR, A_SAMEQ, A_EQUALQ, A_STRICT_EQUALQ, A_NOT_EQUALQ,
    A_STRICT_NOT_EQUALQ, A_GREATERQ, A_LESSERQ, A_GREATER_OR_EQUALQ,
    A_LESSER_OR_EQUALQ, A_MINIMUM, A_MAXIMUM, A_NEGATE, A_COMPLEMENT,
    A_ABSOLUTE, A_RANDOM, A_ODDQ, A_EVENQ, A_NEGATIVEQ, A_POSITIVEQ, A_ZEROQ,
    A_HEAD, A_TAIL, A_HEADQ, A_TAILQ, A_NEXT, A_BACK, A_SKIP, A_AT, A_INDEXQ,
    A_LENGTHQ, A_PICK, A_FIRST, A_SECOND, A_THIRD, A_FOURTH, A_FIFTH, A_SIXTH,
    A_SEVENTH, A_EIGHTH, A_NINTH, A_TENTH, A_LAST, A_PATH, A_FIND, A_SELECT,
    A_MAKE, A_TO, A_COPY, A_INSERT, A_REMOVE, A_CHANGE, A_POKE, A_CLEAR,
    A_TRIM, A_SORT,
    // Port actions, reached only through the port natives.
    A_INIT = 65, A_OPEN, A_READ, A_WRITE, A_UPDATE, A_CLOSE, A_QUERY,
    A_TRUNCATE, A_AWAKE, A_GET_SUB_PORT, A_GET_MODES, A_SET_MODES,
    ACTION_WORD_TABLE_SIZE = 80
};

// An action handler receives the call's argument cells (slot 0 = argument 1,
// refinement slots hold TRUE or none) and answers a result cell.
using ActionHandler = Value* (*)(Value* args, int action);
