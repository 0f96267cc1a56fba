// The loader: header search, header objects and Needs, loading text into
// blocks, the construction syntax, the markup splitter, `do` of a script
// file, and the natives load, save and script?. Everything that reads a
// script goes through `load_script_text`, the one header parser.
// Texts being scanned live in series that the caller keeps reachable; new
// series made here are protected until they are answered.
#include "load.h"
#include "boot.h"
#include "compare.h"
#include "components.h"
#include "diag.h"
#include "error.h"
#include "hash.h"
#include "mold.h"
#include "natives.h"
#include "startup.h"
#include "ports/script_file.h"

#include <cstring>
#include <string>

namespace {

// ---- small helpers --------------------------------------------------------------------------

[[noreturn]] void raise_not_built_for(uint8_t type) {
    Value w;
    // The datatype's name is read from the global frame, where the entry at index `type` is that
    // datatype's own word; datatype_named relies on the same order.
    init_word_cell(&w, key_sym(frame_key(global_frame, type)));
    raise_error_1(ERR_NOT_HERE, &w);
}

uint32_t canon_of(const char* text) { return symbol_canon(intern_word(text)); }

// A field of an object frame by name, or null.
Value* object_field(Frame* f, const char* name) {
    // The name is matched by canonical symbol. An index of 0 counts as not found too, so a field
    // in slot 0 is never answered.
    int i = context_index_of_symbol(f, canon_of(name));
    return i > 0 ? frame_value(f, (uint32_t)i) : nullptr;
}

// Slots of system/script and system/options that the runner reads.
enum ScriptSlot { SCRIPT_TITLE = 1, SCRIPT_HEADER, SCRIPT_PARENT, SCRIPT_PATH, SCRIPT_ARGS };
constexpr uint32_t OPTIONS_QUIET = 9;

// Fields are taken by position, not by name, so the slot numbers above must stay in step with the
// order of fields in system/script and system/options.
Value* object_slot(const Value* object, uint32_t slot) {
    return frame_value(frm(val_object_frame(object)), slot);
}

// CR LF, LF CR, a lone CR and a lone LF each become one LF, in place.
uint32_t fold_line_breaks(uint8_t* bytes, uint32_t length) {
    // The write index w never passes the read index r, which is what makes folding in place
    // possible. CR LF CR LF pairs up as two breaks and gives two LFs, and so does CR LF LF.
    uint32_t w = 0;
    for (uint32_t r = 0; r < length; ++r) {
        uint8_t c = bytes[r];
        if (c == '\r' || c == '\n') {
            if (r + 1 < length && bytes[r + 1] == (c == '\r' ? '\n' : '\r')) ++r;
            c = '\n';
        }
        bytes[w++] = c;
    }
    // The closing zero lands at index `length` when nothing was folded, so the buffer must have
    // room for one byte more than its text.
    bytes[w] = 0;
    return w;
}

// A file read whole as text, in a string! value the caller protects.
void read_text_file(const Value* file, Value* out) {
    if (val_type(file) == T_URL) raise_not_built_for(T_URL);
    Series* data = read_file_whole(file);
    // The tail has to be cut back to the folded length, or leftover bytes from before the folding
    // would count as text.
    data->tail = fold_line_breaks(ser_bytes(data), data->tail);
    set_series_value(out, T_STRING, data, 0);
}

// ---- the header search -------------------------------------------------------------------------

constexpr char HEADER_KEYWORD[] = "zavil";
// Must equal the number of letters in HEADER_KEYWORD, since the comparison and the step past the
// keyword both use it.
constexpr uint32_t HEADER_KEYWORD_LENGTH = 5;

// What search_header answers. The other fields mean something only when `found` is not 0, and
// `enclosing` is set only when it is -1. `line` and `line_start` belong to the line of the
// header's '[', so the scanner can go on counting from `body`.
struct HeaderSearch {
    int found = 0;                        // 0, 1, or -1 inside an enclosing block
    const uint8_t* body = nullptr;        // just after the header's '['
    const uint8_t* keyword = nullptr;     // the keyword's first letter
    const uint8_t* enclosing = nullptr;   // the '[' before the keyword
    uint32_t line = 1;
    const uint8_t* line_start = nullptr;
};

// Line by line: white space, line breaks and comment lines may stand between
// the keyword and its '['; any other character drops what was seen and skips
// the rest of its line.
HeaderSearch search_header(const uint8_t* p, const uint8_t* limit, uint32_t line, const uint8_t* line_start) {
    // `keyword` and `bracket` hold what has been seen since the last character that cannot belong
    // to a header. Both survive line breaks and comments, so the keyword may stand on one line and
    // its '[' on a later one.
    HeaderSearch h;
    const uint8_t* keyword = nullptr;
    const uint8_t* bracket = nullptr;
    while (p < limit) {
        uint8_t c = *p;
        if (c == '\n') {
            ++line;
            line_start = ++p;
            continue;
        }
        if (c == '\r' || is_white_space_char(c)) { ++p; continue; }
        // The skip stops at the LF without taking it, so the branch above still counts the line.
        if (c == ';') {
            while (p < limit && *p != '\n') ++p;
            continue;
        }
        // No word boundary is checked here. In "zavilx [" the keyword matches, but the 'x' then
        // falls through to the reset below and the match is dropped.
        if ((uint32_t)(limit - p) >= HEADER_KEYWORD_LENGTH &&
            compare_nocase_n(p, reinterpret_cast<const uint8_t*>(HEADER_KEYWORD), HEADER_KEYWORD_LENGTH) == 0) {
            keyword = p;
            p += HEADER_KEYWORD_LENGTH;
            continue;
        }
        // A '[' after the keyword opens the header; one before it may be a block around the whole
        // script. "zavil [" gives 1 and "[zavil [" gives -1. With several brackets in front, the
        // last one is kept as the enclosing one.
        if (c == '[') {
            if (keyword) {
                h.found = bracket ? -1 : 1;
                h.body = p + 1;
                h.keyword = keyword;
                h.enclosing = bracket;
                h.line = line;
                h.line_start = line_start;
                return h;
            }
            bracket = p++;
            continue;
        }
        // Anything else ends the candidate and gives up the rest of the line, so in "x zavil [" no
        // header is found: only white space or '[' may come before the keyword on its line.
        keyword = bracket = nullptr;
        while (p < limit && *p != '\n') ++p;
    }
    return h;
}

// ---- header objects -------------------------------------------------------------------------------

// Scans the header block at the state's start, makes the header object in
// construct mode from system/standard/script into `header_out`, checks Needs
// and fills Content. Answers an error! value, or null.
Value* make_header_object(ScanState* s, const uint8_t* text, uint32_t length, Value* header_out) {
    // The scan starts just after the header's '[' and leaves the state behind its ']', where
    // load_script_text goes on with the body. The block is copied to a local cell so that it can
    // be protected while the object is made.
    Value spec = *scan_top_level(s, ']');
    push_gc_protect(&spec);
    bind_block_global(val_block_head(&spec));
    const Value* proto = standard_object_cell(STD_SCRIPT);
    // Falls back to the plain base object when the standard script header is not an object.
    Frame* parent = val_type(proto) == T_OBJECT ? frm(val_object_frame(proto)) : base_object_frame;
    {
        // The new object is held by nothing the collector knows until header_out is filled and
        // protected, so collection stays off in between.
        GcDisableScope nogc;
        Value* self = make_object(val_series(&spec), parent, nullptr, OBJ_CONSTRUCT);
        set_object_value(header_out, frm(val_object_frame(self)));
    }
    push_gc_protect(header_out);
    Frame* f = frm(val_object_frame(header_out));
    // The error goes back as a value, not raised, and load_script_text passes it on in place of
    // the loaded block. By then header_out already holds the object.
    if (Value* needs = object_field(f, "needs")) {
        Value* answer = check_needs(needs);
        if (val_type(answer) == T_ERROR) return answer;
    }
    Value* content = object_field(f, "content");
    // Content is filled only when the header gives it as true. It receives the whole text handed
    // to the loader, including whatever stands before the header.
    if (content && val_type(content) == T_LOGIC && val_logic(content)) set_string_value(content, text, length);
    return nullptr;
}

// The Needs check against one tuple: an error! when `have` is smaller.
Value* needs_error_if_older(const Value* have, const Value* need, const Value* arg1) {
    // An equal version passes: have 1.2.0 meets need 1.2.0. A `have` that is not a tuple counts as
    // too old.
    if (val_type(have) == T_TUPLE && compare_tuples(have, need) >= 0) return nullptr;
    return make_error_with_args(ERR_NEEDS, arg1, need, nullptr);
}

// ---- construction syntax --------------------------------------------------------------------

// The datatype named by a word (compared by canonical symbol), or -1.
int datatype_named(uint32_t canon) {
    // Only the first T_TYPE_COUNT entries of the global frame are searched, and the entry's index
    // is itself the type number.
    for (int t = 0; t < T_TYPE_COUNT; ++t)
        if (key_canon(frame_key(global_frame, (uint32_t)t)) == canon) return t;
    return -1;
}

// The position an optional integer asks for: n gives n - 1, kept within 0..length.
uint32_t construct_position(const Value* v, uint32_t length) {
    // A missing position reaches this as the block's end cell, which is no integer, and so means
    // the head. For a length of 5, the integer 3 gives 2, 0 or -4 gives 0, and 9 gives 5, the
    // tail. The subtraction is done in 64 bits so that the smallest 32-bit integer does not wrap.
    if (val_type(v) != T_INTEGER) return 0;
    int64_t n = (int64_t)val_int(v) - 1;
    if (n < 0) return 0;
    return n > (int64_t)length ? length : (uint32_t)n;
}

// Answers true in either case: when the first value is no block, the construct block itself
// becomes the result. Otherwise the result shares the series of that block and differs only in its
// cell, and the block's own index is ignored in favour of the optional integer.
bool construct_block_type(Value* out, const Value* construct, int type, const Value* values) {
    if (val_type(values) != T_BLOCK) {
        *out = *construct;
        return true;
    }
    Value r = *values;
    uint32_t length = val_tail(&r);
    uint32_t position = construct_position(values + 1, length);
    set_val_index(&r, 0);
    if (type == T_HASH) {
        // The position is set only after the index is made, because the call turns the cell into a
        // hash! and must see the block from its head.
        make_hash_index(&r);
        set_val_index(&r, position);
    } else if (type == T_LIST) {
        make_list_links(&r, length, true);
        set_val_type(&r, T_LIST);
        // A list's index is a link entry, and the value in cell c has entry c + 2. With three
        // values, position 1 becomes entry 3, while position 3, the tail, becomes 0.
        set_val_index(&r, position < length ? position + 2 : 0);
    } else {
        set_val_type(&r, (uint8_t)type);
        set_val_index(&r, position);
    }
    *out = r;
    return true;
}

// Works like construct_block_type: a wrong first value hands back the construct block. The string
// types here differ only in the type of the cell, so the bytes are shared and not converted.
bool construct_string_type(Value* out, const Value* construct, int type, const Value* values) {
    if (!is_string_type(val_type(values))) {
        *out = *construct;
        return true;
    }
    *out = *values;
    set_val_type(out, (uint8_t)type);
    set_val_index(out, construct_position(values + 1, val_tail(values)));
    return true;
}

// ---- markup ----------------------------------------------------------------------------------------

bool opens_tag(uint8_t c) {
    return c == '!' || c == '/' || c == '?' || char_class(c) == CLASS_WORD;
}

// The '>' that closes the tag opened at `open`, or null when the text ends first.
const uint8_t* tag_close(const uint8_t* open, const uint8_t* end) {
    // Inside a comment, quotes and single '>' characters mean nothing; only "-->" closes it. The
    // search starts after the opening four characters, so their dashes cannot serve as the closing
    // ones. An unclosed comment is not tried again as an ordinary tag.
    if (end - open >= 8 && std::memcmp(open, "<!--", 4) == 0) {
        for (const uint8_t* p = open + 4; p + 3 <= end; ++p)
            if (p[0] == '-' && p[1] == '-' && p[2] == '>') return p + 2;
        return nullptr;
    }
    // A '>' between quotes does not close the tag: <a b="x>y"> ends at its second '>'. A quote
    // closes only with its own kind, and one left open runs to the end of the text and gives null.
    uint8_t quote = 0;
    for (const uint8_t* p = open + 1; p < end; ++p) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '>') {
            return p;
        }
    }
    return nullptr;
}

