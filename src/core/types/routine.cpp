// The library! and routine! datatypes: libraries loaded with dlopen, their
// exported functions called through libffi (host/dynlib.cpp) with arguments
// converted by the struct! rules, and interpreter functions handed to C as
// one of 16 callback entries. A library's identity indexes the handle table;
// `free` closes the handle, after which its routines raise 520. An error in a
// callback never crosses the C frames: it becomes the callback's result, and
// a halt or quit is carried past the C call and resumed after it returns.
#include "core/boot.h"
#include "core/error.h"
#include "core/load.h"
#include "core/natives.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"
#include "core/types/struct.h"
#include "host/dynlib.h"
#include "host/files.h"
#include "ports/file_port.h"
#include "ports/security.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// Opens shared libraries, binds their symbols as routines and carries values between interpreter
// cells and C slots in both directions. Loading stores a handle here and gives the library value
// its index; making a routine stores the argument struct, spec, symbol address and first callback
// slot in a record block. A call evaluates and converts the arguments, points the routine's
// callback slots at the given functions and enters C, which may come back through the callback
// dispatcher. Index 0 is a null filler, so identities start at 1, and entries are not removed
// because values hold their indexes.
std::vector<void*> library_handles(1, nullptr);  // by identity; null once freed

// The record block of a routine.
enum RoutineRecordSlot { RR_ARGS = 0, RR_SPEC, RR_FIRST_CALLBACK, RR_ENTRY, RR_COUNT };

// What the dispatcher needs to serve one C entry. The spec, codes and result code are fixed when
// the routine is made, while the function is replaced on each call that reaches that argument. The
// two values sit in root cells because this static array is plain C++ memory.
struct CallbackSlot {
    Value* function = nullptr;  // a root cell
    Value* spec = nullptr;      // a root cell: the callback spec block
    int result_code = 0;
    bool callable = true;       // false: a word in the spec names no type
    std::vector<int> codes;
};
CallbackSlot callback_slots[CALLBACK_SLOTS];
// The next slot to hand out. A routine's callbacks take consecutive slots, which is why its record
// needs to keep only the first.
int callback_slots_used = 0;
// Set by dispatch_c_callback and taken by call_routine once the C function has returned.
std::exception_ptr pending_unwind;  // a halt or quit met inside a callback

std::string text_of(const Value* v) {
    return std::string(reinterpret_cast<const char*>(val_bytes_at(v)), val_length(v));
}

// Answers null both for an index outside the table and for a freed library, so callers need one
// test for either.
void* library_handle(const Value* lib) {
    uint32_t id = val_library_id(lib);
    return id < library_handles.size() ? library_handles[id] : nullptr;
}

Value* record_cell(const Value* routine, int slot) { return ser_cell(ser(val_routine_record(routine)), (uint32_t)slot); }

// The code of the type block after `return:` in a spec, and that block.
int return_code(const Value* spec, const Value** type_block) {
    // Looking at v + 1 stays inside the block, because v is not the end cell and at worst the next
    // one is. A spec without a return block gives C_NONE, which call_routine turns into unset.
    for (const Value* v = val_block_at(spec); !is_end(v); ++v)
        if (val_type(v) == T_SET_WORD && strcmp(symbol_text(val_word_canon(v)), "return") == 0 &&
            val_type(v + 1) == T_BLOCK) {
            *type_block = v + 1;
            return get_c_type_code(val_block_at(v + 1));
        }
    *type_block = nullptr;
    return C_NONE;
}

// The address is kept as raw bytes in a binary series. Copying it out with memcpy needs no
// alignment and mirrors how make_routine stored it.
void* entry_of(const Value* routine) {
    void* entry;
    std::memcpy(&entry, ser_bytes(val_series(record_cell(routine, RR_ENTRY))), sizeof entry);
    return entry;
}

// ---- callbacks ------------------------------------------------------------------------------

