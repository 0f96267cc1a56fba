// Mold and form engine: dispatch through the slot rows, the recursion stack, blocks,
// paths, hashes, lists, words, objects, functions and structs, the entry
// points and console printing. Nothing here evaluates; the only allocation
// is the output string, so each entry point keeps the molded value and its
// output on the GC-protect stack while it writes.
#include "mold_internal.h"
#include "diag.h"
#include "error.h"
#include "eval.h"
#include "symbols.h"
#include "types/slots.h"

#include <cstring>
#include <unordered_set>

int mold_indent_depth = 0;

// Location number reported with a corrupt datatype found while molding.
static constexpr int MOLD_BAD_VALUE_LOCATION = 102;

// ---- output ---------------------------------------------------------------------------

char* mold_reserve(Series* out, uint64_t room) {
    if ((uint64_t)out->tail + room + 1 > ser_capacity(out)) {
        if (room >= 0x20000000ull) raise_error_0(ERR_NO_MEMORY);
        extend_series_capacity(out, room);
    }
    return ser_chars(out) + out->tail;
}

void mold_commit(Series* out, char* end) {
    out->tail = (uint32_t)(end - ser_chars(out));
    *end = 0;
}

void mold_append(MoldOptions* o, const char* text, size_t length) {
    char* p = mold_reserve(o->out, length);
    std::memcpy(p, text, length);
    mold_commit(o->out, p + length);
}

void mold_append_text(MoldOptions* o, const char* text) { mold_append(o, text, std::strlen(text)); }

void mold_append_char(MoldOptions* o, char c) {
    char* p = mold_reserve(o->out, 1);
    *p++ = c;
    mold_commit(o->out, p);
}

void mold_write_type_name(MoldOptions* o, uint8_t type) { mold_append_text(o, type_names[type]); }

void mold_newline_indent(MoldOptions* o) {
    uint32_t spaces = o->flat || mold_indent_depth <= 0 ? 0 : 4u * (uint32_t)mold_indent_depth;
    char* p = mold_reserve(o->out, 1 + (uint64_t)spaces);
    *p++ = '\n';
    std::memset(p, ' ', spaces);
    mold_commit(o->out, p + spaces);
}

bool mold_limit_reached(const MoldOptions* o) {
    return o->limit && o->out->tail - o->start >= o->limit;
}

static void mold_append_integer(MoldOptions* o, int64_t n) {
    char buffer[24];
    char* p = buffer + sizeof buffer;
    uint64_t magnitude = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    do { *--p = (char)('0' + magnitude % 10); magnitude /= 10; } while (magnitude);
    if (n < 0) *--p = '-';
    mold_append(o, p, (size_t)(buffer + sizeof buffer - p));
}

// ---- the recursion stack ------------------------------------------------------------------

// The stack is a block in a root cell (so the collector keeps what is being
// molded). The first entries are searched directly; deeper ones are also kept
// in a set, so that deeply nested input does not make molding quadratic.
static constexpr uint32_t DIRECT_SEARCH_DEPTH = 32;
static std::unordered_set<uint64_t> deep_entries;

static Series* mold_stack() { return val_series(root_cell(ROOT_MOLD_STACK)); }
static bool is_frame_type(uint8_t t) { return t == T_OBJECT || t == T_PORT; }

// Blocks count as the same when they share their series, objects and ports
// when they share their frame.
static uint64_t stack_key(const Value* v) {
    bool frame = is_frame_type(val_type(v));
    return (uint64_t)frame << 32 | (frame ? val_object_frame(v) : val_series_handle(v));
}

static bool on_mold_stack(const Value* v) {
    Series* s = mold_stack();
    uint64_t key = stack_key(v);
    uint32_t direct = s->tail < DIRECT_SEARCH_DEPTH ? s->tail : DIRECT_SEARCH_DEPTH;
    for (uint32_t i = 0; i < direct; ++i)
        if (stack_key(ser_cell(s, i)) == key) return true;
    return s->tail > DIRECT_SEARCH_DEPTH && deep_entries.count(key);
}

static void push_mold_stack(const Value* v) {
    Series* s = mold_stack();
    Value copy = *v;
    if (s->size < 16u * (s->tail + 2)) {
        GcDisableScope nogc;
        extend_series_capacity(s, s->tail + 8);
    }
    if (s->tail >= DIRECT_SEARCH_DEPTH) deep_entries.insert(stack_key(&copy));
    *ser_tail_cell(s) = copy;
    s->tail++;
    set_end(ser_tail_cell(s));
}