void append_text_value(Series* block, uint8_t type, const uint8_t* from, const uint8_t* to) {
    Value* cell = append_none_cell(block);
    set_string_value(cell, from, (uint32_t)(to - from));
    set_val_type(cell, type);
}

// ---- media ---------------------------------------------------------------------------------------------

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// "BM" alone starts too many texts: the reserved words must be zero and the
// info header one of the known sizes.
bool is_bmp_file(const uint8_t* b, uint32_t n) {
    // 26 bytes hold the 14-byte file header and the smallest info header, 12 bytes, so the reads
    // below stay inside the data.
    if (n < 26 || b[0] != 'B' || b[1] != 'M') return false;
    if (b[6] || b[7] || b[8] || b[9]) return false;
    uint32_t info = le32(b + 14);
    static const uint32_t sizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
    bool known = false;
    for (uint32_t s : sizes) known = known || info == s;
    // The pixel data must start after both headers: with an info header of 40 bytes, at offset 54
    // or later.
    return known && le32(b + 10) >= 14 + info;
}

// The decoded value of image or sound data, or null when the bytes are none of
// the known formats. The signature is read from the series' first byte.
Value* decode_media(const Value* binary) {
    Series* s = val_series(binary);
    const uint8_t* b = ser_bytes(s);
    uint32_t n = s->tail;
    if (is_bmp_file(b, n)) return decode_bmp(binary);
    if (n >= 13 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return decode_gif(binary);
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return decode_jpeg(binary);
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1A\n", 8) == 0) return decode_png(binary);
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WAVE", 4) == 0) return decode_wav_sound(binary);
    return nullptr;
}

// Words of a loaded result are bound to the global context, unknown ones added.
void bind_loaded_value(Value* v) {
    switch (val_type(v)) {
    case T_BLOCK: case T_PAREN: case T_PATH: case T_SET_PATH: case T_LIT_PATH: case T_HASH:
        bind_block_global(val_block_head(v));
        break;
    default:
        if (is_any_word_type(val_type(v))) bind_word_global(v);
    }
}

// Callers pass a local cell, so the value must move to the shared result cell before their frame
// is gone.
Value* answer(const Value* v) {
    *RESULT_VALUE = *v;
    return RESULT_VALUE;
}


}  // namespace

