// The action handler of the string types (one byte per unit) and the block
// types (one cell per unit); hash! and the port buffers reach it through their
// own handlers. Every action reads the series afresh from its header, works
// from the position clipped to the tail, and answers argument 1 moved, a
// shared result cell, or a cell inside the block itself (pick, path).
// find/select/insert/change are find.cpp; order and searches compare.cpp, sort sort.cpp.
#include "core/compare.h"
#include "core/error.h"
#include "core/find.h"
#include "core/hash.h"
#include "core/mold.h"
#include "core/natives.h"
#include "core/random.h"
#include "core/scan.h"
#include "core/symbols.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// A series can be shortened through one value while another still holds an index past the new
// tail; clear_series does just that. Clipping turns such an index into the tail, so index 5 with
// tail 3 reads as 3 and tail - pos cannot wrap below zero.
uint32_t clipped_position(const Value* v) {
    uint32_t t = val_tail(v);
    return val_index(v) < t ? val_index(v) : t;
}

bool is_string_series(const Value* v) { return is_string_type(val_type(v)); }

// The unit an index names: n > 0 counts from the position, n < 0 back before it.
int64_t indexed_unit(uint32_t position, int64_t n) { return n > 0 ? position + n - 1 : position + n; }

// Takes a signed 64-bit position so that a step back before the head, or far past the tail, is
// still seen as such before it is narrowed: -2 becomes 0, and 9 with tail 4 becomes 4.
uint32_t clamp_position(int64_t p, uint32_t tail) { return p < 0 ? 0 : (p > tail ? tail : (uint32_t)p); }

// Answers its argument so that a fresh allocation can be protected in the expression that makes
// it. The protection belongs to a GcProtectScope that must already be open; join_path_parts opens
// none and relies on the one in make_or_convert.
Series* protected_series(Series* s) {
    protect_series(s);
    return s;
}

Value refinement_word(const char* name) {
    Value w;
    init_word_cell(&w, intern_word(name), T_REFINEMENT);
    return w;
}

// A unit as pick answers it: the cell itself, a byte of a binary! as an
// integer!, a byte of another string type as a char!.
Value* answer_unit(Value* series, uint32_t p) {
    // No bounds check here: pick_series, ordinal and random_series each make sure that p is below
    // the tail. For a block type the answer points into the series itself, so a write through it
    // changes the block, while byte answers are overwritten by the next use of the shared result
    // cell.
    Series* s = val_series(series);
    if (!is_string_series(series)) return ser_cell(s, p);
    uint8_t byte = ser_bytes(s)[p];
    if (val_type(series) == T_BINARY) {
        set_integer(INT_RESULT, byte);
        return INT_RESULT;
    }
    set_char(CHAR_RESULT, byte);
    return CHAR_RESULT;
}

// Replaces the unit at p (within the tail) as poke does; answers the data.
Value* store_unit(Value* series, uint32_t p, Value* data) {
    Series* s = val_series(series);
    if (is_string_series(series)) {
        // Only a char! is stored in a string type, and that includes binary!, although answer_unit
        // reads a binary! byte back as an integer!. The character is cut to its low eight bits.
        if (val_type(data) != T_CHAR) raise_error_1(ERR_INVALID_ARG, data);
        ser_bytes(s)[p] = (uint8_t)val_char(data);
        return data;
    }
    Value* cell = ser_cell(s, p);
    if (val_type(series) == T_HASH) {
        // The bucket depends on the value being replaced, so it has to be worked out before the
        // cell is overwritten. The new value is then entered in the index, and when add_hash_entry
        // answers true the whole index is rebuilt.
        uint32_t old_bucket = hash_value_bucket(cell, hash_bucket_count(series));
        *cell = *data;
        if (add_hash_entry(series, p, old_bucket)) rebuild_hash_index(series, 0);
    } else {
        *cell = *data;
    }
    return data;
}

Value* pick_series(Value* series, const Value* index) {
    int64_t n = index_argument(index);
    int64_t p = indexed_unit(clipped_position(series), n);
    // Zero needs its own test, because indexed_unit would turn it into the position itself, a
    // valid unit. With position 2 and tail 5, index 1 reads unit 2, -1 reads unit 1, 4 gives unit
    // 5 and so none.
    if (n == 0 || p < 0 || p >= val_tail(series)) return NONE_VALUE;
    return answer_unit(series, (uint32_t)p);
}

Value* poke_series(Value* series, Value* index, Value* data) {
    int64_t n = index_argument(index);
    int64_t p = indexed_unit(clipped_position(series), n);
    // The same range as in pick_series, but a miss raises an error, since there is no cell to
    // write to.
    if (n == 0 || p < 0 || p >= val_tail(series)) raise_error_1(ERR_OUT_OF_RANGE, index);
    return store_unit(series, (uint32_t)p, data);
}