static void truncate_mold_stack(uint32_t tail) {
    Series* s = mold_stack();
    while (s->tail > tail) {
        s->tail--;
        if (s->tail >= DIRECT_SEARCH_DEPTH) deep_entries.erase(stack_key(ser_cell(s, s->tail)));
    }
    set_end(ser_tail_cell(s));
}

static void pop_mold_stack() {
    Series* s = mold_stack();
    if (s->tail) truncate_mold_stack(s->tail - 1);
}

void reset_mold_stack() {
    if (!root_block) return;
    truncate_mold_stack(0);
    deep_entries.clear();
    mold_indent_depth = 0;
}

// Every entry point: the value and its output stay reachable while the output
// grows, and the recursion stack and depth are put back however it ends.
namespace {
struct MoldEntry {
    GcProtectScope protect;
    uint32_t stack_tail;
    int depth;
    explicit MoldEntry(const Value* v) : stack_tail(mold_stack()->tail), depth(mold_indent_depth) {
        push_gc_protect(v);
    }
    Series* output(Series* out) {
        if (!out) out = make_string(nullptr, 64);
        protect_series(out);
        return out;
    }
    ~MoldEntry() {
        truncate_mold_stack(stack_tail);
        mold_indent_depth = depth;
    }
};
}  // namespace

void init_mold_options(MoldOptions* o, Series* out) {
    o->out = out ? out : make_string(nullptr, 64);
    o->all = false;
    o->flat = false;
    o->limit = 0;
    o->start = o->out->tail;
}

// ---- dispatch -----------------------------------------------------------------------------

void mold_value(MoldOptions* o, const Value* v, bool molded) {
    check_stack_depth();
    uint8_t t = val_type(v);
    if (t >= T_TYPE_COUNT) fatal_bad_value(v, MOLD_BAD_VALUE_LOCATION);
    (molded ? type_slots[t].mold : type_slots[t].form)(v, o);
}

void mold_type_name(const Value* v, MoldOptions* o) { mold_write_type_name(o, val_type(v)); }

void form_type_name(const Value* v, MoldOptions* o) {
    mold_append_char(o, '?');
    mold_write_type_name(o, val_type(v));
    mold_append_char(o, '?');
}

// ---- lists: values along the links ---------------------------------------------------------

// Link entries are pairs of 32-bit words: entry 0 {first, last}, entry e >= 2
// {next, previous}, previous = FREE_ENTRY once removed; entry e holds cell e - 2.
static constexpr uint32_t FREE_ENTRY = 0xFFFFFFFFu;

namespace {
struct ListWalk {
    Series* cells;
    Series* links;
    explicit ListWalk(const Value* list)
        : cells(val_series(list)), links(val_series_aux(list) ? ser(val_series_aux(list)) : nullptr) {}
    uint32_t word(uint32_t entry, int which) const {
        if (!links || ((uint64_t)entry + 1) * 8 > links->size) return 0;
        uint32_t w;
        std::memcpy(&w, ser_bytes(links) + (size_t)entry * 8 + (size_t)which * 4, 4);
        return w;
    }
    uint32_t first() const { return word(0, 0); }
    uint32_t next(uint32_t e) const { return word(e, 0); }
    bool is_free(uint32_t e) const { return e >= 2 && word(e, 1) == FREE_ENTRY; }
    // The cell of an entry, or null when the entry is outside the values.
    const Value* cell(uint32_t e) const {
        return e >= 2 && e - 2 < cells->tail ? ser_cell(cells, e - 2) : nullptr;
    }
    uint32_t max_steps() const { return cells->tail + 1; }  // a corrupt chain cannot loop
};
}  // namespace

static void write_list_values(MoldOptions* o, const Value* list, uint32_t from, bool molded) {
    ListWalk walk(list);
    if (walk.is_free(from)) raise_error_0(ERR_PAST_END);
    if (on_mold_stack(list)) {
        mold_append_text(o, molded ? "[...]" : "...");
        return;
    }
    push_mold_stack(list);
    if (molded) mold_append_char(o, '[');
    uint32_t steps = 0;
    bool first = true;
    for (uint32_t e = from; e && steps++ < walk.max_steps() && !mold_limit_reached(o); e = walk.next(e)) {
        const Value* v = walk.cell(e);
        if (!v) break;
        if (!first && (molded || o->out->tail == 0 || ser_chars(o->out)[o->out->tail - 1] != '\n'))
            mold_append_char(o, ' ');
        first = false;
        mold_value(o, v, molded);
    }
    if (molded) mold_append_char(o, ']');
    pop_mold_stack();
}

