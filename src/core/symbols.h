// The symbol table: every distinct word text gets an id for the whole run.
// Words compare by canonical id, so case variants and aliases are one word
// while the exact spelling stays available for molding.
#pragma once

#include "memory.h"

extern Series* symbol_block;       // SymbolRecord cells, record 0 unused
extern Series* global_slot_table;  // integer! per symbol id: global slot or -1
extern const uint8_t word_case_map[256];

uint32_t compute_crc24(const uint8_t* bytes, uint32_t length);
uint32_t hash_word_spelling(const uint8_t* text, uint32_t length);
int compare_spelling(Series* name, const uint8_t* text, uint32_t length);
uint32_t intern_word(const char* text, uint32_t length = 0);
uint32_t alias_word(uint32_t canonical_id, const char* text, uint32_t length);
uint32_t count_symbols();
void init_symbol_table();

// Symbol record fields.
inline Value* symbol_record(uint32_t id) { return ser_cell(symbol_block, id); }
inline uint32_t symbol_canon(uint32_t id) { return symbol_record_canon(symbol_record(id)); }
inline Series* symbol_name(uint32_t id) { return ser(symbol_record_name(symbol_record(id))); }
inline const char* symbol_text(uint32_t id) { return ser_chars(symbol_name(id)); }
inline uint32_t symbol_length(uint32_t id) { return symbol_name(id)->tail; }
inline int32_t symbol_global_slot(uint32_t canon) { return val_int(ser_cell(global_slot_table, canon)); }
inline void set_symbol_global_slot(uint32_t canon, int32_t slot) { set_val_int(ser_cell(global_slot_table, canon), slot); }
inline uint32_t val_word_canon(const Value* w) { return symbol_canon(val_word_sym(w)); }

// Whether a symbol is (a spelling of) an infix operator word: one load, so
// the evaluator's infix test costs nothing for ordinary words.
extern uint8_t* symbol_op_flags;
inline bool symbol_is_op_word(uint32_t id) { return symbol_op_flags[id]; }
void mark_operator_symbols(uint32_t first, uint32_t last);

void init_word_cell(Value* cell, uint32_t id, uint8_t type = T_WORD);
void init_frame_key_cell(Value* cell, const Value* word);
void append_word_to_block(Series* block, uint32_t id);

// Id lists end with ID_LIST_END (0 is a valid entry: a marker position).
constexpr uint32_t ID_LIST_END = 0xFFFFFFFF;
int find_id_in_list(const uint32_t* list, uint32_t id, int* stop_index);
int find_word_in_id_list(const uint32_t* list, const Value* word, int first, int last, int fallback);
bool word_has_id(const uint32_t* list, const Value* word, int index);