void value_from_c(Value* out, int code, const CSlot& c, const Value* type_word) {
    switch (code) {
    // The cast makes the character unsigned, so a C char of -1 becomes character 255 rather than a
    // negative code.
    case C_CHAR: set_char(out, (uint8_t)c.c); return;
    case C_SHORT: set_integer(out, c.s); return;
    case C_INT: case C_CALLBACK: set_integer(out, code == C_INT ? c.i : (int32_t)(intptr_t)c.p); return;
    case C_FLOAT: set_decimal(out, c.f); return;
    case C_DOUBLE: set_decimal(out, c.d); return;
    case C_CHAR_PTR: make_c_string_value(out, static_cast<const char*>(c.p)); return;
    case C_CHAR_ARRAY: {
        // The length of a char array is the integer after its type word in the spec. A missing,
        // zero or negative count gives an empty string, as does a null pointer.
        const Value* n = type_word + 1;
        uint32_t count = val_type(n) == T_INTEGER && val_int(n) > 0 ? (uint32_t)val_int(n) : 0;
        if (!c.p) set_string_value(out, "", 0);
        else set_string_value(out, c.p, count);
        return;
    }
    case C_STRUCT_PTR: {
        const Value* spec = type_word + 1;
        if (val_type(spec) != T_BLOCK) {
            set_none(out);
            return;
        }
        // The struct gets its own memory and C's bytes are copied over it, so the function's
        // changes to it do not reach C's struct. With a null pointer it keeps what make_struct put
        // there.
        make_struct(out, spec, NONE_VALUE);
        if (c.p) std::memcpy(struct_memory(out), c.p, struct_memory_size(out));
        return;
    }
    default: set_none(out); return;
    }
}

// Runs the slot's function on the C arguments; fills the C result.
void dispatch_c_callback(int slot, const CSlot* args, CSlot* result) {
    CallbackSlot& cb = callback_slots[slot];
    // Clearing the whole slot first means that each early return or caught error leaves C a zero
    // or null result.
    result->raw = 0;
    if (!cb.callable || !is_function_type(val_type(cb.function))) return;
    // Taken before the try so that both handlers can restore the interpreter state to what it was
    // on entry.
    CatchFrame frame;
    try {
        GcProtectScope scope;
        Series* block = make_block(nullptr, 0);
        Value held;
        set_series_value(&held, T_BLOCK, block);
        // Later conversions and appends can allocate, so the argument block must be protected
        // while it is being filled.
        push_gc_protect(&held);
        size_t k = 0;
        // Only plain words count as arguments; names, counts and nested specs are passed over.
        // That keeps k in step with the codes that register_callback_args collected from the same
        // block.
        for (const Value* w = val_block_at(cb.spec); !is_end(w) && k < cb.codes.size(); ++w) {
            if (val_type(w) == T_SET_WORD) break;  // return:
            if (val_type(w) != T_WORD) continue;
            Value v;
            value_from_c(&v, cb.codes[k], args[k], w);
            append_value(block, &v);
            ++k;
        }
        // The addresses are taken only after the last append, since growing the block could move
        // its cells.
        std::vector<const Value*> pointers;
        for (uint32_t i = 0; i < block->tail; ++i) pointers.push_back(ser_cell(block, i));
        // Works on a copy because the function may call the same routine again, and call_routine
        // would then overwrite the slot's cell.
        Value func = *cb.function;
        push_gc_protect(&func);
        Value r = *apply_function_array(&func, pointers.data(), (int)pointers.size());
        switch (cb.result_code) {
        case C_CHAR: case C_SHORT: case C_INT:
            // A result of another type leaves the cleared zero in place. The narrow types are then
            // cut down to their width: an integer 300 returned as a C char becomes 44.
            if (val_type(&r) == T_INTEGER) result->i = val_int(&r);
            else if (val_type(&r) == T_CHAR) result->i = (int32_t)val_char(&r);
            if (cb.result_code == C_CHAR) result->c = (int8_t)result->i;
            if (cb.result_code == C_SHORT) result->s = (int16_t)result->i;
            break;
        case C_FLOAT: case C_DOUBLE: {
            double d = val_type(&r) == T_DECIMAL ? val_decimal(&r) : val_type(&r) == T_INTEGER ? val_int(&r) : 0.0;
            if (cb.result_code == C_FLOAT) result->f = (float)d;
            else result->d = d;
            break;
        }
        case C_NONE: break;
        default:
            // C receives the address of the series data itself, not a copy; a value outside this
            // type range leaves the pointer null.
            if (val_type(&r) >= T_STRING && val_type(&r) <= T_IMAGE) result->p = ser_data(val_series(&r));
            break;
        }
    } catch (const RaisedError&) {
        frame.restore();  // the error is the callback's result: C gets 0
    } catch (...) {
        frame.restore();
        // An exception must not unwind through C frames, so it is parked here. The first one wins
        // if C goes on to call back again. With nested routine calls, the inner call_routine
        // rethrows it and the outer callback parks it again, one C layer at a time.
        if (!pending_unwind) pending_unwind = std::current_exception();
    }
}

