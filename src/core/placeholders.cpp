// Placeholders for what is not built yet (see placeholders.h). A native raises
// 901 naming itself, an action handler answers that the action is not
// supported, a component init lets its component load, and a core hook does
// what the core does without the subsystem behind it.
//
// Each placeholder is a weak alias of a local body, and the table keeps both
// addresses: when the two differ, a strong definition replaced the
// placeholder. A native or hook that does not exist at all in this build
// gets its placeholder here and nowhere else.
#include "core/placeholders.h"
#include "core/components.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/load.h"
#include "core/mold.h"
#include "core/natives.h"
#include "core/types/handlers.h"
#include "ports/port.h"

namespace {

[[noreturn]] void raise_not_built(const char* name) {
    Value w;
    init_word_cell(&w, intern_word(name));
    raise_error_1(ERR_NOT_HERE, &w);
}

// Names the datatype's word (library!, struct!...) as the missing piece.
[[noreturn]] void raise_not_built_for(uint8_t type) {
    Value w;
    init_word_cell(&w, val_word_sym(frame_key(global_frame, type)));
    raise_error_1(ERR_NOT_HERE, &w);
}

using AnyFn = void (*)();

struct PlaceholderEntry {
    const char* name;
    AnyFn bound;     // what the name resolves to in this program
    AnyFn stand_in;  // the placeholder's own body
};

}  // namespace

// The body under an assembler name of its own, and the public name a weak
// alias of it.
#define ZV_PLACEHOLDER(ret, fn, params, ...)                                  \
    static ret zv_placeholder_##fn params __asm__("zv_placeholder_" #fn);     \
    static ret zv_placeholder_##fn params { __VA_ARGS__ }                     \
    __attribute__((weak, alias("zv_placeholder_" #fn))) ret fn params;
#define ZV_PLACEHOLDER_ENTRY(ret, fn, ...) \
    {#fn, reinterpret_cast<AnyFn>(&fn), reinterpret_cast<AnyFn>(&zv_placeholder_##fn)},

#define ZV_NATIVE_PLACEHOLDER(cname, name) \
    ZV_PLACEHOLDER(Value*, native_##cname, (Value* args, Value** position), \
                   (void)args; (void)position; raise_not_built(name);)
#define ZV_NATIVE_ENTRY(cname, name) ZV_PLACEHOLDER_ENTRY(Value*, native_##cname)

#define ZV_HANDLER_PLACEHOLDER(name) \
    ZV_PLACEHOLDER(Value*, name##_actions, (Value* args, int action), \
                   raise_action_not_supported(val_type(args), action);)
#define ZV_HANDLER_ENTRY(name) ZV_PLACEHOLDER_ENTRY(Value*, name##_actions)

#define ZV_INIT_PLACEHOLDER(name) ZV_PLACEHOLDER(bool, init_##name##_component, (), return true;)
#define ZV_INIT_ENTRY(name) ZV_PLACEHOLDER_ENTRY(bool, init_##name##_component)

// Core hooks another subsystem supplies (declared in the header that owns each).
#define CORE_PLACEHOLDERS(X)                                                                    \
    X(Value*, load_library, (const Value* file), (void)file; raise_not_built_for(T_LIBRARY);)    \
    X(Value*, make_struct_value, (const Value* spec, const Value* initial),                      \
      (void)spec; (void)initial; raise_not_built_for(T_STRUCT);)                                \
    /* a struct then molds as its datatype's name */                                            \
    X(Series*, struct_spec_series, (const Value* s), (void)s; return nullptr;)                  \
    X(Series*, struct_values_series, (const Value* s), (void)s; return nullptr;)                \
    /* without the GUI no window exists, so no event names a face */                            \
    X(Value*, window_face_cell, (uint32_t window_index), (void)window_index; return nullptr;)   \
    X(Value*, do_event, (const Value* event), raise_not_built_for(val_type(event));)             \
    /* without a system port the event is dropped */                                            \
    X(void, append_to_system_port_queue, (const Value* event), (void)event;)

BOOT_NATIVES(ZV_NATIVE_PLACEHOLDER)
COMPONENT_NATIVES(ZV_NATIVE_PLACEHOLDER)
ACTION_HANDLERS(ZV_HANDLER_PLACEHOLDER)
COMPONENT_INITS(ZV_INIT_PLACEHOLDER)
CORE_PLACEHOLDERS(ZV_PLACEHOLDER)

namespace {

const PlaceholderEntry placeholder_table[] = {
    BOOT_NATIVES(ZV_NATIVE_ENTRY) COMPONENT_NATIVES(ZV_NATIVE_ENTRY) ACTION_HANDLERS(ZV_HANDLER_ENTRY)
    COMPONENT_INITS(ZV_INIT_ENTRY) CORE_PLACEHOLDERS(ZV_PLACEHOLDER_ENTRY)
};

}  // namespace

std::vector<const char*> placeholders_in_use() {
    std::vector<const char*> names;
    for (const PlaceholderEntry& e : placeholder_table)
        if (e.bound == e.stand_in) names.push_back(e.name);
    return names;
}