// ---- the header ------------------------------------------------------------------------------------

int find_script_header(ScanState* s) {
    // When no header is found the state is left untouched, and the caller scans the text from its
    // start. A find moves both `begin` and `end`, together with the line data that belongs to the
    // new place.
    HeaderSearch h = search_header(s->begin, s->limit, s->line, s->line_start);
    if (h.found) {
        s->begin = s->end = h.body;
        s->line = h.line;
        s->line_start = h.line_start;
    }
    return h.found;
}

// Answers where the script begins, not where the header's contents do. "hi", a line break and
// "ZAVIL []" give 3, the keyword; "[ZAVIL []]" gives 0, the enclosing bracket.
int32_t find_script_header_offset(const uint8_t* text, uint32_t length) {
    ScanState s;
    init_scan_state(&s, text, length);
    HeaderSearch h = search_header(s.begin, s.limit, s.line, s.line_start);
    if (!h.found) return -1;
    return (int32_t)((h.found < 0 ? h.enclosing : h.keyword) - s.begin);
}

// Answers none when every need is met, or an error! for the first that is not. A lone word or
// tuple is put in front of an end cell so that one loop serves it and a block alike; the end cell
// also makes the look at `v + 1` valid for the last word.
Value* check_needs(const Value* needs) {
    Value one[2];
    const Value* v;
    if (val_type(needs) == T_WORD || val_type(needs) == T_TUPLE) {
        one[0] = *needs;
        set_end(one + 1);
        v = one;
    } else if (val_type(needs) == T_BLOCK) {
        if (val_index(needs) >= val_tail(needs)) return NONE_VALUE;
        v = val_block_at(needs);
    } else {
        return NONE_VALUE;
    }
    uint32_t tema = canon_of("tema"), lumo = canon_of("lumo");
    for (; !is_end(v); ++v) {
        // A tuple with no word before it is compared with the product's own version.
        if (val_type(v) == T_TUPLE) {
            if (Value* e = needs_error_if_older(system_field(SYS_VERSION), v, system_field(SYS_PRODUCT))) return e;
            continue;
        }
        if (val_type(v) != T_WORD) continue;
        const Value* version = v + 1;
        bool versioned = val_type(version) == T_TUPLE;
        uint32_t canon = val_word_canon(v);
        if (canon == tema || canon == lumo) {
            // These two words ask for nothing without a version after them.
            if (!versioned) continue;
            // The language version is set by the boot script; before it runs
            // (while components load) the full version stands in for it.
            const Value* have = system_field(SYS_VERSION);
            if (canon == tema && val_type(system_field(SYS_TEMA)) == T_TUPLE) have = system_field(SYS_TEMA);
            if (Value* e = needs_error_if_older(have, version, v)) return e;
            // Steps over the version just used; otherwise the next round would take it for a bare
            // tuple and check it against the product.
            ++v;
            continue;
        }
        Value* header = find_component_header(v);
        // Any other word names a component, which must be found even when no version is asked for.
        if (!header) return make_error_with_args(ERR_NEEDS, v, nullptr, nullptr);
        if (versioned) {
            if (Value* e = needs_error_if_older(header + 4, version, v)) return e;  // slot 4: Version
            ++v;
        }
    }
    return NONE_VALUE;
}

