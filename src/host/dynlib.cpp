// dlopen and libffi behind the routine! datatype (see dynlib.h).
#include "host/dynlib.h"

#include <dlfcn.h>
#include <ffi.h>

namespace {

// Turns small integer type codes into libffi descriptions and carries values between 8-byte slots
// and C calls, in both directions. An outgoing call describes its signature afresh each time, then
// stores the result by its code. An incoming call enters through a closure prepared from the
// static callback table, and the trampoline unpacks its arguments, runs the handler and hands the
// answer back. The switches must agree on the codes, and a code without its own case is treated as
// a pointer.
ffi_type* ffi_type_of(int code) {
    switch (code) {
    case 0: return &ffi_type_void;
    case 1: return &ffi_type_schar;
    case 2: return &ffi_type_sshort;
    case 3: return &ffi_type_sint32;
    case 5: return &ffi_type_float;
    case 6: return &ffi_type_double;
    default: return &ffi_type_pointer;
    }
}

struct CallbackEntry {
    ffi_closure* closure = nullptr;
    void* code = nullptr;
    ffi_cif cif;
    // The prepared cif points into this vector, so it must stay unchanged for as long as the
    // closure can be called.
    std::vector<ffi_type*> types;
    std::vector<int> codes;
    int result_code = 0;
    CallbackHandler handler = nullptr;
    int slot = 0;
};
CallbackEntry callbacks[CALLBACK_SLOTS];

void read_slot(int code, void* from, CSlot* to) {
    // Clears all 8 bytes first, since a char or short fills only part of the slot.
    to->raw = 0;
    switch (code) {
    case 1: to->c = *static_cast<int8_t*>(from); break;
    case 2: to->s = *static_cast<int16_t*>(from); break;
    case 3: to->i = *static_cast<int32_t*>(from); break;
    case 5: to->f = *static_cast<float*>(from); break;
    case 6: to->d = *static_cast<double*>(from); break;
    default: to->p = *static_cast<void**>(from); break;
    }
}

void callback_trampoline(ffi_cif*, void* ret, void** args, void* user) {
    CallbackEntry* e = static_cast<CallbackEntry*>(user);
    std::vector<CSlot> values(e->codes.size());
    for (size_t i = 0; i < e->codes.size(); ++i) read_slot(e->codes[i], args[i], &values[i]);
    CSlot result;
    // A handler that sets nothing answers zero or null.
    result.raw = 0;
    e->handler(e->slot, values.data(), &result);
    // Integral results fill a whole ffi_arg, as libffi asks.
    switch (e->result_code) {
    case 0: break;
    case 1: *static_cast<ffi_sarg*>(ret) = result.c; break;
    case 2: *static_cast<ffi_sarg*>(ret) = result.s; break;
    case 3: *static_cast<ffi_sarg*>(ret) = result.i; break;
    case 5: *static_cast<float*>(ret) = result.f; break;
    case 6: *static_cast<double*>(ret) = result.d; break;
    default: *static_cast<void**>(ret) = result.p; break;
    }
}

}  // namespace

void* host_library_open(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, not in the middle
    // of a later call.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        const char* text = dlerror();
        *error = text ? text : "";
    }
    return h;
}

void host_library_close(void* handle) {
    if (handle) dlclose(handle);
}

void* host_library_symbol(void* handle, const std::string& name) {
    if (!handle) return nullptr;
    dlerror();
    return dlsym(handle, name.c_str());
}

bool host_call_c(void* entry, int result_code, const std::vector<int>& arg_codes, CSlot* args, CSlot* result) {
    std::vector<ffi_type*> types;
    std::vector<void*> values;
    for (size_t i = 0; i < arg_codes.size(); ++i) {
        types.push_back(ffi_type_of(arg_codes[i]));
        // libffi wants the address of each value; union members share one address, so the slot
        // serves for every type. `args` needs at least as many slots as there are codes.
        values.push_back(&args[i]);
    }
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, (unsigned)types.size(), ffi_type_of(result_code), types.data()) != FFI_OK)
        return false;
    // libffi widens small integral results to a whole ffi_arg, so a bare char or int would be too
    // small to receive them.
    union {
        ffi_arg integral;
        float f;
        double d;
        void* p;
    } r;
    r.integral = 0;
    ffi_call(&cif, FFI_FN(entry), &r, values.data());
    result->raw = 0;
    switch (result_code) {
    case 0: break;
    case 1: result->c = (int8_t)r.integral; break;
    case 2: result->s = (int16_t)r.integral; break;
    case 3: result->i = (int32_t)r.integral; break;
    case 5: result->f = r.f; break;
    case 6: result->d = r.d; break;
    default: result->p = r.p; break;
    }
    return true;
}

void* host_callback_entry(int slot, int result_code, const std::vector<int>& arg_codes, CallbackHandler handler) {
    if (slot < 0 || slot >= CALLBACK_SLOTS) return nullptr;
    CallbackEntry& e = callbacks[slot];
    if (!e.closure) {
        // The closure is written through one address and called through another, `e.code`. A slot
        // keeps both, so preparing it again changes what an entry already handed out does.
        e.closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &e.code));
        if (!e.closure) return nullptr;
    }
    e.codes = arg_codes;
    e.types.clear();
    for (int c : arg_codes) e.types.push_back(ffi_type_of(c));
    e.result_code = result_code;
    e.handler = handler;
    e.slot = slot;
    if (ffi_prep_cif(&e.cif, FFI_DEFAULT_ABI, (unsigned)e.types.size(), ffi_type_of(result_code), e.types.data()) != FFI_OK)
        return nullptr;
    if (ffi_prep_closure_loc(e.closure, &e.cif, callback_trampoline, &e, e.code) != FFI_OK) return nullptr;
    return e.code;
}
