// Weak defaults: a native or action handler not built yet raises 901 naming
// itself. The file that builds one defines the strong symbol, which replaces it.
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