// Problems with the header or Needs come back as an error! value, so callers must test the type
// first. header_out is written only when a header is found. The block answered is no longer
// protected once the scope here ends; callers copy and protect it at once.
Value* load_script_text(const uint8_t* text, uint32_t length, Value* header_out, bool header_required,
                        int mode, uint32_t* offset_out) {
    if (offset_out) *offset_out = 0;
    GcProtectScope scope;
    ScanState s;
    init_scan_state(&s, text, length);
    // LOAD_NEXT and LOAD_ALL do not look for a header, so its words are scanned like any other
    // values.
    int found = mode == LOAD_NEXT || mode == LOAD_ALL ? 0 : find_script_header(&s);
    if (found) {
        if (Value* error = make_header_object(&s, text, length, header_out)) return error;
        if (mode == LOAD_NEXT_HEADER) {
            // This mode scans nothing after the header: it answers an empty block and the offset
            // just behind the header's ']'.
            if (offset_out) *offset_out = (uint32_t)(s.begin - text);
            Value* result = scan_result_cell();
            set_series_value(result, T_BLOCK, make_block(nullptr, 0), 0);
            return result;
        }
    } else if (header_required) {
        return make_error_with_args(ERR_HEADER, nullptr, nullptr, nullptr);
    }
    if (mode == LOAD_NEXT) s.mode = SCAN_ONE_VALUE;
    // A header found inside an enclosing block makes the body end at that block's ']', and text
    // after it is not read.
    Value* result = scan_top_level(&s, found < 0 ? ']' : 0);
    Series* block = val_series(result);
    // The offset stays 0 when no value was scanned, and the load native then adds no rest of the
    // text.
    if (offset_out && mode != LOAD_ALL && block->tail > 0) *offset_out = (uint32_t)(s.begin - text);
    // The END cell keeps the marker the scanner gave it (a line break before
    // the end of the text), so `load "1 2"` molds as [1 2].
    return result;
}

