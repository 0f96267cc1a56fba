// Dynamic libraries and C calls: dlopen/dlsym, and libffi for calling an
// entry with arguments of the C type codes and for the callback entries a
// library may call. Codes: 0 void, 1 char, 2 short, 3 int, 5 float, 6 double,
// 7, 8, 10 and 11 an address (8 bytes). Nothing here raises, and nothing may
// throw through these calls: the callback handler catches at its edge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

union CSlot {
    int8_t c;
    int16_t s;
    int32_t i;
    float f;
    double d;
    void* p;
    uint64_t raw;
};

// A library handle, or null with dlerror's text.
void* host_library_open(const std::string& path, std::string* error);
void host_library_close(void* handle);
void* host_library_symbol(void* handle, const std::string& name);

// Calls entry(args...) as C does on this platform; false when libffi cannot
// describe the call. The result's slot matches the result code.
bool host_call_c(void* entry, int result_code, const std::vector<int>& arg_codes, CSlot* args, CSlot* result);

// The callback entries: slot 0-15 gets a C entry taking the arguments of
// `arg_codes` and answering `result_code`; calls of it reach the handler with
// the slot, the arguments and the result to fill. Null when it cannot be made.
using CallbackHandler = void (*)(int slot, const CSlot* args, CSlot* result);
constexpr int CALLBACK_SLOTS = 16;
void* host_callback_entry(int slot, int result_code, const std::vector<int>& arg_codes, CallbackHandler handler);
