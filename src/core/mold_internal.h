// The mold and form handlers of each datatype family: the mold source files
// define them, the slot rows in types/ name them. Nothing else includes this.
#pragma once

#include "mold.h"

extern const char* const type_names[T_TYPE_COUNT];  // without the "!"
// The letter of each byte below 128 that molds as ^letter in a string, or 0.
extern const char mold_escape_letter[128];

void mold_write_type_name(MoldOptions* o, uint8_t type);  // "integer"
void mold_newline_indent(MoldOptions* o);                 // LF and, unless flat, the depth's spaces

// mold.cpp
void mold_block(const Value* v, MoldOptions* o);  // block! and paren!
void form_block(const Value* v, MoldOptions* o);  // block!, paren!, hash! and list!
void mold_path(const Value* v, MoldOptions* o);   // the paths, molded and formed
void mold_hash(const Value* v, MoldOptions* o);
void mold_list(const Value* v, MoldOptions* o);
void mold_word(const Value* v, MoldOptions* o);
void form_word(const Value* v, MoldOptions* o);
void mold_symbol(const Value* v, MoldOptions* o);
void mold_object(const Value* v, MoldOptions* o);  // object! and port!
void form_object(const Value* v, MoldOptions* o);
void mold_function(const Value* v, MoldOptions* o);
void mold_struct(const Value* v, MoldOptions* o);

// mold_scalars.cpp
void mold_unset(const Value* v, MoldOptions* o);
void mold_datatype(const Value* v, MoldOptions* o);
void form_datatype(const Value* v, MoldOptions* o);
void mold_none(const Value* v, MoldOptions* o);
void form_none(const Value* v, MoldOptions* o);
void mold_logic(const Value* v, MoldOptions* o);
void form_logic(const Value* v, MoldOptions* o);
void mold_integer(const Value* v, MoldOptions* o);
void mold_decimal(const Value* v, MoldOptions* o);
void mold_money(const Value* v, MoldOptions* o);
void mold_time(const Value* v, MoldOptions* o);
void mold_date(const Value* v, MoldOptions* o);
void mold_char(const Value* v, MoldOptions* o);
void form_char(const Value* v, MoldOptions* o);
void mold_pair(const Value* v, MoldOptions* o);
void mold_tuple(const Value* v, MoldOptions* o);
void mold_event(const Value* v, MoldOptions* o);

// mold_text.cpp
void mold_any_string(const Value* v, MoldOptions* o);
void form_any_string(const Value* v, MoldOptions* o);
void mold_binary(const Value* v, MoldOptions* o);
void mold_bitset(const Value* v, MoldOptions* o);
void mold_image(const Value* v, MoldOptions* o);