// Claims one slot for each callback field, in field order, and writes the first index to the
// record, or -1 when there are none. With 3 slots in use, a routine with two callbacks takes 3 and
// 4 and records 3.
void register_callback_args(const StructLayout& layout, Value* first_slot) {
    set_integer(first_slot, -1);
    for (const StructField& f : layout.fields) {
        if (f.code != C_CALLBACK) continue;
        // Tested before the counter moves, so a full table is never indexed past its end.
        if (callback_slots_used >= CALLBACK_SLOTS) {
            Value word, message = *boot_message_cell(33);
            init_word_cell(&word, intern_word("library"));
            raise_error_2(ERR_BAD_BAD, &word, &message);
        }
        int slot = callback_slots_used++;
        if (val_int(first_slot) < 0) set_integer(first_slot, slot);
        CallbackSlot& cb = callback_slots[slot];
        cb.function = alloc_root_cell();
        set_none(cb.function);
        cb.spec = alloc_root_cell();
        // The callback's own spec is the block after its type word. If it is absent, an empty
        // block stands in, giving a callback with no arguments and no result.
        const Value* spec = val_block_at(f.type_block) + 1;
        if (val_type(spec) == T_BLOCK) *cb.spec = *spec;
        else set_series_value(cb.spec, T_BLOCK, make_block(nullptr, 0));
        const Value* result_block;
        cb.result_code = return_code(cb.spec, &result_block);
        for (const Value* w = val_block_at(cb.spec); !is_end(w); ++w) {
            if (val_type(w) == T_SET_WORD) break;
            if (val_type(w) != T_WORD) continue;
            // An unknown type name does not stop the routine from being made. It marks the slot
            // uncallable, and the dispatcher then answers 0 without running the function.
            int code = get_c_type_code(w);
            if (code == C_NONE) {
                cb.callable = false;
                break;
            }
            cb.codes.push_back(code);
            if (code == C_STRUCT_PTR || code == C_CHAR_ARRAY) ++w;  // the spec or count after it
        }
    }
}

}  // namespace

// ---- libraries -------------------------------------------------------------------------------

Value* load_library(const Value* file) {
    std::string path = resolve_file_text(file);
    // The permission check comes before the host is asked about the file or opens it, because
    // opening a library can already run its initialisation code.
    check_security(0, SEC_LIBRARY, file);
    std::string local = local_path_of(path);
    FileStatus status;
    // An existing file is opened by its local path. Otherwise the text goes to the loader as
    // written, which lets a bare library name be found through the system's search path.
    std::string name = host_file_status(local, &status) ? local : text_of(file);
    std::string error;
    void* handle = host_library_open(name, &error);
    if (!handle) {
        // The name is cut to 89 bytes, so with the 11 of the suffix the message is at most 100.
        std::string text = text_of(file).substr(0, 89) + " as library";
        Value message;
        set_string_value(&message, text.data(), (uint32_t)text.size());
        raise_error_1(ERR_CANNOT_OPEN, &message);
    }
    // Stored only after a successful open, so a failure uses up no identity. Loading the same file
    // twice adds two entries, and the two library values compare as different.
    library_handles.push_back(handle);
    // The value keeps its own copy of the file name, so later changes to the caller's series do
    // not show in it.
    Series* copy = make_string(val_bytes_at(file), val_length(file));
    set_library_value(RESULT_VALUE, ser_handle(copy), (uint32_t)(library_handles.size() - 1));
    return RESULT_VALUE;
}

