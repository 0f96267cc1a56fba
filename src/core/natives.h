// The built-in natives of the boot block, in boot order (the order binds each
// `name: native [spec]` of boot section 2 to its function and never changes),
// and the per-datatype action handlers.
// A native or handler that is not built yet runs its placeholder
// (placeholders.cpp), which raises an error naming it; the file that builds
// it defines the function, so nothing else changes when it lands.
#pragma once

#include "arg_slots.h"
#include "eval.h"

#define ZV_NATIVE(cname) Value* native_##cname(Value* args, Value** position)

// X(c identifier, language name)
#define BOOT_NATIVES(X) \
    X(alias, "alias") X(all, "all") X(any, "any") X(as_string, "as-string") \
    X(as_binary, "as-binary") X(bind, "bind") X(unbind, "unbind") X(boundq, "bound?") \
    X(break, "break") X(case, "case") X(catch, "catch") X(checksum, "checksum") \
    X(comment, "comment") X(debase, "debase") X(dehex, "dehex") X(exclude, "exclude") \
    X(difference, "difference") X(disarm, "disarm") X(do, "do") X(either, "either") \
    X(else, "else") X(enbase, "enbase") X(exit, "exit") X(foreach, "foreach") \
    X(remove_each, "remove-each") X(form, "form") X(free, "free") X(get, "get") \
    X(get_env, "get-env") X(halt, "halt") X(if, "if") X(in, "in") \
    X(intersect, "intersect") X(load, "load") X(loop, "loop") X(minimum_of, "minimum-of") \
    X(maximum_of, "maximum-of") X(mold, "mold") X(new_line, "new-line") X(new_lineq, "new-line?") \
    X(not, "not") X(now, "now") X(parse, "parse") X(prin, "prin") \
    X(print, "print") X(quit, "quit") X(recycle, "recycle") X(reduce, "reduce") \
    X(compose, "compose") X(construct, "construct") X(repeat, "repeat") X(return, "return") \
    X(reverse, "reverse") X(save, "save") X(scriptq, "script?") X(set, "set") \
    X(shift, "shift") X(switch, "switch") X(throw, "throw") X(to_hex, "to-hex") \
    X(trace, "trace") X(try, "try") X(typeq, "type?") X(union, "union") \
    X(unique, "unique") X(unless, "unless") X(unprotect, "unprotect") X(unset, "unset") \
    X(until, "until") X(use, "use") X(valueq, "value?") X(while, "while") \
    X(compress, "compress") X(decompress, "decompress") X(secure, "secure") X(open, "open") \
    X(close, "close") X(read, "read") X(read_io, "read-io") X(write_io, "write-io") \
    X(write, "write") X(update, "update") X(query, "query") X(wait, "wait") \
    X(inputq, "input?") X(exp, "exp") X(log_10, "log-10") X(log_2, "log-2") \
    X(log_e, "log-e") X(square_root, "square-root") X(cosine, "cosine") X(sine, "sine") \
    X(tangent, "tangent") X(arccosine, "arccosine") X(arcsine, "arcsine") X(arctangent, "arctangent") \
    X(protect, "protect") X(lowercase, "lowercase") X(uppercase, "uppercase") X(entab, "entab") \
    X(detab, "detab") X(connectedq, "connected?") X(browse, "browse") X(launch, "launch") \
    X(run, "run") X(set_browser_path, "set-browser-path") X(stats, "stats") X(get_modes, "get-modes") \
    X(set_modes, "set-modes") X(to_local_file, "to-local-file") X(to_zavil_file, "to-zavil-file") \
    X(encloak, "encloak") X(decloak, "decloak") X(create_link, "create-link") X(do_browser, "do-browser")

#define ZV_DECLARE_NATIVE(cname, name) ZV_NATIVE(cname);
BOOT_NATIVES(ZV_DECLARE_NATIVE)
#undef ZV_DECLARE_NATIVE

constexpr int BOOT_NATIVE_COUNT = 115;
extern const NativeEntry boot_native_table[BOOT_NATIVE_COUNT];

// Action handlers, one per datatype family.
#define ACTION_HANDLERS(X) \
    X(error) X(datatype) X(function) X(object) X(port) X(word) X(event) \
    X(none) X(logic) X(char) X(pair) X(tuple) X(bitset) \
    X(integer) X(decimal) X(money) X(time) X(date) \
    X(series) X(image) X(hash) X(list) X(routine) X(library) X(struct)
#define ZV_DECLARE_HANDLER(name) Value* name##_actions(Value* args, int action);
ACTION_HANDLERS(ZV_DECLARE_HANDLER)
#undef ZV_DECLARE_HANDLER

// ---- start-up of the function tables --------------------------------------------------

// Well-known symbols the core needs before the word list exists.
extern uint32_t sym_none, sym_true, sym_false, sym_on, sym_off, sym_catch, sym_throw, sym_self;
void init_core_symbols();
void reset_native_table();
void define_action_makers();  // the makers the boot block's action section calls
void define_native_maker();
// `native` in a component script takes the natives from cursor up to limit.
void set_native_cursor(uint32_t cursor, uint32_t limit);

// The datatype words, the operator and action words and the handler table
// (datatypes.cpp), made at start-up.
void init_datatype_words();
void init_operator_words();
void init_action_words();
void define_datatypes_block();
void install_action_handlers();

// Argument access for natives and handlers. Slots are named by the generated
// constants (find_args::last); code shared by several functions names a slot
// through one of them and holds the others to it with ZV_SAME_SLOT.
#define ZV_SAME_SLOT(first, other, slot) \
    static_assert(int(first::slot) == int(other::slot), #other " must keep /" #slot " where " #first " has it")

// The binary actions, add through maximum, take their two operands in slots 0
// and 1 (power names them number and exponent); handlers serving them together
// name the operands through add_args.
constexpr bool binary_action_slots_agree() {
    for (int action = A_ADD; action <= A_MAXIMUM; ++action)
        if (action_spec_slots[action - 1].count != 2) return false;
    return true;
}
static_assert(binary_action_slots_agree(), "a binary action's spec no longer has just its two operands");

// Every handler's make and to share one body.
ZV_SAME_SLOT(make_args, to_args, spec);
ZV_SAME_SLOT(foreach_args, remove_each_args, data);  // one engine serves both
ZV_SAME_SLOT(foreach_args, remove_each_args, body);

// A set-path passes the value to store in the cell after the path frame's slots.
namespace path_args { inline constexpr int new_value = selector + 1; }
// A path step that only reads: no value to store (unset, or the end of the
// frame of a direct call of `path`).
inline bool is_plain_path_step(const Value* args) {
    const Value* v = args + path_args::new_value;
    return is_unset(v) || is_end(v);
}
inline Value* arg(Value* args, int i) { return args + i; }
inline bool ref(Value* args, int i) { return !is_none(args + i) && !(val_type(args + i) == T_LOGIC && !val_logic(args + i)); }