// ---- comparison and bitwise operations ------------------------------------------------------

Value* compare_series(Value* args, int action) {
    Value* a = args;
    Value* b = args + equalq_args::value2;
    // Values of different types are never equal, so the equality actions get their answer without
    // looking at the contents, and ordering, minimum and maximum raise. The two tests depend on
    // the numeric order of the action codes: same and the equal forms first, then the not-equal
    // forms, then the rest.
    if (val_type(a) != val_type(b)) {
        if (action <= A_STRICT_EQUALQ) return FALSE_VALUE;
        if (action <= A_STRICT_NOT_EQUALQ) return TRUE_VALUE;
        raise_type_error(ERR_EXPECT_SET, val_type(a), val_type(b));
    }
    // Identity is the same series at the same index. Two separate series with equal text are not
    // the same, nor are two positions in one series.
    if (action == A_SAMEQ)
        return logic_value(val_series_handle(a) == val_series_handle(b) && val_index(a) == val_index(b));
    if (val_index(b) > val_tail(b)) raise_error_0(ERR_PAST_END);
    int c = compare_values(a, b, action == A_STRICT_EQUALQ || action == A_STRICT_NOT_EQUALQ);
    return comparison_answer(c, action, a, b);
}

Value* combine_series_bits(Value* args, int action) {
    Value* a = args;
    Value* b = args + and_args::value2;
    if (!is_string_type(val_type(a)) || !is_string_type(val_type(b))) raise_action_not_supported(val_type(b), action);
    // The clipped index is written back into the argument cells because val_length and
    // val_bytes_at below work from the index stored there.
    set_val_index(a, clipped_position(a));
    set_val_index(b, clipped_position(b));
    uint32_t la = val_length(a), lb = val_length(b);
    const Value* longer = la >= lb ? a : b;
    // The result starts as a copy of the longer operand, so the loop has to combine only the bytes
    // both have and the rest stays as it was. With lengths 3 and 1, byte 0 is combined and bytes 1
    // and 2 come from the longer one. The result takes the type of the first operand.
    Series* out = make_string(val_bytes_at(longer), la >= lb ? la : lb);
    uint8_t* o = ser_bytes(out);
    const uint8_t* x = val_bytes_at(a);
    const uint8_t* y = val_bytes_at(b);
    for (uint32_t i = 0, n = la < lb ? la : lb; i < n; ++i)
        o[i] = action == A_AND ? x[i] & y[i] : action == A_OR ? x[i] | y[i] : x[i] ^ y[i];
    set_series_value(RESULT_VALUE, val_type(a), out, 0);
    return RESULT_VALUE;
}

Value* complement_series(Value* series) {
    uint32_t pos = clipped_position(series);
    Series* s = val_series(series);
    // The bits are flipped in a copy that starts at the position, so the argument's series is
    // unchanged and units before the position are not in the result.
    Series* out = make_string(ser_bytes(s) + pos, s->tail - pos);
    for (uint32_t i = 0; i < out->tail; ++i) ser_bytes(out)[i] = (uint8_t)~ser_bytes(out)[i];
    set_series_value(RESULT_VALUE, val_type(series), out, 0);
    return RESULT_VALUE;
}

// ---- random -------------------------------------------------------------------------------

Value* random_series(Value* args) {
    Value* series = args;
    bool secure = ref(args, random_args::secure);
    uint32_t pos = clipped_position(series);
    Series* s = val_series(series);
    uint32_t n = s->tail - pos;
    if (ref(args, random_args::only)) {
        // Tested before the modulo below, which would otherwise divide by zero.
        if (n == 0) return NONE_VALUE;
        return answer_unit(series, pos + next_random(secure) % n);
    }
    if (n == 0) return series;
    bool string = is_string_series(series);
    // The shuffle works on a copy of the units from the position on, so the source series keeps
    // its order.
    Series* copy = string ? make_string(ser_bytes(s) + pos, n) : make_block(ser_cell(s, pos), n);
    uint32_t width = ser_width(copy);
    for (uint32_t i = 0; i < n; ++i) {
        // Each place i is swapped with one of the places from i to the end, itself included. For n
        // = 3 the offset j is drawn from 0 to 2, then from 0 to 1, and the last draw is always 0.
        // Drawing from all n each time would make some orders likelier than others.
        uint32_t j = next_random(secure) % (n - i);
        if (j == 0) continue;
        // Large enough for either unit width, one byte for strings or a 16-byte cell for blocks.
        uint8_t unit[16];
        std::memcpy(unit, ser_unit(copy, i), width);
        std::memcpy(ser_unit(copy, i), ser_unit(copy, i + j), width);
        std::memcpy(ser_unit(copy, i + j), unit, width);
    }
    // Every block type comes back as block!, so a shuffled path! or paren! loses its type. A hash!
    // is also set up as a block! first, and the index is then built over the shuffled cells, whose
    // positions no longer match the source's index.
    set_series_value(RESULT_VALUE, string ? val_type(series) : (uint8_t)T_BLOCK, copy, 0);
    if (val_type(series) == T_HASH) make_hash_index(RESULT_VALUE);
    return RESULT_VALUE;
}

