// Natives that talk to the interpreter itself or to the host: trace,
// recycle, get-env, do-browser.
#include "natives.h"
#include "boot.h"
#include "gc.h"
#include "host/os_process.h"

#include <cstdlib>
#include <cstring>
#include <string>

// ---- system natives ------------------------------------------------------------------

ZV_NATIVE(trace) {
    (void)position;
    bool on = val_logic(args);
    if (ref(args, trace_args::net)) {
        Value* w = global_value_cell(intern_word("net-watch"));
        if (w) set_logic(w, on);
    } else if (ref(args, trace_args::function)) {
        if (on) trace_flags |= 1; else trace_flags &= ~1;
    } else {
        trace_eval = on;
        if (system_frame) {
            Value* options = system_field(SYS_OPTIONS);
            if (val_type(options) == T_OBJECT) set_logic(frame_value(frm(val_object_frame(options)), 10), on);
        }
    }
    return UNSET_VALUE;
}

ZV_NATIVE(recycle) {
    (void)position;
    gc_ballast = gc_ballast_reset = 3000000;
    if (ref(args, recycle_args::off)) { gc_disabled = 1; return UNSET_VALUE; }
    if (ref(args, recycle_args::on)) gc_disabled = 0;
    if (ref(args, recycle_args::torture)) { set_torture_mode(true); gc_disabled = 0; }
    collect_garbage();
    return UNSET_VALUE;
}

// Expands %NAME% references the way the environment-string expansion does:
// a defined variable is replaced by its value, anything else stays as written.
// False when the result would not fit the 1,023-character buffer.
static bool expand_environment_text(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size();) {
        size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
        if (close != std::string::npos && close > i + 1) {
            std::string name = text.substr(i + 1, close - i - 1);
            if (const char* v = host_env(name.c_str())) {
                *out += v;
                i = close + 1;
                if (out->size() > 1023) return false;
                continue;
            }
        }
        *out += text[i++];
        if (out->size() > 1023) return false;
    }
    return true;
}

ZV_NATIVE(get_env) {
    (void)position;
    std::string name(reinterpret_cast<const char*>(val_bytes_at(args)), val_length(args));
    if (name.find('%') != std::string::npos) {
        std::string expanded;
        if (expand_environment_text(name, &expanded))
            return set_string_value(RESULT_VALUE, expanded.data(), (uint32_t)expanded.size());
    }
    const char* value = host_env(name.c_str());
    if (!value) return NONE_VALUE;
    return set_string_value(RESULT_VALUE, value, (uint32_t)std::strlen(value));
}

ZV_NATIVE(do_browser) {
    (void)args; (void)position;
    return NONE_VALUE;
}