// ---- construction syntax ------------------------------------------------------------------------

bool make_construct_value(Value* out, const Value* block) {
    // False means the block is not a valid construct and leaves the decision to the caller.
    const Value* first = val_block_at(block);
    if (val_type(first) != T_WORD) return false;
    uint32_t canon = val_word_canon(first);
    const Value* values = first + 1;
    if (canon == symbol_canon(sym_none)) { set_none(out); return true; }
    if (canon == symbol_canon(sym_true)) { set_logic(out, true); return true; }
    if (canon == symbol_canon(sym_false)) { set_logic(out, false); return true; }
    int type = datatype_named(canon);
    switch (type) {
    case T_NONE:
        set_none(out);
        return true;
    case T_UNSET:
        set_unset(out);
        return true;
    case T_DATATYPE: {
        int named = val_type(values) == T_WORD ? datatype_named(val_word_canon(values)) : -1;
        if (named < 0) return false;
        make_datatype_value(out, named);
        return true;
    }
    case T_FUNCTION:
        if (val_type(values) != T_BLOCK || val_type(values + 1) != T_BLOCK) return false;
        *out = *make_function(values, values + 1, global_frame);
        return true;
    case T_OBJECT: {
        if (val_type(values) != T_BLOCK) return false;
        // Only the leading set-word/value pairs make fields.
        const Value* pairs = val_block_at(values);
        // Counts cells two at a time and stops at the first cell that is no set-word, or at a
        // set-word with nothing after it: [a: 1 b: 2 c:] gives 4.
        uint32_t n = 0;
        while (val_type(pairs + n) == T_SET_WORD && !is_end(pairs + n + 1)) n += 2;
        // Neither the spec block nor the new object is protected here, so no collection may run
        // before `out` holds the object.
        GcDisableScope nogc;
        Series* spec = make_block(pairs, n);
        Value* self = make_object(spec, base_object_frame, nullptr, OBJ_PAIRS);
        set_object_value(out, frm(val_object_frame(self)));
        return true;
    }
    // The cell after the spec is looked at only when there is a spec; with an empty rest, `values
    // + 1` would lie beyond the end cell.
    case T_STRUCT:
        *out = *make_struct_value(values, is_end(values) ? NONE_VALUE : values + 1);
        return true;
    case T_BITSET:
        if (val_type(values) != T_BINARY) return false;
        set_series_value(out, T_BITSET, make_string(val_bytes_at(values), val_length(values)), 0);
        return true;
    case T_STRING: case T_ISSUE: case T_BINARY: case T_FILE: case T_EMAIL: case T_URL: case T_TAG:
        return construct_string_type(out, block, type, values);
    case T_IMAGE:
        return make_image_from_spec(values, out) != nullptr;
    case T_BLOCK: case T_PAREN: case T_PATH: case T_SET_PATH: case T_LIT_PATH: case T_HASH: case T_LIST:
        return construct_block_type(out, block, type, values);
    default:
        return false;
    }
}