Value* library_actions(Value* args, int action) {
    Value* lib = args;
    if (is_equality_action(action) && action != A_MAKE) {
        bool same = val_type(args + 1) == T_LIBRARY && val_type(lib) == T_LIBRARY &&
                    val_library_id(args + 1) == val_library_id(lib);
        // The unlike answer is false for the equality actions and true for their negations, so
        // this comparison passes the result through or flips it. A second operand of another type
        // simply counts as not the same.
        return logic_value(same != unlike_equality_answer(action));
    }
    switch (action) {
    case A_FIRST:
        if (!library_handle(lib)) raise_error_0(ERR_NOT_OPEN_LIB);
        set_series_value(RESULT_VALUE, T_FILE, ser(val_library_file(lib)));
        return RESULT_VALUE;
    case A_MAKE: case A_TO:
        if (val_type(args + 1) != T_FILE) raise_type_error(ERR_EXPECT_SET, T_FILE, val_type(args + 1));
        return load_library(args + 1);
    }
    raise_action_not_supported(T_LIBRARY, action);
}

// ---- routines --------------------------------------------------------------------------------

Value* make_routine(const Value* spec, const Value* library, const Value* name) {
    // Builds a routine from a spec block or an existing struct. A given struct is shared rather
    // than rebuilt, so its cell goes into the record as it is.
    if (val_type(library) != T_LIBRARY) raise_error_1(ERR_INVALID_ARG, library);
    void* handle = library_handle(library);
    if (!handle) {
        Value required, what;
        set_string_value(&required, "Required", 8);
        push_gc_protect(&required);
        set_string_value(&what, "library", 7);
        raise_error_2(ERR_NOT_OPEN, &required, &what);
    }
    GcProtectScope scope;
    Value args_struct;
    if (val_type(spec) == T_BLOCK) {
        make_struct(&args_struct, spec, NONE_VALUE);
    } else if (val_type(spec) == T_STRUCT) {
        args_struct = *spec;
    } else {
        raise_error_1(ERR_INVALID_ARG, spec);
    }
    // The struct must be protected before the allocations below, which could otherwise let the
    // collector reclaim it.
    push_gc_protect(&args_struct);
    if (val_type(name) != T_STRING) raise_error_1(ERR_INVALID_ARG, name);
    void* entry = host_library_symbol(handle, text_of(name));
    if (!entry) raise_error_1(ERR_CANNOT_OPEN, name);

    Series* record = make_block(nullptr, RR_COUNT);
    Value held;
    set_series_value(&held, T_BLOCK, record);
    push_gc_protect(&held);
    // All the cells are appended first, because the assignments that follow address them by slot
    // number.
    for (int i = 0; i < RR_COUNT; ++i) append_none_cell(record);
    *ser_cell(record, RR_ARGS) = args_struct;
    set_series_value(ser_cell(record, RR_SPEC), T_BLOCK, ser(val_struct_spec(&args_struct)));
    // Stores the pointer's own bytes, not the code it points to; entry_of reads back the same
    // number of bytes.
    Series* entry_bytes = make_string(&entry, sizeof entry);
    set_series_value(ser_cell(record, RR_ENTRY), T_BINARY, entry_bytes);
    Value spec_block = *ser_cell(record, RR_SPEC);
    StructLayout layout = struct_layout(&spec_block);
    // Slots are claimed after the library, symbol and spec have been dealt with, so a misspelt
    // symbol name costs none of the limited supply.
    register_callback_args(layout, ser_cell(record, RR_FIRST_CALLBACK));
    // The routine carries the library's index rather than its handle, which is how a later call
    // notices that the library was freed.
    set_routine_value(RESULT_VALUE, ser_handle(record), val_library_id(library));
    return RESULT_VALUE;
}

