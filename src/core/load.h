// The loader: script headers and their Needs, text to loaded blocks, the
// construction syntax #[type! ...], the markup splitter, and the script
// runner behind `do` of a file. There is one header parser, here; everything
// that reads a script (load, do, script?, the components) goes through it.
// Header (202) and Needs (324) failures are answered as error! values, not
// raised, so callers decide; scanner and file errors are raised.
#pragma once

#include "scan.h"

enum LoadMode {
    LOAD_NORMAL = 0,   // search a header, scan the whole body
    LOAD_NEXT,         // no header search, scan one value
    LOAD_NEXT_HEADER,  // search the header, stop right after it
    LOAD_ALL           // no header search, scan everything
};

// From the state's start: 0 no header, 1 found, -1 found inside an enclosing
// block. When found, the state's start is just after the header's '[' and its
// line is the header's line.
int find_script_header(ScanState* state);

// -1 when there is no header, else the offset of the header keyword's first
// letter, or of the enclosing '[' for a header inside a block.
int32_t find_script_header_offset(const uint8_t* text, uint32_t length);

// Loads script text. The header object (when one was found) goes to
// `header_out`, which the caller keeps reachable. Answers the loaded block
// (in the scan-result cell: copy it before the next scan) or an error! value.
// `offset_out`, when given, receives the offset after what was loaded (for
// /next), or 0.
Value* load_script_text(const uint8_t* text, uint32_t length, Value* header_out, bool header_required,
                        int mode, uint32_t* offset_out);

// An error! value 324 when the running system does not meet the Needs value,
// else the none value.
Value* check_needs(const Value* needs);

// HTML or XML text split into a block of string! and tag! values (in the
// general result cell).
Value* load_markup(const uint8_t* text, uint32_t length);

// `do` of a file! or url!: receives do's argument frame (value, /args, arg,
// /next) and answers the script's last value, or an error! value for a
// missing header or an unmet Needs.
Value* do_script(Value* args);

// ---- what other subsystems supply -----------------------------------------------------
// The codecs, the sound loader, dynamic libraries, struct! and image! define
// these; until one is built its placeholder (placeholders.cpp) raises 901
// naming the missing piece. Each answers a new value (in the general result
// cell, or `out`).

Value* decode_bmp(const Value* binary);
Value* decode_gif(const Value* binary);
Value* decode_jpeg(const Value* binary);
Value* decode_png(const Value* binary);
Value* decode_wav_sound(const Value* binary);
Value* encode_bmp(const Value* image);
Value* png_encode(const Value* image);
Value* load_library(const Value* file);
Value* make_struct_value(const Value* spec, const Value* initial);
// make routine! spec library name; a routine's call, its arguments read from the position.
Value* make_routine(const Value* spec, const Value* library, const Value* name);
Value* call_routine(const Value* routine, Value** position);
// Null when the first spec value is not a pair with both coordinates >= 0.
Value* make_image_from_spec(const Value* spec, Value* out);
