// The native table and the natives that make natives and actions at start-up.
// A boot native not built yet runs its placeholder (placeholders.cpp), so the
// table keeps its order while the natives are built one by one.
#include "natives.h"
#include "boot.h"
#include "diag.h"
#include "error.h"
#include "gc.h"
#include "host/os_process.h"

#include "arg_slots.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define ZV_TABLE_ENTRY(cname, name) {name, native_##cname},
const NativeEntry boot_native_table[BOOT_NATIVE_COUNT] = {BOOT_NATIVES(ZV_TABLE_ENTRY)};
#undef ZV_TABLE_ENTRY

static std::vector<NativeEntry> all_natives;
NativeEntry* native_table = nullptr;
uint32_t native_table_count = 0;

uint32_t register_native_function(const char* name, NativeFn fn) {
    all_natives.push_back({name, fn});
    native_table = all_natives.data();
    native_table_count = (uint32_t)all_natives.size();
    return native_table_count - 1;
}

// Well-known symbols the core needs before the word list exists.
uint32_t sym_none, sym_true, sym_false, sym_on, sym_off, sym_catch, sym_throw, sym_self;

void init_core_symbols() {
    sym_none = intern_word("none");
    sym_true = intern_word("true");
    sym_false = intern_word("false");
    sym_on = intern_word("on");
    sym_off = intern_word("off");
    sym_catch = intern_word("catch");
    sym_throw = intern_word("throw");
    sym_self = intern_word("self");
}

// ---- the makers used while the boot block runs ---------------------------------------

static uint32_t action_counter = 0;
static uint32_t native_cursor = 0;
static uint32_t natives_limit = BOOT_NATIVE_COUNT;

// Native code names argument slots by the constants generated from the
// spec blocks at build time; a loaded spec that differs from them (a spec
// edited without a rebuild, a table out of order) would read the wrong
// slots, so start-up stops on it.
static void check_spec_slots(const Value* function, const SpecSlots& expected) {
    Frame* f = frm(val_func_frame(function));
    uint32_t count = frame_length(f);
    bool same = count == (uint32_t)expected.count;
    for (uint32_t i = 0; same && i < count; ++i) {
        uint32_t sym = val_word_sym(frame_key(f, i));
        same = symbol_length(sym) == std::strlen(expected.slots[i]) &&
               std::memcmp(symbol_text(sym), expected.slots[i], symbol_length(sym)) == 0;
    }
    if (same) return;
    std::string text = std::string("The spec of ") + expected.function +
                       " does not match the argument slots this program was built with.\n";
    host_write_stderr(text.data(), text.size());
    fatal_error(405);
}

static Value* native_action_maker(Value* args, Value**) {
    if (++action_counter >= 78) fatal_error(408);
    Value* action = make_builtin_function(args, action_counter, T_ACTION);
    if (action_counter <= (uint32_t)ACTION_SPEC_COUNT) check_spec_slots(action, action_spec_slots[action_counter - 1]);
    return action;
}

static Value* native_infix_maker(Value* args, Value**) {
    Series* name = val_series(args);
    uint32_t sym = intern_word(ser_chars(name) + val_index(args), val_length(args));
    Value* cell = global_value_cell(sym);
    if (!cell) fatal_error(407);
    *cell = *get_word_value(args + 1);
    set_val_type(cell, T_OP);
    return cell;
}

static_assert(NATIVE_SPEC_COUNT == BOOT_NATIVE_COUNT, "every boot native has a spec block");

static Value* native_native_maker(Value* args, Value**) {
    if (native_cursor >= natives_limit) raise_error_0(ERR_BAD_INTERNAL);
    uint32_t index = native_cursor++;
    Value* native = make_builtin_function(args, index, T_NATIVE);
    if (index < (uint32_t)BOOT_NATIVE_COUNT) {
        // The table's order binds each spec to its C++ function.
        if (std::strcmp(boot_native_table[index].name, native_spec_slots[index].function) != 0) {
            std::string text = "Native " + std::to_string(index) + " is " + native_spec_slots[index].function +
                               " in the boot block but " + boot_native_table[index].name + " in the native table.\n";
            host_write_stderr(text.data(), text.size());
            fatal_error(405);
        }
        check_spec_slots(native, native_spec_slots[index]);
    }
    return native;
}

void reset_native_table() {
    all_natives.clear();
    for (const NativeEntry& e : boot_native_table) all_natives.push_back(e);
    native_table = all_natives.data();
    native_table_count = (uint32_t)all_natives.size();
    action_counter = 0;
    native_cursor = 0;
}

// Component natives continue the cursor past the boot natives.
void set_native_cursor(uint32_t cursor, uint32_t limit) { native_cursor = cursor; natives_limit = limit; }

void define_action_makers() {
    uint32_t a = register_native_function("action", native_action_maker);
    uint32_t i = register_native_function("infix", native_infix_maker);
    make_native_from_spec("action spec [block!]", a, T_NATIVE);
    make_native_from_spec("infix name [string!] 'word [word!]", i, T_NATIVE);
}

void define_native_maker() {
    uint32_t n = register_native_function("native", native_native_maker);
    make_native_from_spec("native spec [block!]", n, T_NATIVE);
    define_global_word("nothing", T_UNSET, 0);
    define_global_word("none", T_NONE, 0);
    set_logic(define_global_word("true", T_LOGIC, 1), true);
    set_logic(define_global_word("false", T_LOGIC, 0), false);
    set_decimal(define_global_word("pi", T_DECIMAL, 0), 3.141592653589793);
    set_logic(define_global_word("net-watch", T_LOGIC, 0), false);
}