// ---- navigation ----------------------------------------------------------------------------------

Value* navigate(Value* args, int action) {
    Value* series = args;
    uint32_t tail = val_tail(series);
    uint32_t pos = clipped_position(series);
    switch (action) {
    case A_HEAD: set_val_index(series, 0); return series;
    case A_TAIL: set_val_index(series, tail); return series;
    case A_HEADQ: return logic_value(pos == 0);
    case A_TAILQ: return logic_value(pos == tail);
    case A_NEXT:
        // At the tail the series is answered as it is, so next does not raise an error or move
        // beyond the end.
        if (pos < tail) set_val_index(series, val_index(series) + 1);
        return series;
    case A_BACK:
        if (pos > 0) set_val_index(series, val_index(series) - 1);
        return series;
    case A_SKIP: {
        int64_t n = index_argument(args + skip_args::offset);
        // A logic! offset is used one lower than index_argument reads it, an adjustment that at
        // and pick do not make.
        if (val_type(args + skip_args::offset) == T_LOGIC) n -= 1;
        set_val_index(series, clamp_position((int64_t)pos + n, tail));
        return series;
    }
    case A_AT:
        // Unlike pick, at accepts 0 and out-of-range indexes: from position 2, both 1 and 0 stay
        // at 2, -1 goes to 1, and anything outside the series stops at the head or the tail.
        set_val_index(series, clamp_position(indexed_unit(pos, index_argument(args + at_args::index)), tail));
        return series;
    case A_INDEXQ:
        set_integer(INT_RESULT, (int32_t)pos + 1);
        return INT_RESULT;
    // series_actions sends only length? here besides the cases above. An index past the tail gives
    // 0 because pos was clipped.
    default:  // length?
        set_integer(INT_RESULT, (int32_t)(tail - pos));
        return INT_RESULT;
    }
}

Value* ordinal(Value* series, int action) {
    uint32_t pos = clipped_position(series);
    uint32_t tail = val_tail(series);
    if (action == A_LAST) {
        // The last unit is that of the whole series, yet a position at the tail is refused, since
        // nothing is left from there on.
        if (pos >= tail) raise_error_0(ERR_PAST_END);
        return answer_unit(series, tail - 1);
    }
    // The codes from A_FIRST on must stay consecutive, as the distance from A_FIRST is the offset:
    // third adds 2, so from position 4 it reads unit 6. The sum is taken in 64 bits so that it
    // cannot wrap below the tail. A miss raises an error, where pick would answer none.
    uint64_t p = (uint64_t)pos + (uint32_t)(action - A_FIRST);
    if (p >= tail) raise_error_0(ERR_PAST_END);
    return answer_unit(series, (uint32_t)p);
}

// ---- the path step ----------------------------------------------------------------------------------

uint32_t word_id(const char* text) { return symbol_canon(intern_word(text)); }

// email/user and email/host: the text before and after the "@".
Value* email_step(Value* series, const Value* selector, const Value* new_value, bool setting) {
    // Looked up once, on the first call. These are canonical ids, matched against the selector's
    // canonical id.
    static const uint32_t user = word_id("user"), host = word_id("host");
    uint32_t w = val_word_canon(selector);
    if (w != user && w != host) raise_error_1(ERR_INVALID_PATH, selector);
    Series* s = val_series(series);
    uint32_t pos = clipped_position(series);
    if (!setting && pos == s->tail) return series;
    Value from = *series;
    set_val_index(&from, pos);
    // Searches from the position only, so an "@" before it is ignored. A result at or beyond the
    // tail counts as not found.
    uint32_t at = find_substring(&from, s->tail - pos, reinterpret_cast<const uint8_t*>("@"), 1, false, false, 1);
    bool has_at = at < s->tail;
    if (!setting) {
        uint32_t begin = w == user ? pos : (has_at ? at + 1 : s->tail);
        uint32_t end = w == user ? (has_at ? at : s->tail) : s->tail;
        Series* part = make_string(ser_bytes(s) + begin, end - begin);
        set_series_value(RESULT_VALUE, T_EMAIL, part, 0);
        return RESULT_VALUE;
    }
    GcProtectScope scope;
    // The new text is formed before the email is cut, because the new value may be the very series
    // being changed. It must stay protected while the series is edited. None gives no text, which
    // leaves the chosen part empty.
    Series* text = is_none(new_value) ? nullptr : protected_series(form_value(new_value, nullptr));
    uint32_t insert_at;
    if (w == user) {
        // Stops short of the "@", which therefore still separates the new user from the host.
        remove_series_units(s, pos, (has_at ? at : s->tail) - pos);
        insert_at = pos;
    } else {
        if (!has_at) {
            at = s->tail;
            append_series_units(s, "@", 1);
        }
        remove_series_units(s, at + 1, s->tail - (at + 1));
        insert_at = at + 1;
    }
    if (text && text->tail) insert_series_units(s, insert_at, ser_bytes(text), text->tail);
    return const_cast<Value*>(new_value);
}