// ---- markup -------------------------------------------------------------------------------------------

Value* load_markup(const uint8_t* text, uint32_t length) {
    // The block being built is known only to this function until it reaches the result cell.
    GcDisableScope nogc;
    Series* block = make_block(nullptr, 16);
    const uint8_t* end = text + length;
    // `start` and `p` part when a '<' opens no tag: `p` moves on and `start` stays, so the
    // character remains in the text. "a < b</i>c" gives the string "a < b", the tag /i and the
    // string "c".
    const uint8_t* start = text;  // text not yet taken
    const uint8_t* p = text;
    while (p < end) {
        const uint8_t* open = static_cast<const uint8_t*>(std::memchr(p, '<', (size_t)(end - p)));
        if (!open) break;
        if (open + 1 >= end || !opens_tag(open[1])) {
            p = open + 1;
            continue;
        }
        if (open > start) append_text_value(block, T_STRING, start, open);
        const uint8_t* close = tag_close(open, end);
        if (!close) {
            // An unclosed tag becomes a string without its '<'. Moving `start` to the end keeps
            // the append after the loop from adding the same text again.
            append_text_value(block, T_STRING, open + 1, end);
            start = end;
            break;
        }
        append_text_value(block, T_TAG, open + 1, close);
        start = p = close + 1;
    }
    if (start < end) append_text_value(block, T_STRING, start, end);
    set_series_value(RESULT_VALUE, T_BLOCK, block, 0);
    return RESULT_VALUE;
}

// ---- running a script ----------------------------------------------------------------------------