Value* call_routine(const Value* routine_in, Value** position) {
    // Evaluating the arguments runs arbitrary code that may reuse the caller's cell, so the call
    // works from its own protected copy.
    Value routine = *routine_in;
    uint32_t id = val_routine_library(&routine);
    if (id >= library_handles.size() || !library_handles[id]) raise_error_0(ERR_NOT_OPEN_LIB);
    GcProtectScope scope;
    push_gc_protect(&routine);
    Value spec = *record_cell(&routine, RR_SPEC);
    StructLayout layout = struct_layout(&spec);
    const Value* result_block;
    int result_code = return_code(&spec, &result_block);

    // Every argument is evaluated first, then each is converted.
    Series* values = make_block(nullptr, (uint32_t)layout.fields.size());
    Value held;
    set_series_value(&held, T_BLOCK, values);
    push_gc_protect(&held);
    for (const StructField& f : layout.fields) {
        (void)f;
        // Each field takes one expression from the caller's position. The value is copied into the
        // block at once, since the next evaluation may overwrite the cell it came in. A signal is
        // handed straight back, before anything is converted or C is entered.
        Value* v = do_next(position, false);
        if (is_end(v)) raise_error_2(ERR_NO_ARG, &routine, f.name);
        if (is_signal(v)) return v;
        append_value(values, v);
    }
    std::vector<int> codes;
    std::vector<CSlot> c_args;
    // Counts up with each callback field, retracing the order in which register_callback_args gave
    // out the slots. The -1 of a routine without callbacks is never used as an index.
    int callback_index = val_int(record_cell(&routine, RR_FIRST_CALLBACK));
    for (uint32_t i = 0; i < layout.fields.size(); ++i) {
        const StructField& f = layout.fields[i];
        Value* v = ser_cell(values, i);
        // Converts the cell in place, so the accessors below can rely on its type, with none left
        // to mean zero or null.
        coerce_c_argument(f.code, v, f.type_block);
        CSlot c;
        c.raw = 0;
        switch (f.code) {
        case C_CHAR: c.c = is_none(v) ? 0 : (int8_t)val_char(v); break;
        case C_SHORT: c.s = is_none(v) ? 0 : (int16_t)val_int(v); break;
        case C_INT: c.i = is_none(v) ? 0 : val_int(v); break;
        case C_FLOAT: c.f = is_none(v) ? 0.0f : (float)val_decimal(v); break;
        case C_DOUBLE: c.d = is_none(v) ? 0.0 : val_decimal(v); break;
        // Structs and strings are passed by address, so what C writes there shows in the
        // interpreter's value. The protected values block keeps them alive during the call.
        case C_STRUCT_PTR: c.p = is_none(v) ? nullptr : struct_memory(v); break;
        case C_CHAR_PTR: c.p = is_none(v) ? nullptr : ser_data(val_series(v)); break;
        case C_CALLBACK: {
            int slot = callback_index++;
            CallbackSlot& cb = callback_slots[slot];
            *cb.function = *v;
            // The entry is tied to the slot number, not to the function, so the cell has to be
            // filled before C can call back. None passes a null pointer instead.
            c.p = is_none(v) ? nullptr : host_callback_entry(slot, cb.result_code, cb.codes, dispatch_c_callback);
            break;
        }
        default: continue;  // a char-array argument passes nothing
        }
        // Code and slot are pushed together, so the two arrays stay parallel even when a field has
        // been skipped.
        codes.push_back(f.code);
        c_args.push_back(c);
    }
    // The argument struct shows the values of the last call.
    Value* args_struct = record_cell(&routine, RR_ARGS);
    // Only the values are replaced; the struct keeps its spec and data. This happens before the C
    // call, so the record shows the arguments even if the call then fails.
    set_struct_value(args_struct, val_struct_spec(args_struct), ser_handle(values), val_struct_data(args_struct));

    CSlot result;
    // A C function cannot return an array by value, so the call is described as returning a
    // pointer.
    int call_code = result_code == C_CHAR_ARRAY ? C_CHAR_PTR : result_code;
    if (!host_call_c(entry_of(&routine), call_code, codes, c_args.data(), &result)) raise_error_1(ERR_INVALID_ARG, &spec);
    if (pending_unwind) {
        std::exception_ptr unwind = pending_unwind;
        // Cleared before the rethrow, or the next routine call would raise the same halt again.
        // This comes before the result is read, because C had been given a zero from the
        // interrupted callback.
        pending_unwind = nullptr;
        std::rethrow_exception(unwind);
    }
    switch (result_code) {
    case C_CHAR: set_char(RESULT_VALUE, (uint8_t)result.c); break;
    // The short is read as unsigned, so a C result of -1 arrives as 65535.
    case C_SHORT: set_integer(RESULT_VALUE, (uint16_t)result.s); break;
    case C_INT: set_integer(RESULT_VALUE, result.i); break;
    case C_FLOAT: set_decimal(RESULT_VALUE, result.f); break;
    case C_DOUBLE: set_decimal(RESULT_VALUE, result.d); break;
    case C_STRUCT_PTR: {
        // A returned struct needs the layout that follows its type word in the return block. With
        // that layout the value is built on C's own pointer, unlike a callback argument, whose
        // bytes are copied; a null pointer or a missing layout gives none.
        const Value* sub = struct_spec_after_type(result_block);
        if (!result.p || !sub || val_type(sub) != T_BLOCK) set_none(RESULT_VALUE);
        else make_struct_on_memory(RESULT_VALUE, sub, result.p);
        break;
    }
    case C_CHAR_PTR: make_c_string_value(RESULT_VALUE, static_cast<const char*>(result.p)); break;
    default: set_unset(RESULT_VALUE); break;
    }
    return RESULT_VALUE;
}

