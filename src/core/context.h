// Contexts, words and binding: the global context, word lookup and
// assignment, binding blocks, argument frames from specs, and the makers of
// native, action, function and object values.
#pragma once

#include "symbols.h"

#include <vector>

extern Frame* global_frame;  // slots 0..53 are the datatype words

Value* global_word_cell(uint32_t sym);
Value* global_value_cell(uint32_t sym);
Value* global_word_at(uint32_t slot);
Value* define_global_word(const char* text, uint8_t type, uint32_t payload);

Value* get_word_value(const Value* word);
Value* set_word_value(const Value* word, const Value* value);
// The global frame's values never move (a full frame raises instead of
// growing), so a global word finds its slot without the frame's headers.
extern FrameHandle global_frame_handle;
extern Value* global_value_cells;
// Word lookup without the unset check (the slot itself).
inline Value* word_value_cell(const Value* word) {
    if (val_word_frame(word) == global_frame_handle) return global_value_cells + val_word_index(word);
    return frame_value(frm(val_word_frame(word)), val_word_index(word));
}
Value* get_path_value(const Value* path);

int context_word_index(Frame* f, const Value* word);
Value* context_value_cell(Frame* f, const Value* word);
int context_index_of_symbol(Frame* f, uint32_t canon);

int bind_word(Frame* f, Value* word, bool add);
void bind_block(Frame* f, Value* first, bool add);
void bind_block_global(Value* first);
int bind_word_global(Value* word);
void rebind_block_words(Frame* new_frame, Value* first, Frame* old_frame);

// An argument's type block as its frame was made: one bit per datatype it
// accepts, and where the block stands in the spec (for the error message).
// Word 2 of a function frame's key names an entry; 0 means no type block.
struct KeyTypes {
    uint64_t accepted;
    uint32_t spec_position;
};
extern std::vector<KeyTypes> key_types_table;
inline uint32_t key_typeblock_pos(const Value* k) { return key_types_index(k) ? key_types_table[key_types_index(k)].spec_position : 0; }
inline bool key_has_types(const Value* k) { return key_types_index(k) != 0; }
inline bool key_accepts_type(const Value* k, uint8_t type) { return (key_types_table[key_types_index(k)].accepted >> type) & 1; }

Frame* make_frame_from_spec(Frame* source, Value* spec);
Value* make_native_from_spec(const char* spec_text, uint32_t native_index, uint8_t type);
Value* make_builtin_function(const Value* spec, uint32_t function, uint8_t type);
bool spec_attributes_valid(const Value* first);
Value* make_function(const Value* spec, const Value* body, Frame* source);
Value* copy_function_rebound(const Value* func, Frame* new_frame, Frame* old_frame);

enum MakeObjectMode { OBJ_PAIRS = 0, OBJ_EVALUATE = 1, OBJ_CONSTRUCT = 2 };
Value* make_object(Series* spec, Frame* parent, Frame* source, int mode);
Value* construct_next_value(Frame* f, Value** position, bool convert);
void set_object_value(Value* cell, Frame* f);

void empty_frame(Frame* f);
void make_global_context();

void make_datatype_value(Value* cell, int type);
// Scans source text into a new block (the scanner's entry point).
Series* scan_text_to_block(const char* text, uint32_t length);
