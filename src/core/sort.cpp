// The sort engine (see compare.h): a stable merge sort of record numbers, then
// the records permuted in place. Only a script comparator can change the
// series under the sort, so that path reads every record through the series'
// current header; the others run no script code and read the records in place.
#include "core/compare.h"
#include "core/error.h"
#include "core/eval.h"
#include "core/symbols.h"
#include "arg_slots.h"

#include <algorithm>
#include <cstring>

namespace {

// ---- the merge sort -------------------------------------------------------------------------
// Stable: of two items that compare equal the earlier stays first. A
// comparator that contradicts itself (a script's may) gives some order but
// never makes the sort read or write outside its two arrays.

template <class T, class Less>
void insertion_sort(T* items, uint32_t n, Less& less) {
    for (uint32_t i = 1; i < n; ++i) {
        T x = items[i];
        uint32_t j = i;
        for (; j > 0 && less(x, items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = x;
    }
}

template <class T, class Less>
void merge_runs(const T* left, const T* middle, const T* end, T* out, Less& less) {
    const T* right = middle;
    while (left < middle && right < end) *out++ = less(*right, *left) ? *right++ : *left++;
    while (left < middle) *out++ = *left++;
    while (right < end) *out++ = *right++;
}

// `scratch` holds n items too.
template <class T, class Less>
void merge_sort(T* items, T* scratch, uint32_t n, Less less) {
    constexpr uint32_t RUN = 12;
    for (uint32_t low = 0; low < n; low += RUN) insertion_sort(items + low, std::min(RUN, n - low), less);
    T* from = items;
    T* to = scratch;
    for (uint64_t width = RUN; width < n; width *= 2) {
        poll_interrupt_now();  // once a pass over all items: a long sort stops on escape
        for (uint64_t low = 0; low < n; low += 2 * width) {
            uint64_t middle = std::min<uint64_t>(low + width, n), high = std::min<uint64_t>(low + 2 * width, n);
            if (middle == high || !less(from[middle], from[middle - 1]))  // already in order
                std::memcpy(to + low, from + low, (high - low) * sizeof(T));
            else
                merge_runs(from + low, from + middle, from + high, to + low, less);
        }
        std::swap(from, to);
    }
    if (from != items) std::memcpy(items, from, (size_t)n * sizeof(T));
}

// ---- how the cells of one field compare ------------------------------------------------------
// When every record holds the same kind of value in a field, that field's
// cells are compared by the one rule compare_values would pick for them.

// Number: integers and decimals mixed, compared as doubles (every integer!
// converts exactly, and two different integers lie far outside the tolerance).
enum class CellOrder : uint8_t { General, Integer, Decimal, Number, Text, Word };

CellOrder cell_order_of(uint8_t type) {
    switch (type) {
    case T_INTEGER: return CellOrder::Integer;
    case T_DECIMAL: case T_MONEY: return CellOrder::Decimal;
    case T_STRING: case T_ISSUE: case T_FILE: case T_EMAIL: case T_URL: case T_TAG: return CellOrder::Text;
    case T_SYMBOL: case T_WORD: case T_SET_WORD: case T_GET_WORD: case T_LIT_WORD: case T_REFINEMENT:
        return CellOrder::Word;
    default: return CellOrder::General;
    }
}

inline int compare_like_cells(CellOrder order, const Value* a, const Value* b, bool cs) {
    switch (order) {
    case CellOrder::Integer: return order_of(val_int(a), val_int(b));
    case CellOrder::Decimal: return compare_decimals(val_decimal(a), val_decimal(b));
    case CellOrder::Number: return compare_decimals(number_as_double(a), number_as_double(b));
    case CellOrder::Text: return compare_strings(a, b, cs);
    case CellOrder::Word: return compare_words(a, b, cs);
    default: return compare_values(a, b, cs);
    }
}

// Fields past this many are compared by compare_values.
constexpr uint32_t TYPED_FIELDS = 64;

// ---- the sort's state ---------------------------------------------------------------------------

enum class SortKind { Records, Elements, Spec, Function };

struct SortContext {
    Value series;               // read through its header while a script comparator runs
    const uint8_t* data;        // the first record, for the comparators that run no script
    uint32_t position;
    uint32_t length;            // units sorted
    uint32_t width;             // bytes per unit
    uint32_t size;              // units per record
    uint32_t offset;            // field offset inside a record (or an element block)
    bool reverse, case_sensitive, all, skip, string;
    SortKind kind;
    Value function;
    Value compare_spec;
    Series* record_a;
    Series* record_b;
    CellOrder field_orders[TYPED_FIELDS];
};

uint8_t* record_address(const SortContext& c, uint32_t record) {
    Series* s = val_series(&c.series);
    return ser_data(s) + (size_t)c.width * (c.position + (size_t)c.size * record);
}

inline const uint8_t* record_at(const SortContext& c, uint32_t record) {
    return c.data + (size_t)c.width * c.size * record;
}

inline const Value* cells_at(const SortContext& c, uint32_t record) {
    return reinterpret_cast<const Value*>(record_at(c, record));
}

inline CellOrder field_order(const SortContext& c, uint32_t field) {
    return field < TYPED_FIELDS ? c.field_orders[field] : CellOrder::General;
}

// The order of each field: typed where every record (or element block that
// reaches the field) holds one datatype there.
void find_field_orders(SortContext& c, uint32_t records) {
    constexpr uint8_t UNSEEN = 0, NUMBERS = 254, MIXED = 255;
    uint8_t types[TYPED_FIELDS];
    std::memset(types, UNSEEN, sizeof types);
    auto note = [&](uint32_t field, uint8_t type) {
        uint8_t& seen = types[field];
        if (seen == UNSEEN) seen = type;
        else if (seen != type)
            seen = (seen == NUMBERS || is_number_type(seen)) && is_number_type(type) ? NUMBERS : MIXED;
    };
    for (uint32_t r = 0; r < records; ++r) {
        const Value* cells = cells_at(c, r);
        uint32_t n = c.size;
        if (c.kind != SortKind::Records && !c.skip) {  // the units are element blocks
            n = val_length(cells);
            cells = block_cells_at(cells);
        }
        for (uint32_t f = 0; f < n && f < TYPED_FIELDS; ++f) note(f, val_type(cells + f));
    }
    for (uint32_t f = 0; f < TYPED_FIELDS; ++f)
        c.field_orders[f] = types[f] == NUMBERS ? CellOrder::Number
                          : types[f] == UNSEEN || types[f] == MIXED ? CellOrder::General : cell_order_of(types[f]);
}

// ---- comparators ---------------------------------------------------------------------------------

// Bytes at the field offset (to the end of the record with `all`), -1, 0 or 1.
int sort_compare_bytes(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    const uint8_t* pa = record_at(c, a);
    const uint8_t* pb = record_at(c, b);
    uint32_t last = all ? c.size : offset + 1;
    for (uint32_t o = offset; o < last; ++o) {
        uint8_t x = cs ? pa[o] : fold_byte(pa[o]);
        uint8_t y = cs ? pb[o] : fold_byte(pb[o]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int sort_compare_cells(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    const Value* pa = cells_at(c, a);
    const Value* pb = cells_at(c, b);
    uint32_t last = all ? c.size : offset + 1;
    for (uint32_t o = offset; o < last; ++o) {
        int r = compare_like_cells(field_order(c, o), pa + o, pb + o, cs);
        if (r) return r;
    }
    return 0;
}

// The units are blocks: their values from the offset; the shorter one first.
int sort_compare_elements(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    const Value* ea = cells_at(c, a);
    const Value* eb = cells_at(c, b);
    uint32_t la = val_length(ea), lb = val_length(eb);
    const Value* va = block_cells_at(ea);
    const Value* vb = block_cells_at(eb);
    for (uint32_t o = offset;; ++o) {
        bool a_out = o >= la, b_out = o >= lb;
        if (a_out || b_out) return a_out == b_out ? 0 : (a_out ? -1 : 1);
        int r = compare_like_cells(field_order(c, o), va + o, vb + o, cs);
        if (r || !all) return r;
    }
}

int compare_field(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset, bool all, bool cs) {
    if (!c.skip && c.kind != SortKind::Records) return sort_compare_elements(c, a, b, offset, all, cs);
    return c.string ? sort_compare_bytes(c, a, b, offset, all, cs) : sort_compare_cells(c, a, b, offset, all, cs);
}

// Both element blocks end at or before the offset: no later field can differ.
bool elements_exhausted(const SortContext& c, uint32_t a, uint32_t b, uint32_t offset) {
    return val_length(cells_at(c, a)) <= offset && val_length(cells_at(c, b)) <= offset;
}

uint32_t spec_word(const char* text) { return symbol_canon(intern_word(text)); }

// The compare spec: field numbers, `to` ranges and `all`, under the flags
// that `reverse`/`forward` and `case`/`no-case` set for the items after them.
int sort_compare_by_spec(const SortContext& c, uint32_t a, uint32_t b) {
    static const uint32_t w_reverse = spec_word("reverse"), w_forward = spec_word("forward"),
                          w_case = spec_word("case"), w_no_case = spec_word("no-case"), w_to = spec_word("to"),
                          w_all = spec_word("all");
    bool descending = false, cs = c.case_sensitive, range = false;
    uint64_t next_field = 1;  // the field after the previous item's last
    for (const Value* item = val_block_head(&c.compare_spec); !is_end(item); ++item) {
        uint64_t from, to;
        bool all = false;
        if (val_type(item) == T_INTEGER) {
            if (val_int(item) <= 0) raise_error_1(ERR_INVALID_ARG, item);
            to = (uint64_t)val_int(item);
            from = range ? next_field : to;
            range = false;
        } else if (is_any_word_type(val_type(item))) {
            uint32_t w = val_word_canon(item);
            if (w == w_reverse) descending = true;
            else if (w == w_forward) descending = false;
            else if (w == w_case) cs = true;
            else if (w == w_no_case) cs = false;
            else if (w == w_to) range = true;
            else if (w != w_all) raise_error_1(ERR_INVALID_ARG, item);
            if (w != w_all) continue;
            from = next_field;
            to = c.skip ? c.size : from;
            all = true;
        } else {
            raise_error_1(ERR_INVALID_ARG, item);
        }
        bool negate = descending != c.reverse;
        if (all) {
            if (!(c.skip && from > c.size)) {
                int r = compare_field(c, a, b, (uint32_t)(from - 1), true, cs);
                if (r) return negate ? -r : r;
            }
            next_field = UINT32_MAX;
            continue;
        }
        for (uint64_t f = from; f <= to; ++f) {
            if (c.skip ? f > c.size : elements_exhausted(c, a, b, (uint32_t)(f - 1))) break;
            int r = compare_field(c, a, b, (uint32_t)(f - 1), false, cs);
            if (r) return negate ? -r : r;
        }
        next_field = to + 1;
    }
    return 0;
}

void fill_record_block(const SortContext& c, Series* block, uint32_t record) {
    if (ser_capacity(block) < c.size + 1) {  // defensive: a comparator cannot shrink an allocation
        block->tail = 0;
        extend_series_capacity(block, c.size + 1);
    }
    const uint8_t* p = record_address(c, record);
    for (uint32_t i = 0; i < c.size; ++i) {
        Value* cell = ser_cell(block, i);
        if (c.string) set_char(cell, p[i]);
        else *cell = reinterpret_cast<const Value*>(p)[i];
    }
    block->tail = c.size;
    set_end(ser_tail_cell(block));
}

void load_first_unit(const SortContext& c, uint32_t record, Value* out) {
    const uint8_t* p = record_address(c, record);
    if (c.string) set_char(out, p[0]);
    else *out = *reinterpret_cast<const Value*>(p);
}

int sort_call_function(SortContext& c, uint32_t a, uint32_t b) {
    GcProtectScope scope;
    Value va, vb;
    if (c.all) {
        fill_record_block(c, c.record_a, a);
        fill_record_block(c, c.record_b, b);
        set_series_value(&va, T_BLOCK, c.record_a, 0);
        set_series_value(&vb, T_BLOCK, c.record_b, 0);
    } else {
        load_first_unit(c, a, &va);
        load_first_unit(c, b, &vb);
    }
    push_gc_protect(&va);
    push_gc_protect(&vb);
    Value result = *call_function_args(&c.function, 2, &va, &vb);
    // A comparator that cut the series short would leave records to read past its tail.
    if (val_series(&c.series)->tail < (uint64_t)c.position + c.length) raise_error_0(ERR_PAST_END);
    if (val_type(&result) == T_LOGIC) return val_logic(&result) ? -1 : 1;
    if (val_type(&result) == T_INTEGER) return val_int(&result) < 0 ? -1 : (val_int(&result) > 0 ? 1 : 0);
    raise_error_1(ERR_INVALID_ARG, &result);
}

int compare_sort_records(SortContext& c, uint32_t a, uint32_t b) {
    poll_interrupt_in_native();
    int r;
    switch (c.kind) {
    case SortKind::Spec: return sort_compare_by_spec(c, a, b);  // its items carry their own direction
    case SortKind::Function: r = sort_call_function(c, a, b); break;
    default: r = compare_field(c, a, b, c.offset, c.all, c.case_sensitive); break;
    }
    return c.reverse ? -r : r;
}

// ---- one field of like-typed values: sorted as keys ---------------------------------------------
// The key of each record is read once into a compact array, so the merge
// sort moves and compares small keys instead of reaching into the records.

struct IntegerKey { int32_t key; uint32_t record; };
struct DecimalKey { double key; uint32_t record; };
// `prefix`: the first 8 bytes (folded unless /case) big-endian, zeros past the
// end. Two different prefixes order as the texts do; equal ones need the texts.
struct TextKey { uint64_t prefix; const uint8_t* bytes; uint32_t length; uint32_t record; };
struct WordKey { const Value* cell; uint32_t record; };
struct ByteKey { uint8_t key; uint32_t record; };

// The cell compared for a record: its field, or its element block's value at the offset.
const Value* key_cell(const SortContext& c, uint32_t record) {
    const Value* cells = cells_at(c, record);
    if (c.kind == SortKind::Elements) return block_cells_at(cells) + c.offset;
    return cells + c.offset;
}

// `before(a, b)`: key a sorts strictly before key b (without /reverse).
template <class Key, class Load, class Before>
void sort_by_keys(SortContext& c, uint32_t* order, uint32_t records, Load load, Before before) {
    GcProtectScope scope;
    // Bytes (width 1): the collector walks a protected series by its width, and
    // only strings and blocks have one it knows.
    Series* space = make_series((uint64_t)records * 2 * sizeof(Key), 1, false);
    protect_series(space);
    c.data = record_address(c, 0);  // making the space may have run the collector
    Key* keys = reinterpret_cast<Key*>(ser_data(space));
    for (uint32_t r = 0; r < records; ++r) {
        keys[r] = load(r);
        keys[r].record = r;
    }
    if (c.reverse) merge_sort(keys, keys + records, records, [&](const Key& a, const Key& b) { return before(b, a); });
    else merge_sort(keys, keys + records, records, before);
    for (uint32_t i = 0; i < records; ++i) order[i] = keys[i].record;
    free_series(space);
}

// Sorts by keys when only one field is compared and it holds one datatype
// with an order of its own; answers false when the general comparison is needed.
bool sort_single_field(SortContext& c, uint32_t* order, uint32_t records) {
    bool single = c.kind == SortKind::Elements ? !c.all
                : c.kind == SortKind::Records && (!c.all || c.offset + 1 == c.size);
    if (!single) return false;
    bool cs = c.case_sensitive;
    if (c.string) {
        sort_by_keys<ByteKey>(c, order, records,
            [&](uint32_t r) { uint8_t b = record_at(c, r)[c.offset]; return ByteKey{cs ? b : fold_byte(b), 0}; },
            [](const ByteKey& a, const ByteKey& b) { return a.key < b.key; });
        return true;
    }
    switch (field_order(c, c.offset)) {
    case CellOrder::Integer:
        sort_by_keys<IntegerKey>(c, order, records,
            [&](uint32_t r) { return IntegerKey{val_int(key_cell(c, r)), 0}; },
            [](const IntegerKey& a, const IntegerKey& b) { return a.key < b.key; });
        return true;
    case CellOrder::Decimal:
        sort_by_keys<DecimalKey>(c, order, records,
            [&](uint32_t r) { return DecimalKey{val_decimal(key_cell(c, r)), 0}; },
            [](const DecimalKey& a, const DecimalKey& b) { return compare_decimals(a.key, b.key) < 0; });
        return true;
    case CellOrder::Number:
        sort_by_keys<DecimalKey>(c, order, records,
            [&](uint32_t r) { return DecimalKey{number_as_double(key_cell(c, r)), 0}; },
            [](const DecimalKey& a, const DecimalKey& b) { return compare_decimals(a.key, b.key) < 0; });
        return true;
    case CellOrder::Text:
        sort_by_keys<TextKey>(c, order, records,
            [&](uint32_t r) {
                const Value* cell = key_cell(c, r);
                uint32_t n = val_length(cell);
                const uint8_t* bytes = n ? val_bytes_at(cell) : nullptr;
                uint64_t prefix = 0;
                for (uint32_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < n ? (cs ? bytes[i] : fold_byte(bytes[i])) : 0);
                return TextKey{prefix, bytes, n, 0};
            },
            [cs](const TextKey& a, const TextKey& b) {
                if (a.prefix != b.prefix) return a.prefix < b.prefix;
                return compare_text(a.bytes, a.length, b.bytes, b.length, cs) < 0;
            });
        return true;
    case CellOrder::Word:
        sort_by_keys<WordKey>(c, order, records,
            [&](uint32_t r) { return WordKey{key_cell(c, r), 0}; },
            [cs](const WordKey& a, const WordKey& b) { return compare_words(a.cell, b.cell, cs) < 0; });
        return true;
    default: return false;
    }
}

// Puts the records in their sorted order: gathered into `copy` (whose loads
// do not wait on each other, unlike a walk along the permutation's cycles),
// then copied back over the sorted part.
template <size_t FixedBytes>
void gather_records(uint8_t* base, const uint32_t* order, uint32_t records, size_t variable_bytes, uint8_t* copy) {
    const size_t bytes = FixedBytes ? FixedBytes : variable_bytes;
    for (uint32_t i = 0; i < records; ++i) std::memcpy(copy + bytes * i, base + bytes * order[i], bytes);
    std::memcpy(base, copy, bytes * records);
}

// Every element in the sorted range must be a block! (for the element and spec comparators).
void check_element_blocks(const SortContext& c, const Value* comparator, bool check_offset) {
    if (c.string) raise_error_1(ERR_INVALID_ARG, comparator);
    const Value* cells = reinterpret_cast<const Value*>(record_address(c, 0));
    for (uint32_t i = 0; i < c.length; ++i) {
        if (val_type(cells + i) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, cells + i);
        if (check_offset && val_length(cells + i) <= c.offset) raise_error_0(ERR_PAST_END);
    }
}

}  // namespace

void sort_series(Value* args, const Value* series, uint32_t position, uint32_t length) {
    SortContext c{};
    c.series = *series;
    c.position = position;
    c.length = length;
    c.string = is_string_type(val_type(series));
    c.width = c.string ? 1 : 16;
    c.case_sensitive = refinement_given(args + sort_args::case_);
    c.skip = refinement_given(args + sort_args::skip);
    bool compare = refinement_given(args + sort_args::compare);
    c.all = refinement_given(args + sort_args::all);
    c.reverse = refinement_given(args + sort_args::reverse);
    c.size = 1;
    if (c.skip) {
        const Value* size = args + sort_args::size;
        if (val_type(size) != T_INTEGER || val_int(size) < 1 || length % (uint32_t)val_int(size) != 0)
            raise_error_1(ERR_INVALID_ARG, size);
        c.size = (uint32_t)val_int(size);
    }
    uint32_t records = length / c.size;
    c.kind = SortKind::Records;
    c.offset = 0;

    const Value* comparator = args + sort_args::comparator;
    if (!compare) {
        if (!c.skip) c.all = false;
    } else if (val_type(comparator) == T_FUNCTION) {
        if (count_function_args(comparator) != 2) raise_error_1(ERR_INVALID_ARG, comparator);
        if (!c.skip) c.all = false;
        c.kind = SortKind::Function;
        c.function = *comparator;
    } else if (val_type(comparator) == T_INTEGER) {
        if (val_int(comparator) < 1) raise_error_1(ERR_INVALID_ARG, comparator);
        c.offset = (uint32_t)val_int(comparator) - 1;
        if (c.skip) {
            if (c.offset >= c.size) raise_error_1(ERR_INVALID_ARG, comparator);
        } else {
            c.kind = SortKind::Elements;
            check_element_blocks(c, comparator, true);
        }
    } else if (val_type(comparator) == T_BLOCK) {
        c.kind = SortKind::Spec;
        c.compare_spec = *comparator;
        c.all = false;
        if (c.skip) {
            for (const Value* item = val_block_head(comparator); !is_end(item); ++item)
                if (val_type(item) == T_INTEGER && val_int(item) > 0 && (uint32_t)val_int(item) > c.size)
                    raise_error_0(ERR_PAST_END);
        } else {
            check_element_blocks(c, comparator, false);
        }
    } else {
        raise_error_1(ERR_INVALID_ARG, comparator);
    }

    GcProtectScope scope;
    // The order (record numbers by sorted place) and the merge sort's scratch.
    size_t record_bytes = (size_t)c.width * c.size;
    Series* index = make_series((uint64_t)records * 2, 4, false);
    protect_series(index);
    if (c.kind == SortKind::Function && c.all) {
        c.record_a = make_block(nullptr, c.size);
        protect_series(c.record_a);
        c.record_b = make_block(nullptr, c.size);
        protect_series(c.record_b);
    }
    uint32_t* order = reinterpret_cast<uint32_t*>(ser_data(index));
    uint32_t* scratch = order + records;
    if (c.kind == SortKind::Function) {
        for (uint32_t i = 0; i < records; ++i) order[i] = i;
        merge_sort(order, scratch, records, [&](uint32_t a, uint32_t b) { return compare_sort_records(c, a, b) < 0; });
    } else {
        c.data = record_address(c, 0);
        if (!c.string) find_field_orders(c, records);
        if (!sort_single_field(c, order, records)) {
            for (uint32_t i = 0; i < records; ++i) order[i] = i;
            merge_sort(order, scratch, records,
                       [&](uint32_t a, uint32_t b) { return compare_sort_records(c, a, b) < 0; });
        }
    }

    // From here on nothing calls out and the records move.
    Series* copy = make_series((uint64_t)records * record_bytes, 1, false);
    uint8_t* base = record_address(c, 0);
    if (record_bytes == 16) gather_records<16>(base, order, records, 0, ser_data(copy));
    else if (record_bytes == 1) gather_records<1>(base, order, records, 0, ser_data(copy));
    else gather_records<0>(base, order, records, record_bytes, ser_data(copy));
    free_series(copy);
    free_series(index);
}