// file/x and url/x: a new copy of the whole text with "/" and the formed selector after it.
Value* file_step(Value* series, const Value* selector) {
    GcProtectScope scope;
    Series* formed = protected_series(form_value(selector, nullptr));
    Series* s = val_series(series);
    Series* out = protected_series(make_string(ser_bytes(s), s->tail));
    if (out->tail == 0 || ser_bytes(out)[out->tail - 1] != '/') append_series_units(out, "/", 1);
    // One leading slash of the selector is dropped, since the line above has already made sure
    // that the text ends in one: "a/" with "/b" gives "a/b", not "a//b".
    uint32_t skip = formed->tail && ser_bytes(formed)[0] == '/' ? 1 : 0;
    append_series_units(out, ser_bytes(formed) + skip, formed->tail - skip);
    // Only the argument cell is pointed at the new series; other values that refer to the old one
    // do not see the longer text.
    set_val_series_handle(series, ser_handle(out));
    return series;
}

Value* path_step(Value* args) {
    Value* series = args;
    Value* selector = args + path_args::selector;
    Value* new_value = args + path_args::new_value;  // the end cell of a 2-slot frame, or unset, for a plain path
    bool setting = !is_end(new_value) && !is_unset(new_value);
    uint8_t type = val_type(series);
    uint8_t st = val_type(selector);
    bool numeric = st == T_INTEGER || st == T_DECIMAL || st == T_LOGIC;
    // In a block, a selector that is not a number is searched for from the position on, and the
    // path step stands for the cell after the match: in [a 1 b 2], b leads to 2. A hash! does the
    // same search through its index.
    if (is_block_type(type) && !numeric) {
        uint32_t pos = clipped_position(series);
        uint32_t tail = val_tail(series);
        uint32_t found = type == T_HASH ? find_in_hash_index(series, pos, tail - pos, selector, 1, false, 1, 1)
                                        : find_in_block(series, pos, tail - pos, selector, 1, false, false, 1);
        // Covers both no match and a match in the last cell, which has no value after it: in [a 1
        // b], b is found at 2, and 3 is not below the tail 3. The 64-bit sum keeps a very large
        // "not found" result from wrapping to 0.
        if ((uint64_t)found + 1 >= tail) raise_error_1(ERR_INVALID_PATH, selector);
        if (setting) return store_unit(series, found + 1, new_value);
        return ser_cell(val_series(series), found + 1);
    }
    if (type == T_EMAIL && st == T_WORD) return email_step(series, selector, new_value, setting);
    // This comes before the numeric cases, so a number after a file! or url! is appended as text
    // instead of picking a character. An email! with a numeric selector does fall through to pick
    // or poke.
    if (type == T_FILE || type == T_URL) return file_step(series, selector);
    if (!numeric) raise_error_1(ERR_INVALID_PATH, selector);
    if (setting) return poke_series(series, selector, new_value);
    return pick_series(series, selector);
}

// ---- make and to --------------------------------------------------------------------------------------

// Joined with the separators of the target type: email a@b.c, url a://b/c, file a/b/c, issue abc.
Series* join_path_parts(const Value* block, uint8_t target) {
    struct Join { uint32_t fewest; const char* first; const char* later; };
    Join j = target == T_EMAIL ? Join{2, "@", "."}
           : target == T_URL   ? Join{2, "://", "/"}
           : target == T_FILE  ? Join{1, "/", "/"}
                               : Join{1, "", ""};
    Series* b = val_series(block);
    uint32_t first = val_index(block), count = val_length(block);
    if (count < j.fewest) raise_error_1(ERR_INVALID_ARG, count ? ser_cell(b, first) : block);
    Series* out = protected_series(make_string(nullptr, 0));
    for (uint32_t i = 0; i < count; ++i) {
        const Value* v = ser_cell(b, first + i);
        if (val_type(v) == T_WORD) {
            uint32_t sym = val_word_sym(v);
            append_series_units(out, symbol_text(sym), symbol_length(sym));
        } else if (is_string_type(val_type(v))) {
            append_series_units(out, val_bytes_at(v), val_length(v));
        } else {
            raise_error_1(ERR_INVALID_ARG, v);
        }
        if (i + 1 == count) break;
        const char* sep = i == 0 ? j.first : j.later;
        // A file part that already ends in a slash gets no second one, so "a/" and "b" join to
        // "a/b".
        if (target == T_FILE && out->tail && ser_bytes(out)[out->tail - 1] == '/') continue;
        append_c_string(out, sep);
    }
    return out;
}

