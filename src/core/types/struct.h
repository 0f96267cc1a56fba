// struct! values: native memory laid out like a C structure from a spec of
// field names and C types, with the values last written into it. Routines
// (routine.cpp) lay out their arguments with the same walk and convert their
// arguments with the same rules. Address fields are 8 bytes on x86-64.
#pragma once

#include "core/value.h"

#include <cstdint>
#include <vector>

// The C type codes of fields, routine arguments and results.
enum CTypeCode {
    C_NONE = 0, C_CHAR = 1, C_SHORT = 2, C_INT = 3, C_FLOAT = 5, C_DOUBLE = 6,
    C_STRUCT_PTR = 7, C_CHAR_PTR = 8, C_CHAR_ARRAY = 10, C_CALLBACK = 11
};

// The code of a type word (C_NONE for anything else).
int get_c_type_code(const Value* type_word);
uint32_t c_type_size(int code);

struct StructField {
    const Value* name;
    const Value* type_block;  // its first value is the type word
    int code;
    uint32_t size;
    uint32_t offset;
};
struct StructLayout {
    std::vector<StructField> fields;
    uint32_t size = 0;
    uint32_t align = 0;
    bool save = false;
};
// The layout of a spec block from its index; 305 for a field that is not
// `name [type ...]` or a type word that names no type.
StructLayout struct_layout(const Value* spec);

// A struct! in `out` from a spec block and none, a block or a binary.
void make_struct(Value* out, const Value* spec, const Value* initial);
// A struct! over memory the interpreter does not own (a routine's result).
void make_struct_on_memory(Value* out, const Value* spec, void* address);
uint8_t* struct_memory(const Value* s);
uint32_t struct_memory_size(const Value* s);
// Checks and converts a value for a C type in place (304, 401).
void coerce_c_argument(int code, Value* v, const Value* type_word);
// A string! of the NUL-ended text at the address (empty for null).
void make_c_string_value(Value* out, const char* address);
// The [struct spec] after the type word of a `return:` or field type block, or null.
const Value* struct_spec_after_type(const Value* type_block);
// Frees the kept-struct list's hold on the struct (free of a struct!).
void release_saved_struct(const Value* s);