// 1-based position of the current entry counted along the links (the tail is
// one past the last value).
static uint32_t list_position(const Value* list) {
    ListWalk walk(list);
    uint32_t current = val_index(list);
    uint32_t position = 1, steps = 0;
    for (uint32_t e = walk.first(); e && e != current && steps++ < walk.max_steps(); e = walk.next(e)) position++;
    return position;
}

// ---- blocks -------------------------------------------------------------------------------

static bool end_cell_new_line(const Series* s) {
    return ((uint64_t)s->tail + 1) * 16 <= s->size && val_new_line(ser_tail_cell(s));
}

static const char* recursion_marker(char open) {
    switch (open) {
    case '[': return "[...]";
    case '(': return "(...)";
    case '/': return "/...";
    default: return "...";
    }
}

void mold_block_contents(MoldOptions* o, const Value* block, char open) {
    if (val_type(block) == T_LIST) {
        write_list_values(o, block, val_index(block), true);
        return;
    }
    Series* s = val_series(block);
    uint32_t index = val_index(block);
    if (index > s->tail) raise_error_0(ERR_PAST_END);
    if (on_mold_stack(block)) {
        mold_append_text(o, recursion_marker(open));
        return;
    }
    push_mold_stack(block);
    bool path = open == '/';
    bool brackets = open == '[' || open == '(';
    if (brackets) {
        mold_append_char(o, open);
        mold_indent_depth++;
    }
    bool any_new_line = false;
    for (uint32_t i = index; i < s->tail && !mold_limit_reached(o); ++i) {
        const Value* v = ser_cell(s, i);
        if (!path && val_new_line(v)) {
            any_new_line = true;
            mold_newline_indent(o);
        }
        mold_value(o, v, true);
        if (i + 1 < s->tail) mold_append_char(o, path ? '/' : ' ');
    }
    if (brackets) {
        mold_indent_depth--;
        if (any_new_line || end_cell_new_line(s)) mold_newline_indent(o);
        mold_append_char(o, open == '[' ? ']' : ')');
    }
    pop_mold_stack();
}

// Values formed and separated by a space, none after a value whose form ends
// with a line break; nested blocks the same way, without brackets.
static void form_block_contents(MoldOptions* o, const Value* block) {
    if (val_type(block) == T_LIST) {
        write_list_values(o, block, val_index(block), false);
        return;
    }
    Series* s = val_series(block);
    uint32_t index = val_index(block);
    if (index > s->tail) raise_error_0(ERR_PAST_END);
    if (on_mold_stack(block)) {
        mold_append_text(o, "...");
        return;
    }
    push_mold_stack(block);
    for (uint32_t i = index; i < s->tail && !mold_limit_reached(o); ++i) {
        uint32_t before = o->out->tail;
        mold_value(o, ser_cell(s, i), false);
        bool ends_line = o->out->tail > before && ser_chars(o->out)[o->out->tail - 1] == '\n';
        if (i + 1 < s->tail && !ends_line) mold_append_char(o, ' ');
    }
    pop_mold_stack();
}

// #[type![whole series]position]: the position only when not at the head.
static void mold_block_construct(MoldOptions* o, const Value* v, uint32_t position) {
    mold_append_text(o, "#[");
    mold_write_type_name(o, val_type(v));
    mold_append_char(o, '!');
    if (val_type(v) == T_LIST) {
        write_list_values(o, v, ListWalk(v).first(), true);
    } else {
        Value whole = *v;
        set_val_index(&whole, 0);
        mold_block_contents(o, &whole, '[');
    }
    if (position > 1) mold_append_integer(o, position);
    mold_append_char(o, ']');
}

void mold_block(const Value* v, MoldOptions* o) {
    if (o->all && val_index(v) != 0) {
        mold_block_construct(o, v, val_index(v) + 1);
        return;
    }
    mold_block_contents(o, v, val_type(v) == T_PAREN ? '(' : '[');
}

void mold_path(const Value* v, MoldOptions* o) {
    if (o->all && val_index(v) != 0) {
        mold_block_construct(o, v, val_index(v) + 1);
        return;
    }
    if (val_type(v) == T_LIT_PATH) mold_append_char(o, '\'');
    mold_block_contents(o, v, '/');
    if (val_type(v) == T_SET_PATH) mold_append_char(o, ':');
}

void mold_hash(const Value* v, MoldOptions* o) {
    if (o->all) {
        mold_block_construct(o, v, val_index(v) + 1);
        return;
    }
    mold_append_text(o, "make hash! ");
    mold_block_contents(o, v, '[');
}

