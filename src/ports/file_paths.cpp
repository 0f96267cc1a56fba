// Conversion between local (POSIX) paths and the language's file! form.
// On Linux the two are the same text: `/` is the root, there are no drives.
#include "core/natives.h"
#include "core/error.h"

Value* local_path_to_file(const char* text, uint32_t length) {
    set_string_value(RESULT2_VALUE, text, length);
    set_val_type(RESULT2_VALUE, T_FILE);
    return RESULT2_VALUE;
}

static Value* convert_path(Value* args, uint8_t type) {
    set_string_value(RESULT_VALUE, val_bytes_at(args), val_length(args));
    set_val_type(RESULT_VALUE, type);
    return RESULT_VALUE;
}

ZV_NATIVE(to_local_file) { (void)position; return convert_path(args, T_STRING); }
ZV_NATIVE(to_zavil_file) { (void)position; return convert_path(args, T_FILE); }
