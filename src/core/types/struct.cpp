// The struct! datatype (see struct.h). A struct's memory is a byte series of
// its own, or, for memory a routine returned, a series marked external that
// the collector never frees. Fields are aligned to their own size, and the
// structure to the largest field unless `align n` says otherwise,
// so a struct has the layout a C compiler gives it on x86-64.
#include "core/types/struct.h"
#include "core/error.h"
#include "core/natives.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>
#include <cstring>
#include <strings.h>

namespace {

// Only a plain word can match, and its symbol is read only once the type test has passed. Case is
// ignored, so `INT` and `int` name the same type.
bool word_is(const Value* w, const char* text) {
    return val_type(w) == T_WORD && strcasecmp(symbol_text(val_word_sym(w)), text) == 0;
}

// The error carries the type word that was expected and the datatype of the value that came, not
// the value itself.
[[noreturn]] void raise_expected(const Value* type_word, const Value* v) {
    Value dt;
    make_datatype_value(&dt, val_type(v));
    raise_error_2(ERR_EXPECT_SET, type_word, &dt);
}

// Wraps memory the interpreter does not own in a byte series. The buffer that make_series
// allocated is freed first, because the foreign address then takes its place. Tail and size both
// take the structure's size, so struct_memory_size answers the same way as for owned memory.
Series* external_bytes(void* address, uint32_t size) {
    Series* s = make_series(1, 1, false);
    free_series_data(s);
    s->bits = 0;
    set_ser_width(s, 1);
    set_ser_data(s, address);
    set_ser_flag(s, SER_EXTERNAL);
    s->tail = size;
    s->size = size;
    return s;
}

// Addresses move in and out of the byte memory with memcpy, so no typed access depends on how the
// memory is aligned.
void write_address(uint8_t* at, const void* address) { std::memcpy(at, &address, sizeof address); }
void* read_address(const uint8_t* at) {
    void* p;
    std::memcpy(&p, at, sizeof p);
    return p;
}

// The address a char* or char-array field or argument holds: the first
// byte of the value's series (its index not applied), null for none.
void* text_address(const Value* v) {
    if (!has_series(val_type(v))) return nullptr;
    return ser_data(val_series(v));
}

// A cursor shared by a structure and the structures nested in it: fill_struct passes the same
// Filler down, so each value is taken once, in depth-first field order. A null pointer and the end
// of the block both mean that the remaining fields get none.
struct Filler {
    const Value* next;  // the initial values still to take, or null
};

Value* append_field_value(Series* values, const Value* v) { return append_value(values, v); }

void fill_struct(Value* out, const Value* spec, Filler* filler);

// Writes one field's value (already converted) into memory and records it.
void write_field(uint8_t* memory, const StructField& f, Value* v, Series* values, bool append, uint32_t slot) {
    // The value goes to two places: its C form into memory, and the value itself into the values
    // block. The collector does not follow the raw addresses in memory, so the recorded value is
    // what keeps a string or nested struct alive while a field points to it.
    uint8_t* at = memory + f.offset;
    bool none = is_none(v);
    switch (f.code) {
    case C_CHAR: *at = none ? 0 : (uint8_t)val_char(v); break;
    case C_SHORT: {
        uint16_t n = none ? 0 : (uint16_t)val_int(v);
        std::memcpy(at, &n, 2);
        break;
    }
    case C_INT: {
        int32_t n = none ? 0 : val_int(v);
        std::memcpy(at, &n, 4);
        break;
    }
    case C_FLOAT: {
        float x = none ? 0.0f : (float)val_decimal(v);
        std::memcpy(at, &x, 4);
        break;
    }
    case C_DOUBLE: {
        double x = none ? 0.0 : val_decimal(v);
        std::memcpy(at, &x, 8);
        break;
    }
    // A char array is stored as an address, like a char*, not inline; c_type_size accordingly
    // gives it the size of a pointer.
    case C_CHAR_PTR: case C_CHAR_ARRAY: write_address(at, none ? nullptr : text_address(v)); break;
    case C_STRUCT_PTR: write_address(at, none ? nullptr : struct_memory(v)); break;
    default: break;  // a callback is only recorded
    }
    if (append) append_field_value(values, v);
    else *ser_cell(values, slot) = *v;
}

// Returns the value after the type word, which must be a block (the nested spec) or none. With
// none the field has no known layout, so fill_struct leaves it null and read_field gives none.
const Value* nested_spec(const StructField& f) {
    const Value* s = struct_spec_after_type(f.type_block);
    if (!s || (val_type(s) != T_BLOCK && !is_none(s))) raise_error_1(ERR_INVALID_ARG, s ? s : f.type_block);
    return s;
}

// Builds zeroed memory and a values block, then walks the layout once. With the spec a [int] p
// [struct* [b [int] c [int]]] d [int], the initial values 1 2 3 4 go to a, b, c and d in that
// order, since p takes none itself. Missing values leave zeros or null addresses, and surplus ones
// are ignored.
void fill_struct(Value* out, const Value* spec, Filler* filler) {
    StructLayout layout = struct_layout(spec);
    GcProtectScope scope;
    {
        // The two new series hang on nothing until `out` refers to them and is protected, so a
        // collection in between could free them.
        GcDisableScope nogc;
        // A spec without fields still gets one allocated byte, while the tail set below reports
        // size 0.
        Series* data = make_series(layout.size ? layout.size : 1, 1, false);
        std::memset(ser_data(data), 0, data->size);
        data->tail = layout.size;
        Series* values = make_block(nullptr, 0);
        set_struct_value(out, ser_handle(val_series(spec)), ser_handle(values), ser_handle(data));
        push_gc_protect(out);
    }
    Series* data = ser(val_struct_data(out));
    Series* values = ser(val_struct_values(out));
    for (const StructField& f : layout.fields) {
        // The nested structure is filled before its address is written, because write_field stores
        // the address of its finished memory.
        if (f.code == C_STRUCT_PTR) {
            const Value* sub = nested_spec(f);
            Value nested;
            set_none(&nested);
            if (val_type(sub) == T_BLOCK) {
                fill_struct(&nested, sub, filler);
                push_gc_protect(&nested);
            }
            write_field(ser_bytes(data), f, &nested, values, true, 0);
            continue;
        }
        Value v;
        set_none(&v);
        if (filler->next && !is_end(filler->next)) {
            v = *filler->next++;
            // A none skips conversion and is written as zero or a null address, yet it still uses
            // up its place among the initial values.
            if (!is_none(&v)) coerce_c_argument(f.code, &v, f.type_block);
        }
        // One value is appended for each field, even for a callback or a none, so that slot i of
        // the values block belongs to field i. read_field and path assignment index the block by
        // that rule.
        write_field(ser_bytes(data), f, &v, values, true, 0);
    }
    // A spec with `save` puts the struct into a root list, which is created on first use. The
    // struct then stays reachable without any other reference until release_saved_struct takes it
    // out.
    if (layout.save) {
        Value* list = root_cell(ROOT_STRUCT_LIST);
        if (val_type(list) != T_BLOCK) set_series_value(list, T_BLOCK, make_block(nullptr, 0));
        append_value(val_series(list), out);
    }
}

// Compares canonical symbols and returns the first match, so of two fields with the same name only
// the earlier one can be reached by path. The pointer leads into layout.fields and is valid only
// as long as the layout.
const StructField* find_field(const StructLayout& layout, const Value* word) {
    if (!is_any_word_type(val_type(word))) return nullptr;
    uint32_t canon = val_word_canon(word);
    for (const StructField& f : layout.fields)
        if (val_word_canon(f.name) == canon) return &f;
    return nullptr;
}

// Values come from memory rather than from the values block, so what native code wrote there is
// seen. The recorded value in `slot` is consulted only for struct pointers.
void read_field(Value* out, const Value* s, const StructField& f, uint32_t slot) {
    const uint8_t* at = struct_memory(s) + f.offset;
    switch (f.code) {
    case C_CHAR: set_char(out, (uint32_t)(int32_t)(int8_t)*at); return;
    case C_SHORT: {
        uint16_t n;
        std::memcpy(&n, at, 2);
        set_integer(out, n);
        return;
    }
    case C_INT: {
        int32_t n;
        std::memcpy(&n, at, 4);
        set_integer(out, n);
        return;
    }
    // The number comes back with single precision: a decimal 0.1 written to this field reads as
    // about 0.1000000015.
    case C_FLOAT: {
        float x;
        std::memcpy(&x, at, 4);
        set_decimal(out, x);
        return;
    }
    case C_DOUBLE: {
        double x;
        std::memcpy(&x, at, 8);
        set_decimal(out, x);
        return;
    }
    case C_CHAR_PTR: {
        const char* p = static_cast<const char*>(read_address(at));
        if (!p) set_none(out);
        else make_c_string_value(out, p);
        return;
    }
    case C_CHAR_ARRAY: {
        const char* p = static_cast<const char*>(read_address(at));
        // The length is the optional value after the type word. With [char-array 16] the string
        // takes 16 bytes whether or not a NUL comes earlier; without a count it ends at the first
        // NUL.
        const Value* n = val_block_at(f.type_block) + 1;
        if (!p) set_none(out);
        else if (val_type(n) == T_INTEGER && val_int(n) >= 0) set_string_value(out, p, (uint32_t)val_int(n));
        else make_c_string_value(out, p);
        return;
    }
    case C_STRUCT_PTR: {
        void* p = read_address(at);
        // While the address is still that of the recorded struct, that same struct is returned,
        // with its own spec and values. If native code has stored another address, a new struct!
        // is laid over that memory using the field's nested spec.
        const Value* recorded = ser_cell(ser(val_struct_values(s)), slot);
        if (!p) {
            set_none(out);
        } else if (val_type(recorded) == T_STRUCT && struct_memory(recorded) == p) {
            *out = *recorded;
        } else {
            const Value* sub = nested_spec(f);
            if (val_type(sub) != T_BLOCK) set_none(out);
            else make_struct_on_memory(out, sub, p);
        }
        return;
    }
    default: {  // callback: its spec
        const Value* cb = val_block_at(f.type_block) + 1;
        // The spec is copied from its index on, so changing the result does not alter the struct's
        // own spec.
        if (val_type(cb) == T_BLOCK) set_series_value(out, T_BLOCK, copy_block_part(val_series(cb), val_index(cb), val_length(cb), false));
        else set_none(out);
        return;
    }
    }
}

// Every field read from memory, nested structs spliced in.
void append_struct_fields(Series* block, const Value* s) {
    // Recursion flattens nested structures: a [int] followed by p [struct* [b [int] c [int]]]
    // gives a, b and c at one level. A struct pointer that reads as none contributes a single none
    // instead.
    Value spec;
    set_series_value(&spec, T_BLOCK, ser(val_struct_spec(s)));
    StructLayout layout = struct_layout(&spec);
    for (uint32_t i = 0; i < layout.fields.size(); ++i) {
        Value v;
        read_field(&v, s, layout.fields[i], i);
        if (val_type(&v) == T_STRUCT) {
            // The nested struct may have just been made by read_field and be held only by this
            // local, so it is protected while the recursion allocates.
            push_gc_protect(&v);
            append_struct_fields(block, &v);
        } else {
            uint32_t at = block->tail;
            append_none_cell(block);
            *ser_cell(block, at) = v;
        }
    }
}

}  // namespace