void mold_list(const Value* v, MoldOptions* o) {
    if (o->all) {
        mold_block_construct(o, v, list_position(v));
        return;
    }
    mold_append_text(o, "make list! ");
    write_list_values(o, v, val_index(v), true);
}

void form_block(const Value* v, MoldOptions* o) { form_block_contents(o, v); }

// ---- words ----------------------------------------------------------------------------------

static void append_symbol(MoldOptions* o, uint32_t sym) {
    if (!symbol_block || sym == 0 || sym >= symbol_block->tail) {
        mold_append_char(o, '?');
        return;
    }
    mold_append(o, symbol_text(sym), symbol_length(sym));
}

void mold_word(const Value* v, MoldOptions* o) {
    switch (val_type(v)) {
    case T_GET_WORD: mold_append_char(o, ':'); break;
    case T_LIT_WORD: mold_append_char(o, '\''); break;
    case T_REFINEMENT: mold_append_char(o, '/'); break;
    default: break;
    }
    append_symbol(o, val_word_sym(v));
    if (val_type(v) == T_SET_WORD) mold_append_char(o, ':');
}

void form_word(const Value* v, MoldOptions* o) { append_symbol(o, val_word_sym(v)); }

// A symbol! cell is a record of the symbol table: its name series in word 3.
void mold_symbol(const Value* v, MoldOptions* o) {
    SeriesHandle name = val_series_aux(v);
    if (name) mold_append(o, ser_chars(ser(name)), ser(name)->tail);
}

// ---- objects and ports ------------------------------------------------------------------------

static uint32_t object_field_count(const Value* v, Frame** frame) {
    *frame = nullptr;
    if (!val_object_frame(v)) return 0;
    Frame* f = frm(val_object_frame(v));
    if (!f->values || !f->words) return 0;
    *frame = f;
    uint32_t keys = frame_words(f)->tail, values = frame_length(f);
    return keys < values ? keys : values;
}

void mold_object(const Value* v, MoldOptions* o) {
    bool port = val_type(v) == T_PORT;
    if (o->all) mold_append_text(o, port ? "#[port! [" : "#[object! [");
    else mold_append_text(o, port ? "make port! [" : "make object! [");
    if (on_mold_stack(v)) {
        mold_append_text(o, o->all ? "...]]" : "...]");
        return;
    }
    push_mold_stack(v);
    mold_indent_depth++;
    Frame* f;
    uint32_t n = object_field_count(v, &f);
    for (uint32_t i = 1; i < n && !mold_limit_reached(o); ++i) {
        mold_newline_indent(o);
        append_symbol(o, val_word_sym(frame_key(f, i)));
        mold_append(o, ": ", 2);
        const Value* field = frame_value(f, i);
        if (val_type(field) == T_WORD && !o->all) mold_append_char(o, '\'');
        mold_value(o, field, true);
    }
    mold_indent_depth--;
    mold_newline_indent(o);
    mold_append_text(o, o->all ? "]]" : "]");
    pop_mold_stack();
}

void form_object(const Value* v, MoldOptions* o) {
    if (on_mold_stack(v)) {
        mold_append_text(o, "...]");
        return;
    }
    push_mold_stack(v);
    Frame* f;
    uint32_t n = object_field_count(v, &f);
    for (uint32_t i = 1; i < n && !mold_limit_reached(o); ++i) {
        append_symbol(o, val_word_sym(frame_key(f, i)));
        mold_append(o, ": ", 2);
        mold_value(o, frame_value(f, i), true);
        mold_append_char(o, '\n');
    }
    pop_mold_stack();
}

// ---- functions and structs ----------------------------------------------------------------------

static void mold_series_block(MoldOptions* o, SeriesHandle h) {
    if (!h) {
        mold_append(o, "[]", 2);
        return;
    }
    Value block;
    set_series_value(&block, T_BLOCK, ser(h), 0);
    mold_block_contents(o, &block, '[');
}

void mold_function(const Value* v, MoldOptions* o) {
    mold_append_text(o, o->all ? "#[function! " : "func ");
    mold_series_block(o, val_func_spec(v));
    mold_series_block(o, val_func_body(v));
    if (o->all) mold_append_char(o, ']');
}

void mold_struct(const Value* v, MoldOptions* o) {
    Series* spec = struct_spec_series(v);
    Series* values = struct_values_series(v);
    if (!spec || !values) {
        mold_write_type_name(o, T_STRUCT);
        return;
    }
    mold_append_text(o, o->all ? "#[struct! " : "make struct! ");
    mold_series_block(o, ser_handle(spec));
    mold_append_char(o, ' ');
    mold_series_block(o, ser_handle(values));
    if (o->all) mold_append_char(o, ']');
}

