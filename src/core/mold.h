// Mold and form: a value written as source text that the scanner reads back
// (mold) or as plain text for people (form). Every datatype's slot row
// (types/slots.h) names its mold and form handler; handlers append to the
// output string of the `MoldOptions` they are given. The recursion stack (a root cell) and the
// indentation depth are shared by all molding, so nested handlers never pass
// them around. Output strings may grow (and so collect) while being written:
// every molded value must be reachable, which the entry points below ensure.
#pragma once

#include "memory.h"
#include "types/slots.h"
#include <cstddef>

struct MoldOptions {
    Series* out;     // the string being written (width 1, NUL-ended)
    bool all;        // serialised forms: #[none], #[object! [...]], #[block![...]2]
    bool flat;       // no indentation before values that carry the new-line marker
    uint32_t limit;  // stop adding values once this many bytes were written (0: none)
    uint32_t start;  // out's tail when this mold began (the limit counts from it)
};

extern int mold_indent_depth;  // raised by each bracketed block and object being written

// Options for writing into `out` (a new string when null), defaults otherwise.
void init_mold_options(MoldOptions* opts, Series* out);

// The engine: appends v molded (or formed) to opts->out.
void mold_value(MoldOptions* opts, const Value* v, bool molded);
// A block's values from its index. `open` is '[' or '(' for brackets, '/' for
// path separators, or 0 for the contents alone (spaces between values).
void mold_block_contents(MoldOptions* opts, const Value* block, char open);
bool mold_limit_reached(const MoldOptions* opts);

// Entry points for the rest of the interpreter; each answers a new string
// (or `out` when given) and leaves the recursion stack as it found it.
Series* mold_to_string(const Value* v, bool form, bool all, uint32_t limit);  // limit 0: none; cut exactly
Series* mold_with_options(const Value* v, bool all, bool flat, bool only, uint32_t limit);
Series* form_value(const Value* v, Series* out);
// Molds (or forms) into a C buffer, NUL-ended, cut to room - 1 bytes; answers the length.
uint32_t mold_into_buffer(const Value* v, bool form, char* buffer, size_t room);
// The Near text of an error: the block's values without brackets, at depth 0,
// cut to the limit with "..." after it; a string in the second result cell.
Value* mold_near_text(const Value* near, uint32_t limit);
void reset_mold_stack();  // empties the recursion stack and the depth

// Console output: forms or molds the value, cuts it to the limit (non-zero and
// shorter) followed by "...", and prints it; a NUL in the text is not printed.
void print_value(const Value* v, uint32_t limit, bool molded);
void print_value_line(const Value* v, uint32_t limit, bool molded);
void print_molded_line(const Value* block, uint32_t limit);

// The binary writers (digits only, upper-case hex), shared with enbase.
void write_binary_base16(Series* out, const uint8_t* data, uint32_t length, bool line_breaks);
void write_binary_base2(Series* out, const uint8_t* data, uint32_t length, bool line_breaks);
void write_binary_base64(Series* out, const uint8_t* data, uint32_t length, bool line_breaks);

// Output helpers for handlers.
char* mold_reserve(Series* out, uint64_t room);  // write position with room bytes free
void mold_commit(Series* out, char* end);         // new tail at end, NUL-ended
void mold_append(MoldOptions* opts, const char* text, size_t length);
void mold_append_text(MoldOptions* opts, const char* text);
void mold_append_char(MoldOptions* opts, char c);

// The struct! datatype supplies these (the spec block and the block of the
// field values last written); until it does, a struct molds as its name.
Series* struct_spec_series(const Value* s);
Series* struct_values_series(const Value* s);