// The first and third of a routine copy only the cell out of the record, so the argument struct
// and spec block they answer are the routine's own.
Value* routine_actions(Value* args, int action) {
    if (val_type(args) != T_ROUTINE) raise_error_1(ERR_INVALID_ARG, args);
    switch (action) {
    case A_FIRST: *RESULT_VALUE = *record_cell(args, RR_ARGS); return RESULT_VALUE;
    case A_SECOND: return set_string_value(RESULT_VALUE, "routine", 7);
    case A_THIRD: *RESULT_VALUE = *record_cell(args, RR_SPEC); return RESULT_VALUE;
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ: case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ:
    case A_MAKE: case A_TO:
        return NONE_VALUE;
    }
    raise_action_not_supported(T_ROUTINE, action);
}

// free value [library! struct!]
ZV_NATIVE(free) {
    (void)position;
    if (val_type(args) == T_LIBRARY) {
        uint32_t id = val_library_id(args);
        if (id >= library_handles.size() || !library_handles[id]) raise_error_0(ERR_NOTHING_TO_FREE);
        host_library_close(library_handles[id]);
        // The entry is set to null but stays in the table, so other libraries keep their indexes
        // and each routine of this one finds it closed. A second free finds the null and raises.
        library_handles[id] = nullptr;
    } else {
        release_saved_struct(args);
    }
    return UNSET_VALUE;
}

// Equality by identity is handled in library_actions, apart from this row's compare. The mark
// layout covers the file name series that the value refers to.
extern constinit const TypeSlots library_slots = {
    .actions = library_actions,
    .mold = mold_type_name,
    .form = form_type_name,
    .compare = compare_as_equal,
    .hash = hash_by_type,
    .mark = MarkLayout::library,
};

// Marking reaches the record block, and through it the argument struct, the spec and the stored
// address. Callback functions are not in the record; their root cells hold them.
extern constinit const TypeSlots routine_slots = {
    .actions = routine_actions,
    .mold = mold_type_name,
    .form = form_type_name,
    .compare = compare_function_bodies,
    .hash = hash_function,
    .mark = MarkLayout::routine,
};