// Returns C_NONE instead of raising, so each caller chooses its own error. Several names share a
// code, as `struct*` and `struct!` do.
int get_c_type_code(const Value* w) {
    if (val_type(w) != T_WORD) return C_NONE;
    static const struct {
        const char* name;
        int code;
    } names[] = {
        {"char", C_CHAR}, {"char!", C_CHAR}, {"short", C_SHORT}, {"int", C_INT}, {"long", C_INT},
        {"integer!", C_INT}, {"float", C_FLOAT}, {"double", C_DOUBLE}, {"decimal!", C_DOUBLE},
        {"struct*", C_STRUCT_PTR}, {"struct!", C_STRUCT_PTR}, {"char*", C_CHAR_PTR}, {"string!", C_CHAR_PTR},
        {"issue!", C_CHAR_PTR}, {"binary!", C_CHAR_PTR}, {"file!", C_CHAR_PTR}, {"url!", C_CHAR_PTR},
        {"tag!", C_CHAR_PTR}, {"image!", C_CHAR_PTR}, {"char-array", C_CHAR_ARRAY}, {"callback", C_CALLBACK},
        {"function!", C_CALLBACK},
    };
    for (const auto& n : names)
        if (word_is(w, n.name)) return n.code;
    return C_NONE;
}

uint32_t c_type_size(int code) {
    switch (code) {
    case C_CHAR: return 1;
    case C_SHORT: return 2;
    case C_INT: case C_FLOAT: return 4;
    case C_DOUBLE: return 8;
    case C_NONE: return 0;
    default: return sizeof(void*);
    }
}