Series* empty_series_with_room(const Value* spec, uint8_t target) {
    int64_t n;
    switch (val_type(spec)) {
    case T_INTEGER: n = val_int(spec); break;
    case T_DECIMAL: n = truncate_to_int64(val_decimal(spec)); break;
    case T_NONE: n = 1; break;
    default: raise_error_1(ERR_INVALID_ARG, spec);
    }
    // A negative size is not an error; it asks for room for one unit, as none does.
    if (n < 0) n = 1;
    bool string = is_string_type(target);
    // Added in 64 bits, so the largest integer! does not overflow before the limit is checked.
    uint64_t units = (uint64_t)n + 1;  // and the terminator
    if (units > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    Series* out = make_series(units, string ? 1 : 16, false);
    terminate_series(out);
    return out;
}

Series* copy_units(Series* s, uint32_t pos, uint32_t count) {
    if (ser_width(s) == 1) return make_string(ser_bytes(s) + pos, count);
    // An empty range is answered here, so copy_block_part is only called with at least one cell.
    // Its last argument asks for a deep copy, which this function does not make.
    if (count == 0) return make_block(nullptr, 0);
    return copy_block_part(s, pos, count, false);
}

Value* make_or_convert(Value* args, int action) {
    // The first argument is either a datatype! or a value whose own type is the target.
    uint8_t target = val_type(args) == T_DATATYPE ? val_datatype(args) : val_type(args);
    uint8_t as = target == T_LIST ? (uint8_t)T_BLOCK : target;  // the list handler links the block afterwards
    bool to_string = is_string_type(as), to_block = is_block_type(as);
    Value* spec = args + make_args::spec;
    uint8_t st = val_type(spec);
    // Clipped once in the cell, as the branches below take their ranges from val_index and
    // val_length directly.
    if (has_series(st) && st != T_LIST && val_index(spec) > val_tail(spec)) set_val_index(spec, val_tail(spec));
    bool from_block = is_block_type(st) && st != T_LIST;
    GcProtectScope scope;
    Series* out;
    // Any block type converts to any other by copying the cells from the position on; other types
    // are copied this way only when source and target match. The branches after this go from
    // specific to general, so a new conversion must stand before the A_MAKE test or make will not
    // reach it.
    if (from_block ? to_block : st == as) {
        Series* s = val_series(spec);
        if (as == T_PATH) {
            const Value* head = ser_cell(s, 0);
            if (!is_any_word_type(val_type(head))) raise_error_1(ERR_INVALID_ARG, s->tail ? head : spec);
        }
        out = copy_units(s, val_index(spec), val_length(spec));
    } else if (as == T_BINARY && st == T_BITSET) {
        out = make_string(val_bytes_at(spec), val_length(spec));
    } else if (as == T_BINARY && st == T_TUPLE) {
        out = make_string(val_tuple(spec), (uint32_t)val_tuple_len(spec));
    } else if (as == T_BINARY && st == T_IMAGE) {
        Series* s = val_series(spec);
        // An image's index and length count pixels of four bytes, so both are scaled: index 3
        // starts at byte 12.
        out = make_string(ser_data(s) + (size_t)val_index(spec) * 4, val_length(spec) * 4);
    } else if (to_string && st == T_WORD) {
        out = make_string(symbol_text(val_word_sym(spec)), symbol_length(val_word_sym(spec)));
    } else if (to_block && is_string_type(st)) {
        // The text is scanned as source, so the block holds the values it spells and not the
        // string itself.
        out = val_series(scan_source(val_bytes_at(spec), val_length(spec)));
    } else if (to_string && is_string_type(st)) {
        out = make_string(val_bytes_at(spec), val_length(spec));
    } else if (as == T_STRING && st == T_CHAR) {
        uint8_t c = (uint8_t)val_char(spec);
        out = make_string(&c, 1);
    } else if (as == T_STRING && from_block) {
        out = protected_series(make_string(nullptr, 0));
        Series* b = val_series(spec);
        // Each value is formed onto the end of the same string, and nothing is put between them
        // here.
        for (uint32_t i = val_index(spec); i < b->tail; ++i) form_value(ser_cell(b, i), out);
    } else if (as == T_BINARY && from_block) {
        Series* b = val_series(spec);
        out = make_string(nullptr, val_length(spec));
        for (uint32_t i = val_index(spec); i < b->tail; ++i) {
            const Value* v = ser_cell(b, i);
            if (val_type(v) != T_INTEGER) raise_error_1(ERR_INVALID_ARG, v);
            // Only the low eight bits are kept, so 321 is stored as 65. The tail is advanced by
            // hand, which is why the series has to be terminated after the loop.
            ser_bytes(out)[out->tail++] = (uint8_t)val_int(v);
        }
        terminate_series(out);
    } else if ((as == T_ISSUE || as == T_FILE || as == T_EMAIL || as == T_URL) && from_block) {
        out = join_path_parts(spec, as);
    } else if (as == T_TAG && from_block) {
        raise_error_1(ERR_INVALID_ARG, spec);
    } else if (to_block && st == T_LIST) {
        out = val_series(list_to_block(spec));
    } else if (action == A_MAKE) {
        out = empty_series_with_room(spec, as);
    } else if (to_string) {
        out = form_value(spec, nullptr);
    } else {
        out = make_block(spec, 1);
    }
    // The result replaces the first argument, positioned at its head. Block targets are set as
    // block! and then retyped, except hash! and list!, which leave here as plain blocks.
    set_series_value(args, to_string ? target : (uint8_t)T_BLOCK, out, 0);
    if (to_block && target != T_HASH && target != T_LIST) set_val_type(args, target);
    return args;
}

// ---- copy, remove, clear, sort ---------------------------------------------------------------------

Value* copy_series(Value* args) {
    Value* series = args;
    uint32_t count = ref(args, copy_args::part) ? get_part_length(series, args + copy_args::range) : val_length(series);
    uint32_t pos = clipped_position(series);
    uint8_t type = val_type(series);
    Series* s = val_series(series);
    Series* out;
    bool deep = ref(args, copy_args::deep);
    // Only block! and hash! are copied deep; for other types the refinement has no effect and
    // nested series stay shared. An empty range takes the plain path.
    if (count && deep && (type == T_BLOCK || type == T_HASH)) out = copy_block_part(s, pos, count, true);
    else out = copy_units(s, pos, count);
    // A copied hash! is set as a block!, because the new cells have no index yet.
    set_series_value(series, type == T_HASH ? (uint8_t)T_BLOCK : type, out, 0);
    return series;
}

Value* remove_units(Value* args) {
    Value* series = args;
    uint32_t count = ref(args, remove_args::part) ? get_part_length(series, args + remove_args::range) : 1;
    Series* s = val_series(series);
    uint32_t pos = val_index(series);
    // The raw index is enough here: if it lies at or past the tail, there is nothing to remove and
    // the series is answered unchanged.
    if (pos < s->tail && count) {
        // The index is adjusted while the cells are still in their old places. Removing 3 cells at
        // position 2 moves the entries for positions 5 and up down by 3.
        if (val_type(series) == T_HASH) shift_hash_positions(series, pos + count, -(int32_t)count);
        remove_series_units(s, pos, count);
    }
    return series;
}

Value* clear_series(Value* series) {
    Series* s = val_series(series);
    uint32_t pos = clipped_position(series);
    if (pos < s->tail) {
        // The series is cut in place, so every value that refers to it sees the shorter text or
        // block. For a hash! the index must then be rebuilt, or it would still lead to cells
        // beyond the tail.
        s->tail = pos;
        terminate_series(s);
        if (val_type(series) == T_HASH) rebuild_hash_index(series, 0);
    }
    return series;
}

Value* sort_action(Value* args) {
    Value* series = args;
    uint32_t pos = clipped_position(series);
    uint32_t tail = val_tail(series);
    uint32_t length = tail - pos;
    if (ref(args, sort_args::part)) {
        const Value* part = args + sort_args::length;
        int64_t n = val_type(part) == T_DECIMAL ? truncate_to_int64(val_decimal(part)) : index_argument(part);
        // A logic! or negative length is refused, not taken as a range before the position.
        if (val_type(part) == T_LOGIC || n < 0) raise_error_1(ERR_INVALID_ARG, part);
        // A length that runs past the tail is an error and is not shortened: with position 2 and
        // tail 5, 3 is accepted and 4 raises.
        if ((uint64_t)pos + (uint64_t)n > tail) raise_error_0(ERR_PAST_END);
        length = (uint32_t)n;
    }
    if (length > 1) {
        sort_series(args, series, pos, length);
        // Sorted in place: the index every reference to this hash shares is rebuilt.
        if (val_type(series) == T_HASH) rebuild_hash_index(series, 0);
    }
    return series;
}

// ---- trim ----------------------------------------------------------------------------------------------

bool is_trim_space(uint8_t c) { return c == '\n' || c == ' ' || c == '\r' || c == '\t'; }
// Leaves out the newline, so that loops which skip an indent stop at the end of the line.
bool is_blank(uint8_t c) { return c == ' ' || c == '\r' || c == '\t'; }
// Tab stops are four columns apart: a tab at column 1 leads to 4, one at column 4 leads to 8.
// Every byte other than a space counts as a tab here.
uint32_t next_column(uint32_t column, uint8_t c) { return c == ' ' ? column + 1 : (column / 4 + 1) * 4; }

// Leading white space, and each line's indent cut by the first line's.
std::string trim_auto_text(const uint8_t* t, uint32_t start, uint32_t end) {
    std::string out;
    uint32_t r = start;
    while (r < end && is_trim_space(t[r])) ++r;
    if (r == end) return out;
    // Goes back from the first visible character to the start of its line, though not before the
    // trimmed range, so that only this line's indent is measured and blank lines above it do not
    // count.
    uint32_t line = r;
    while (line > start && t[line - 1] != '\n') --line;
    uint32_t indent = 0;
    for (uint32_t i = line; i < r; ++i) indent = next_column(indent, t[i]);
    out.reserve(end - r);
    bool first = true;
    while (r < end) {
        if (!first) {
            uint32_t column = 0;
            while (r < end && column < indent && is_blank(t[r])) column = next_column(column, t[r++]);
            // A tab can jump past the indent; what it covered beyond that is given back as spaces.
            // With an indent of 2, a leading tab reaches column 4 and leaves two spaces.
            if (column > indent) out.append(column - indent, ' ');
        }
        first = false;
        while (r < end) {
            uint8_t c = t[r++];
            out.push_back((char)c);
            if (c == '\n') break;
        }
    }
    return out;
}

// Runs of control characters, spaces, 127 and 160 become one space; none at the ends.
uint32_t trim_lines(uint8_t* t, uint32_t start, uint32_t end) {
    uint32_t w = start;
    bool pending = false;
    for (uint32_t r = start; r < end; ++r) {
        uint8_t c = t[r];
        if (c <= 32 || c == 127 || c == 160) {
            // A run is only noted here, and its space is written when a visible character follows.
            // Before any output nothing is noted, and a run at the end is never written: "  a \t b
            // " becomes "a b". Writing never overtakes reading, because each space stands for at
            // least one skipped byte.
            pending = w > start;
            continue;
        }
        if (pending) t[w++] = ' ';
        pending = false;
        t[w++] = c;
    }
    return w;
}

uint32_t trim_ends(uint8_t* t, uint32_t start, uint32_t end, bool head, bool tail) {
    // With neither refinement both ends and every line are trimmed; with one or both, only the
    // named ends are, and the lines between stay as they are.
    bool clean_lines = !head && !tail;
    uint32_t r = start, w = start;
    if (head || !tail)
        while (r < end && is_trim_space(t[r])) ++r;
    if (clean_lines) {
        uint32_t line_keep = w;  // after the last non-blank character of the line being written
        bool at_line_start = true;
        while (r < end) {
            uint8_t c = t[r++];
            if (c == '\n') {
                // Drops back over the blanks written since the last visible character, which
                // removes trailing blanks. They could not be skipped when read, because blanks
                // between words must stay.
                w = line_keep;
                t[w++] = '\n';
                line_keep = w;
                at_line_start = true;
                continue;
            }
            if (at_line_start && is_blank(c)) continue;
            at_line_start = false;
            t[w++] = c;
            if (!is_blank(c)) line_keep = w;
        }
    } else {
        // The ranges can overlap, hence memmove.
        std::memmove(t + w, t + r, end - r);
        w += end - r;
    }
    if (tail || !head) {
        bool had_line_end = false;
        while (w > start && is_trim_space(t[w - 1])) had_line_end |= t[--w] == '\n';
        // Plain trim keeps a single newline when the trailing white space held one: "a \n\n" ends
        // up as "a\n". With the tail refinement none is kept.
        if (clean_lines && had_line_end) t[w++] = '\n';
    }
    return w;
}

Value* trim_series(Value* args) {
    Value* series = args;
    bool head = ref(args, trim_args::head), tail = ref(args, trim_args::tail);
    bool autoindent = ref(args, trim_args::auto_), lines = ref(args, trim_args::lines);
    bool all = ref(args, trim_args::all), with = ref(args, trim_args::with);
    Series* s = val_series(series);
    uint32_t start = clipped_position(series), end = s->tail;
    uint8_t* t = ser_bytes(s);
    uint32_t w;
    if (all || with) {
        if (head || tail || autoindent || lines) {
            // The error names the refinement that cannot be combined with the others. The all and
            // with refinements may be used together, and the characters given to with are then the
            // ones removed.
            Value r = refinement_word(all ? "all" : "with");
            raise_error_1(ERR_INVALID_PATH, &r);
        }
        bool remove[256] = {};
        const Value* str = args + trim_args::str;
        // A char! or string argument defines exactly which bytes go. Without with, or with an
        // argument of any other type, the four white space characters are used.
        if (with && val_type(str) == T_CHAR) {
            remove[(uint8_t)val_char(str)] = true;
        } else if (with && is_string_type(val_type(str))) {
            const uint8_t* b = val_bytes_at(str);
            for (uint32_t i = 0, n = val_length(str); i < n; ++i) remove[b[i]] = true;
        } else {
            remove[(uint8_t)'\n'] = remove[(uint8_t)' '] = remove[(uint8_t)'\r'] = remove[(uint8_t)'\t'] = true;
        }
        w = start;
        for (uint32_t r = start; r < end; ++r)
            if (!remove[t[r]]) t[w++] = t[r];
    } else if (autoindent) {
        if (head || tail || lines) {
            Value r = refinement_word("auto");
            raise_error_1(ERR_INVALID_PATH, &r);
        }
        // The result can be longer than the text: a tab past the indent becomes spaces.
        std::string out = trim_auto_text(t, start, end);
        uint64_t n = out.size();
        if ((uint64_t)start + n + 1 > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
        // Makes room before copying when the new text is longer. The bytes are then fetched from
        // the series again and not through t, which was read before the growth.
        if (n > end - start) expand_series(s, end, n - (end - start));
        std::memcpy(ser_bytes(s) + start, out.data(), n);
        w = start + (uint32_t)n;
    } else if (lines) {
        w = trim_lines(t, start, end);
    } else {
        w = trim_ends(t, start, end, head, tail);
    }
    // Each branch leaves the kept text between start and w; setting the tail there drops the
    // leftovers, and text before the position is untouched.
    s->tail = w;
    terminate_series(s);
    return series;
}

}  // namespace

// ---- the handler --------------------------------------------------------------------------------------

Value* series_actions(Value* args, int action) {
    uint8_t type = val_type(args);
    bool string = is_string_type(type);
    switch (action) {
    case A_AND: case A_OR: case A_XOR:
        return combine_series_bits(args, action);
    case A_SAMEQ: case A_EQUALQ: case A_STRICT_EQUALQ: case A_NOT_EQUALQ: case A_STRICT_NOT_EQUALQ:
    case A_GREATERQ: case A_LESSERQ: case A_GREATER_OR_EQUALQ: case A_LESSER_OR_EQUALQ:
    case A_MINIMUM: case A_MAXIMUM:
        return compare_series(args, action);
    case A_COMPLEMENT:
        // Leaves the switch for the error at the end, so block types get the same answer as for an
        // unknown action; trim does likewise.
        if (!string) break;
        return complement_series(args);
    case A_RANDOM:
        return random_series(args);
    case A_HEAD: case A_TAIL: case A_HEADQ: case A_TAILQ: case A_NEXT: case A_BACK:
    case A_SKIP: case A_AT: case A_INDEXQ: case A_LENGTHQ:
        return navigate(args, action);
    case A_PICK:
        return pick_series(args, args + pick_args::index);
    case A_FIRST: case A_SECOND: case A_THIRD: case A_FOURTH: case A_FIFTH: case A_SIXTH:
    case A_SEVENTH: case A_EIGHTH: case A_NINTH: case A_TENTH: case A_LAST:
        return ordinal(args, action);
    case A_PATH:
        return path_step(args);
    case A_FIND: case A_SELECT: case A_INSERT: case A_CHANGE:
        return find_or_modify_series(args, action);
    case A_MAKE: case A_TO:
        return make_or_convert(args, action);
    case A_COPY:
        return copy_series(args);
    case A_REMOVE:
        return remove_units(args);
    case A_POKE:
        return poke_series(args, args + poke_args::index, args + poke_args::data);
    case A_CLEAR:
        return clear_series(args);
    case A_TRIM:
        if (!string) break;
        return trim_series(args);
    case A_SORT:
        return sort_action(args);
    default:
        break;
    }
    raise_action_not_supported(type, action);
}

// ---- the slot row ------------------------------------------------------------------

static int compare_binary_values(const Value* a, const Value* b, bool) { return compare_binaries(a, b, false); }

// string!, issue!, file!, email!, url! and tag!
extern constinit const TypeSlots string_slots = {
    .actions = series_actions,
    .mold = mold_any_string,
    .form = form_any_string,
    .compare = compare_strings,
    .hash = hash_string,
    .mark = MarkLayout::bytes,
};

// Form and mold are the same function here, so a binary! always appears in its source notation.
// Its comparison adapter ignores the strict flag, which makes strict and plain equality agree.
extern constinit const TypeSlots binary_slots = {
    .actions = series_actions,
    .mold = mold_binary,
    .form = mold_binary,
    .compare = compare_binary_values,
    .hash = hash_binary,
    .mark = MarkLayout::bytes,
};

// block! and paren!
extern constinit const TypeSlots block_slots = {
    .actions = series_actions,
    .mold = mold_block,
    .form = form_block,
    .compare = compare_blocks,
    .hash = hash_block,
    .mark = MarkLayout::cells,
};

// path!, set-path! and lit-path!
extern constinit const TypeSlots path_slots = {
    .actions = series_actions,
    .mold = mold_path,
    .form = mold_path,
    .compare = compare_blocks,
    .hash = hash_block,
    .mark = MarkLayout::cells,
};