Value* do_script(Value* args) {
    const Value* target = args;
    if (val_type(target) != T_FILE && val_type(target) != T_URL) raise_error_1(ERR_INVALID_ARG, target);
    GcProtectScope scope;
    Value text;
    read_text_file(target, &text);
    push_gc_protect(&text);

    Value parent = *system_field(SYS_SCRIPT);
    push_gc_protect(&parent);
    if (val_type(&parent) != T_OBJECT) raise_error_1(ERR_INVALID_ARG, &parent);
    Value script;
    {
        GcDisableScope nogc;
        // The new script object is made from the current system/script, so each slot must be set
        // below or it would show the parent's value.
        Value* self = make_object(nullptr, frm(val_object_frame(&parent)), nullptr, OBJ_PAIRS);
        set_object_value(&script, frm(val_object_frame(self)));
    }
    push_gc_protect(&script);
    std::string dir = file_directory(target);
    set_string_value(object_slot(&script, SCRIPT_PATH), dir.data(), (uint32_t)dir.size());
    set_val_type(object_slot(&script, SCRIPT_PATH), T_FILE);

    Value header;
    set_none(&header);
    // The header is required, so a result that is not an error! means `header` holds an object,
    // and its frame can be used below.
    Value* loaded = load_script_text(val_bytes_at(&text), val_length(&text), &header, true, LOAD_NORMAL, nullptr);
    // system/script has not been switched yet, so there is nothing to put back.
    if (val_type(loaded) == T_ERROR) return loaded;
    Value body = *loaded;
    push_gc_protect(&body);
    push_gc_protect(&header);

    Frame* hf = frm(val_object_frame(&header));
    Value* title = object_field(hf, "title");
    *object_slot(&script, SCRIPT_HEADER) = header;
    if (ref(args, do_args::args)) *object_slot(&script, SCRIPT_ARGS) = args[do_args::arg];
    else set_none(object_slot(&script, SCRIPT_ARGS));
    const Value* quiet = object_slot(system_field(SYS_OPTIONS), OPTIONS_QUIET);
    if (!(val_type(quiet) == T_LOGIC && val_logic(quiet))) {
        Value* date = object_field(hf, "date");
        print_formatted_line("Script: %r (%r)", title ? title : NONE_VALUE, date ? date : NONE_VALUE);
    }
    *object_slot(&script, SCRIPT_PARENT) = parent;
    if (title) *object_slot(&script, SCRIPT_TITLE) = *title;
    else set_none(object_slot(&script, SCRIPT_TITLE));

    // A failed script leaves system/script as it found it, like one that returns.
    *system_field(SYS_SCRIPT) = script;
    Value result;
    // Everything thrown is caught, since control flow as well as errors may leave the script this
    // way, and it is thrown on once the parent is back.
    try {
        bool next = ref(args, do_args::next);
        if (next) bind_block_global(val_block_head(&body));
        result = next ? *do_next_expression(&body) : *do_block_global(val_block_head(&body));
    } catch (...) {
        *system_field(SYS_SCRIPT) = parent;
        throw;
    }
    *system_field(SYS_SCRIPT) = parent;
    return answer(&result);
}

// ---- natives --------------------------------------------------------------------------------------

// Slots: source, /header, /next, /library, /markup, /all.
ZV_NATIVE(load) {
    (void)position;
    bool header = ref(args, load_args::header), next = ref(args, load_args::next), all = ref(args, load_args::all);
    bool library = ref(args, load_args::library), markup = ref(args, load_args::markup);
    // /next decides first. /header wins over /all, because LOAD_ALL would skip the header search
    // that /header depends on.
    int mode = next ? (header ? LOAD_NEXT_HEADER : LOAD_NEXT) : header ? LOAD_NORMAL : all ? LOAD_ALL : LOAD_NORMAL;
    const Value* source = args;
    uint8_t type = val_type(source);
    GcProtectScope scope;

    if (markup && type == T_STRING) {
        if (val_index(source) > val_tail(source)) raise_error_0(ERR_PAST_END);
        return load_markup(val_bytes_at(source), val_length(source));
    }
    if (library) {
        if (type != T_FILE) raise_type_error(ERR_EXPECT_SET, T_FILE, type);
        return load_library(source);
    }
    Value text;
    if (type == T_FILE || type == T_URL) {
        if (type == T_URL) raise_not_built_for(T_URL);
        Series* data = read_file_whole(source);
        // The data is first tried as binary, because folding line breaks would damage image or
        // sound bytes. Only when no format matches does it become text.
        set_series_value(&text, T_BINARY, data, 0);
        push_gc_protect(&text);
        if (Value* media = decode_media(&text)) return media;
        data->tail = fold_line_breaks(ser_bytes(data), data->tail);
        set_val_type(&text, T_STRING);
        if (markup) return load_markup(ser_bytes(data), data->tail);
        source = &text;
        type = T_STRING;
    } else if (type == T_BINARY) {
        if (Value* media = decode_media(source)) return media;
        // Binary data that is no known media comes back as it was given.
        return args;
    }
    if (has_series(type) && val_index(source) > val_tail(source)) raise_error_0(ERR_PAST_END);

    Value result;
    if (type == T_BLOCK) {
        set_series_value(&result, T_BLOCK, copy_block_part(val_series(source), val_index(source), 0, true), 0);
    } else if (type == T_STRING) {
        Value header_object;
        set_none(&header_object);
        uint32_t offset = 0;
        Value* loaded = load_script_text(val_bytes_at(source), val_length(source), &header_object, header, mode, &offset);
        if (val_type(loaded) == T_ERROR) return loaded;
        result = *loaded;
        push_gc_protect(&result);
        push_gc_protect(&header_object);
        Series* block = val_series(&result);
        // The header goes in front of the loaded values, so the rest of the text added below is
        // always last.
        if (header && val_type(&header_object) == T_OBJECT) insert_series_units(block, 0, &header_object, 1);
        if (next && offset) {
            Value rest = *source;
            // The offset counts from the source's index, not from its head, so the two are added.
            set_val_index(&rest, val_index(source) + offset);
            append_value(block, &rest);
        }
        // A single value comes out of its block: "1" loads as 1. An empty result stays a block,
        // and a script with no values after its header gives the header object alone under
        // /header.
        if (!all && block->tail == 1) result = *ser_cell(block, 0);
    } else {
        result = *source;
    }
    push_gc_protect(&result);
    bind_loaded_value(&result);
    return answer(&result);
}