// Null means that the value is not a block, or that nothing follows its first value. The result
// points into the block and is not a copy.
const Value* struct_spec_after_type(const Value* type_block) {
    if (val_type(type_block) != T_BLOCK) return nullptr;
    const Value* v = val_block_at(type_block);
    if (is_end(v) || is_end(v + 1)) return nullptr;
    return v + 1;
}

// Walks an optional string, an optional attribute block and then pairs of a word and a type block.
// The fields hold pointers into the spec's cells, so the layout must not outlive the spec block or
// a change to it.
StructLayout struct_layout(const Value* spec) {
    StructLayout layout;
    const Value* v = val_block_at(spec);
    if (val_type(v) == T_STRING) ++v;
    uint32_t align = 0;
    if (val_type(v) == T_BLOCK) {
        for (const Value* a = val_block_at(v); !is_end(a); ++a) {
            // A count of zero or less is ignored, which keeps the final rounding from dividing by
            // zero. The look at a + 1 is within bounds because `a` is not the end.
            if (word_is(a, "align") && val_type(a + 1) == T_INTEGER && val_int(a + 1) > 0) align = (uint32_t)val_int(a + 1);
            if (word_is(a, "save")) layout.save = true;
        }
        ++v;
    }
    uint32_t offset = 0, largest = 1;
    for (; !is_end(v); ++v) {
        // Values other than plain words between fields are passed over.
        if (val_type(v) != T_WORD) continue;
        const Value* type = v + 1;
        if (val_type(type) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, is_end(type) ? v : type);
        const Value* type_word = val_block_at(type);
        int code = get_c_type_code(type_word);
        // Must come before the rounding below: the size of C_NONE is 0, and the offset is divided
        // by the size.
        if (code == C_NONE) raise_error_1(ERR_INVALID_ARG, is_end(type_word) ? type : type_word);
        uint32_t size = c_type_size(code);
        // Rounds up to a multiple of the field's size. After a char at 0 the offset is 1, so an
        // int goes to (1 + 3) / 4 * 4 = 4.
        offset = (offset + size - 1) / size * size;
        layout.fields.push_back({v, type, code, size, offset});
        offset += size;
        if (size > largest) largest = size;
        ++v;
    }
    // `align` changes only the rounding of the total, not the field offsets. Char, double, char
    // lie at 0, 8 and 16 and end at 17; the default alignment of 8 makes the size 24, while `align
    // 2` makes it 18.
    layout.align = align ? align : largest;
    layout.size = (offset + layout.align - 1) / layout.align * layout.align;
    return layout;
}