// ---- entry points -------------------------------------------------------------------------------------

Series* mold_with_options(const Value* v, bool all, bool flat, bool only, uint32_t limit) {
    MoldEntry entry(v);
    MoldOptions o;
    init_mold_options(&o, entry.output(nullptr));
    o.all = all;
    o.flat = flat;
    o.limit = limit;
    if (only && val_type(v) == T_BLOCK) mold_block_contents(&o, v, 0);
    else mold_value(&o, v, true);
    return o.out;
}

// Molded or formed, without cutting: a limit only stops further values.
static Series* mold_unlimited_cut(const Value* v, bool form, bool all, uint32_t limit) {
    MoldEntry entry(v);
    MoldOptions o;
    init_mold_options(&o, entry.output(nullptr));
    o.all = all;
    o.limit = limit;
    mold_value(&o, v, !form);
    return o.out;
}

static void cut_series(Series* s, uint32_t limit) {
    if (limit && s->tail > limit) {
        s->tail = limit;
        terminate_series(s);
    }
}

Series* mold_to_string(const Value* v, bool form, bool all, uint32_t limit) {
    Series* s = mold_unlimited_cut(v, form, all, limit);
    cut_series(s, limit);
    return s;
}

Series* form_value(const Value* v, Series* out) {
    MoldEntry entry(v);
    MoldOptions o;
    init_mold_options(&o, entry.output(out));
    mold_value(&o, v, false);
    return o.out;
}

uint32_t mold_into_buffer(const Value* v, bool form, char* buffer, size_t room) {
    if (room == 0) return 0;
    uint32_t limit = room - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)(room - 1);
    uint32_t n = 0;
    if (limit) {
        Series* s = mold_to_string(v, form, false, limit);
        n = s->tail;
        std::memcpy(buffer, ser_chars(s), n);
    }
    buffer[n] = 0;
    return n;
}

Value* mold_near_text(const Value* near, uint32_t limit) {
    MoldEntry entry(near);
    mold_indent_depth = 0;
    MoldOptions o;
    init_mold_options(&o, entry.output(nullptr));
    o.limit = limit ? limit + 1 : 0;
    // This text is written while an error is being reported, so it must not
    // raise in turn: a value that cannot be molded (money of 1E15 or more)
    // would otherwise report itself again without end. The line then stops
    // before that value, marked as cut.
    bool cut = false;
    {
        CatchFrame frame;
        try {
            if (is_block_type(val_type(near)) && val_type(near) != T_LIST)
                mold_block_contents(&o, near, 0);
            else
                mold_value(&o, near, true);
        } catch (const RaisedError&) {
            frame.restore();
            cut = true;
        }
    }
    // The limit counts the dots that mark a cut line.
    if (limit && (o.out->tail > limit || (cut && o.out->tail + 3 > limit))) {
        cut_series(o.out, limit > 3 ? limit - 3 : 0);
        cut = true;
    }
    if (cut) mold_append(&o, "...", 3);
    set_series_value(RESULT2_VALUE, T_STRING, o.out, 0);
    return RESULT2_VALUE;
}

// ---- console printing --------------------------------------------------------------------------------

// A NUL inside the text starts a new piece; the NUL itself is not printed.
static void print_pieces(const char* text, uint32_t length) {
    uint32_t start = 0;
    for (uint32_t i = 0; i <= length; ++i) {
        if (i < length && text[i] != 0) continue;
        if (i > start) print_bytes(text + start, i - start);
        start = i + 1;
    }
}

// The "..." and the line end go out with the text: a line is written whole,
// so an output failure never leaves it half printed.
static void print_formed(const Value* v, uint32_t limit, bool molded, bool line) {
    reset_mold_stack();
    GcProtectScope scope;
    Series* s = mold_unlimited_cut(v, !molded, false, limit ? limit + 1 : 0);
    protect_series(s);
    if (limit && s->tail > limit) {
        s->tail = limit;
        append_series_units(s, "...", 3);
    }
    if (line) append_series_units(s, "\n", 1);
    print_pieces(ser_chars(s), s->tail);
}

void print_value(const Value* v, uint32_t limit, bool molded) { print_formed(v, limit, molded, false); }
void print_value_line(const Value* v, uint32_t limit, bool molded) { print_formed(v, limit, molded, true); }

void print_molded_line(const Value* block, uint32_t limit) {
    Value* text = mold_near_text(block, limit);
    print_pieces(ser_chars(val_series(text)), val_tail(text));
    print_newline();
}