// Slots: where, value, /header, header-data, /bmp, /png, /all.
ZV_NATIVE(save) {
    (void)position;
    const Value* where = args;
    const Value* value = args + save_args::value;
    bool header = ref(args, save_args::header), all = ref(args, save_args::all);
    bool bmp = ref(args, save_args::bmp), png = ref(args, save_args::png);
    if (val_type(where) == T_URL) raise_not_built_for(T_URL);
    reset_mold_stack();
    GcProtectScope scope;
    Series* out = make_string(nullptr, 64);
    protect_series(out);
    if (header) {
        const Value* data = args + save_args::header_data;
        Series* molded = mold_with_options(data, false, false, false, 0);
        protect_series(molded);
        const char* text = ser_chars(molded);
        uint32_t length = molded->tail;
        static const char OBJECT_PREFIX[] = "make object! ";
        const uint32_t prefix = sizeof OBJECT_PREFIX - 1;
        // Dropping the prefix leaves the bracketed fields, so the file starts with the keyword and
        // '[' that search_header looks for.
        if (val_type(data) == T_OBJECT && length >= prefix && std::memcmp(text, OBJECT_PREFIX, prefix) == 0) {
            text += prefix;
            length -= prefix;
        }
        append_c_string(out, "ZAVIL ");
        append_series_units(out, text, length);
        append_c_string(out, "\n");
    }
    if (bmp || png) {
        if (val_type(value) != T_IMAGE) raise_error_1(ERR_INVALID_ARG, value);
        Value encoded = *(bmp ? encode_bmp(value) : png_encode(value));
        append_series_units(out, val_bytes_at(&encoded), val_length(&encoded));
    } else {
        // A block of one value does not set `only`, since load takes a lone value out of its
        // block.
        bool only = val_type(value) == T_BLOCK && val_length(value) > 1;
        Series* molded = mold_with_options(value, all, false, only, 0);
        protect_series(molded);
        append_series_units(out, ser_bytes(molded), molded->tail);
    }
    // A binary target grows at its tail, whatever its index.
    if (val_type(where) == T_BINARY) append_series_units(val_series(where), ser_bytes(out), out->tail);
    else write_file_whole(where, ser_bytes(out), out->tail);
    return UNSET_VALUE;
}

// Slots: value.
ZV_NATIVE(scriptq) {
    (void)position;
    GcProtectScope scope;
    const Value* source = args;
    Value text;
    if (val_type(source) == T_FILE || val_type(source) == T_URL) {
        read_text_file(source, &text);
        push_gc_protect(&text);
        source = &text;
    }
    // Other types, binary included, answer none and are not searched.
    if (val_type(source) != T_STRING) return NONE_VALUE;
    int32_t offset = find_script_header_offset(val_bytes_at(source), val_length(source));
    if (offset < 0) return NONE_VALUE;
    Value found = *source;
    // The result is the same string moved to the script's start; for a file it is the text just
    // read.
    set_val_index(&found, val_index(source) + (uint32_t)offset);
    return answer(&found);
}
