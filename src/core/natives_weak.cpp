// Weak defaults: a native or action handler not built yet raises 901 naming
// itself; the services other files provide (mold, scanner, console poll) have a
// stand-in until they link. The strong definitions elsewhere replace them.
#include "natives.h"
#include "diag.h"
#include "error.h"

[[noreturn]] static void raise_not_built(const char* name) {
    Value w;
    init_word_cell(&w, intern_word(name));
    raise_error_1(ERR_NOT_HERE, &w);
}

#define ZV_WEAK_NATIVE(cname, name) \
    __attribute__((weak)) ZV_NATIVE(cname) { (void)args; (void)position; raise_not_built(name); }
BOOT_NATIVES(ZV_WEAK_NATIVE)
#undef ZV_WEAK_NATIVE

#define ZV_WEAK_HANDLER(name) \
    __attribute__((weak)) Value* name##_actions(Value* args, int action) { raise_action_not_supported(val_type(args), action); }
ACTION_HANDLERS(ZV_WEAK_HANDLER)
#undef ZV_WEAK_HANDLER

// ---- weak defaults for services other files build -----------------------------------

__attribute__((weak)) bool poll_console_interrupt() { return false; }

__attribute__((weak)) Series* mold_to_string(const Value* v, bool, bool, uint32_t) {
    char text[64];
    format_text(text, sizeof text, "#[%s]", v && val_type(v) < T_TYPE_COUNT ? "value" : "?");
    return make_string_from_cstr(text);
}

// The near block of an error, molded without its brackets.
__attribute__((weak)) Value* mold_near_text(const Value* near, uint32_t limit) {
    Series* s = mold_to_string(near, false, false, 0);
    uint32_t start = 0, end = s->tail;
    if (end >= 2 && ser_chars(s)[0] == '[' && ser_chars(s)[end - 1] == ']') { start = 1; end--; }
    if (limit && end - start > limit) end = start + limit;
    return set_string_value(RESULT2_VALUE, ser_chars(s) + start, end - start);
}

__attribute__((weak)) Series* scan_text_to_block(const char* text, uint32_t length) {
    (void)text; (void)length;
    fatal_error(405);
}