// Returns if the value fits the type, converting numbers in place, and otherwise raises. None
// passes for every code. `type_word` may be the word itself or the type block that starts with it.
void coerce_c_argument(int code, Value* v, const Value* type_word) {
    if (is_none(v)) return;
    uint8_t t = val_type(v);
    switch (code) {
    case C_CHAR: if (t == T_CHAR) return; break;
    case C_SHORT: if (t == T_INTEGER) return; break;
    case C_INT:
        if (t == T_INTEGER) return;
        if (t == T_DECIMAL) {
            // Truncation comes before the range test, so 3.9 becomes 3 and 2147483647.5 still
            // fits, while 2147483648.0 overflows. The negated test also catches NaN, for which
            // both comparisons are false.
            double d = std::trunc(val_decimal(v));
            if (!(d <= 2147483647.0 && d >= -2147483648.0)) raise_error_0(ERR_OVERFLOW);
            set_integer(v, (int32_t)d);
            return;
        }
        break;
    case C_FLOAT: case C_DOUBLE:
        if (t == T_DECIMAL) return;
        if (t == T_INTEGER) {
            set_decimal(v, val_int(v));
            return;
        }
        break;
    case C_STRUCT_PTR: if (t == T_STRUCT) return; break;
    case C_CHAR_PTR:
        if (t == T_STRING || t == T_ISSUE || t == T_BINARY || t == T_FILE || t == T_EMAIL || t == T_URL ||
            t == T_TAG || t == T_IMAGE)
            return;
        break;
    case C_CHAR_ARRAY: if (t == T_STRING) return; break;
    case C_CALLBACK: if (is_function_type(t)) return; break;
    default: break;
    }
    raise_expected(val_type(type_word) == T_BLOCK ? val_block_at(type_word) : type_word, v);
}

void make_c_string_value(Value* out, const char* address) {
    if (!address) set_string_value(out, "", 0);
    else set_string_value(out, address, (uint32_t)std::strlen(address));
}

void make_struct(Value* out, const Value* spec, const Value* initial) {
    if (val_type(spec) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, spec);
    uint8_t t = val_type(initial);
    if (t != T_NONE && t != T_BLOCK && t != T_BINARY) raise_error_1(ERR_INVALID_ARG, initial);
    GcProtectScope scope;
    if (t == T_BINARY) {
        // The bytes are copied into memory of the structure's full size, so
        // no field reaches past a short binary (or follows it when it grows).
        Filler none{nullptr};
        fill_struct(out, spec, &none);
        push_gc_protect(out);
        // A 3-byte binary sets the first 3 bytes of an 8-byte structure, and a longer one is cut
        // at the structure's size.
        uint32_t n = std::min(val_length(initial), struct_memory_size(out));
        std::memcpy(struct_memory(out), val_bytes_at(initial), n);
        Series* values = make_block(initial, 1);
        set_struct_value(out, val_struct_spec(out), ser_handle(values), val_struct_data(out));
        return;
    }
    Filler filler{t == T_BLOCK ? val_block_at(initial) : nullptr};
    fill_struct(out, spec, &filler);
}

// fill_struct first builds an ordinary struct with memory of its own, which supplies the spec, the
// values block and the size. Its data series is then replaced by one over the given address, whose
// contents are left as they are.
void make_struct_on_memory(Value* out, const Value* spec, void* address) {
    GcProtectScope scope;
    Filler none{nullptr};
    fill_struct(out, spec, &none);
    push_gc_protect(out);
    Series* data = ser(val_struct_data(out));
    Series* foreign = external_bytes(address, data->tail);
    set_struct_value(out, val_struct_spec(out), val_struct_values(out), ser_handle(foreign));
}

uint8_t* struct_memory(const Value* s) { return ser_data(ser(val_struct_data(s))); }
uint32_t struct_memory_size(const Value* s) { return ser(val_struct_data(s))->tail; }

// Matches by data series, so any struct! value sharing the memory finds the entry. Only the first
// match is removed, and a struct that is not in the list is ignored.
void release_saved_struct(const Value* s) {
    Value* list = root_cell(ROOT_STRUCT_LIST);
    if (val_type(list) != T_BLOCK) return;
    Series* block = val_series(list);
    for (uint32_t i = 0; i < block->tail; ++i)
        if (val_struct_data(ser_cell(block, i)) == val_struct_data(s)) {
            remove_series_units(block, i, 1);
            return;
        }
}

// The mold and form of struct! ask these.
Series* struct_spec_series(const Value* s) { return val_struct_spec(s) ? ser(val_struct_spec(s)) : nullptr; }
Series* struct_values_series(const Value* s) { return val_struct_values(s) ? ser(val_struct_values(s)) : nullptr; }

// make struct! spec initial, and #[struct! spec initial].
Value* make_struct_value(const Value* spec, const Value* initial) {
    // A struct! given as the spec lends only its spec; its field values are not carried over. The
    // local copy leaves the caller's value unchanged.
    Value spec_block = *spec;
    if (val_type(spec) == T_STRUCT) set_series_value(&spec_block, T_BLOCK, ser(val_struct_spec(spec)));
    else if (val_type(spec) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, spec);
    GcProtectScope scope;
    push_gc_protect(&spec_block);
    Value out;
    make_struct(&out, &spec_block, initial);
    *RESULT_VALUE = out;
    return RESULT_VALUE;
}

Value* struct_actions(Value* args, int action) {
    Value* s = args;
    if (val_type(s) != T_STRUCT) raise_action_not_supported(val_type(s), action);
    GcProtectScope scope;
    switch (action) {
    case A_FIRST:
        set_series_value(RESULT_VALUE, T_BLOCK, ser(val_struct_spec(s)));
        return RESULT_VALUE;
    case A_SECOND: {
        Series* block = make_block(nullptr, 0);
        Value result;
        set_series_value(&result, T_BLOCK, block);
        push_gc_protect(&result);
        append_struct_fields(block, s);
        *RESULT_VALUE = result;
        return RESULT_VALUE;
    }
    case A_THIRD:
        set_series_value(RESULT_VALUE, T_BINARY, make_string(struct_memory(s), struct_memory_size(s)));
        return RESULT_VALUE;
    case A_PATH: {
        Value spec;
        set_series_value(&spec, T_BLOCK, ser(val_struct_spec(s)));
        StructLayout layout = struct_layout(&spec);
        const StructField* f = find_field(layout, args + 1);
        if (!f) raise_error_1(ERR_INVALID_PATH, args + 1);
        // The field's position in the layout is also its slot in the values block.
        uint32_t slot = (uint32_t)(f - layout.fields.data());
        // An unset or end cell in the third argument means the path is being read; anything else
        // is a value to assign.
        if (is_unset(args + 2) || is_end(args + 2)) {
            Value v;
            read_field(&v, s, *f, slot);
            *RESULT_VALUE = v;
            return RESULT_VALUE;
        }
        Value v = args[2];
        // Assigning a block or binary to a struct pointer builds a new nested struct from the
        // field's spec and points the field to it. A struct! or none goes through
        // coerce_c_argument instead, and none stores a null address.
        if (f->code == C_STRUCT_PTR && !is_none(&v) && val_type(&v) != T_STRUCT) {
            const Value* sub = nested_spec(*f);
            if (val_type(sub) != T_BLOCK || (val_type(&v) != T_BLOCK && val_type(&v) != T_BINARY))
                raise_expected(f->type_block, &v);
            Value nested;
            make_struct(&nested, sub, &v);
            v = nested;
            push_gc_protect(&v);
        } else {
            coerce_c_argument(f->code, &v, f->type_block);
        }
        // Replaces the recorded value in its slot together with the memory, so both describe the
        // same field. The result is the converted value: assigning 3.9 to an int gives 3.
        write_field(struct_memory(s), *f, &v, ser(val_struct_values(s)), false, slot);
        *RESULT_VALUE = v;
        return RESULT_VALUE;
    }
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ: case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ:
    case A_MAKE: case A_TO:
        return NONE_VALUE;
    }
    raise_action_not_supported(T_STRUCT, action);
}

// `extern` gives the constant external linkage, which a namespace-scope const lacks by default, so
// the table of rows can name it. The comparison treats all structs as equal, so the hash has to be
// the same for all of them.
extern constinit const TypeSlots struct_slots = {
    .actions = struct_actions,
    .mold = mold_struct,
    .form = mold_struct,
    .compare = compare_as_equal,
    .hash = hash_by_type,
    .mark = MarkLayout::structure,
};
