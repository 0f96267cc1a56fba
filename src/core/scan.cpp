// The scanner proper: the class table and case maps, token classification
// and the block builder. Values are built on the shared scan stack (a root
// block, so the collector sees every committed value) and copied into a new
// block when their enclosing block closes. Any allocation may collect, so no
// pointer into the scan stack is kept across one.
#include "scan.h"
#include "context.h"
#include "error.h"
#include "eval.h"

#include <cstdio>
#include <cstring>

// ---- tables -------------------------------------------------------------------------------

namespace {

struct ByteTable { uint8_t t[256]; };

// Packs the class into the top three bits and the value into the low five, so a value has to stay
// below 32 or it would spill into the class.
constexpr uint8_t class_entry(uint8_t cls, uint8_t value) { return (uint8_t)(cls << 5 | value); }

// The writes go from general to particular and a later one wins: LF and CR first count as spaces
// with the other control bytes, then get entries of their own. Hex letters carry 10-15 as their
// value, so one lookup also answers a hex digit.
constexpr ByteTable build_class_table() {
    ByteTable c{};
    for (int i = 0; i < 256; ++i) c.t[i] = class_entry(CLASS_WORD, 0);
    for (int i = 1; i < 0x20; ++i) c.t[i] = class_entry(CLASS_DELIMIT, DELIMIT_SPACE);
    c.t[' '] = c.t[0x7F] = c.t[0xA0] = class_entry(CLASS_DELIMIT, DELIMIT_SPACE);
    c.t[0] = class_entry(CLASS_DELIMIT, DELIMIT_END);
    c.t['\n'] = class_entry(CLASS_DELIMIT, DELIMIT_LF);
    c.t['\r'] = class_entry(CLASS_DELIMIT, DELIMIT_CR);
    // A position in this string or in `specials` becomes the value, so both must follow the order
    // of the enumerators: `[` at index 2 gets DELIMIT_PAREN_OPEN + 2, which classify_delimiter
    // must see as DELIMIT_BLOCK_OPEN.
    const char delimiters[] = "()[]{}\"/;";
    for (int i = 0; delimiters[i]; ++i)
        c.t[(uint8_t)delimiters[i]] = class_entry(CLASS_DELIMIT, (uint8_t)(DELIMIT_PAREN_OPEN + i));
    const char specials[] = "@%\\:'<>+-";
    for (int i = 0; specials[i]; ++i) c.t[(uint8_t)specials[i]] = class_entry(CLASS_SPECIAL, (uint8_t)i);
    c.t['.'] = class_entry(CLASS_SPECIAL, SPECIAL_DOT);
    c.t[','] = class_entry(CLASS_SPECIAL, SPECIAL_COMMA);
    c.t['#'] = class_entry(CLASS_SPECIAL, SPECIAL_HASH);
    c.t['$'] = class_entry(CLASS_SPECIAL, SPECIAL_DOLLAR);
    for (int i = 0; i < 10; ++i) c.t['0' + i] = class_entry(CLASS_NUMBER, (uint8_t)i);
    for (int i = 0; i < 6; ++i) {
        c.t['A' + i] = class_entry(CLASS_WORD, (uint8_t)(10 + i));
        c.t['a' + i] = class_entry(CLASS_WORD, (uint8_t)(10 + i));
    }
    return c;
}

// Starts from the identity, so a byte without an upper-case partner maps to itself. 0xE9 becomes
// 0xC9, while 0xF7 lies in the shifted range but is left alone.
constexpr ByteTable build_upper_case_map() {
    ByteTable m{};
    for (int i = 0; i < 256; ++i) m.t[i] = (uint8_t)i;
    for (int i = 'a'; i <= 'z'; ++i) m.t[i] = (uint8_t)(i - 0x20);
    for (int i = 0xE0; i <= 0xFE; ++i)
        if (i != 0xF7) m.t[i] = (uint8_t)(i - 0x20);
    m.t[0x9A] = 0x8A;
    m.t[0x9D] = 0x8D;
    m.t[0x9E] = 0x8E;
    m.t[0xFF] = 0x9F;
    return m;
}

constexpr ByteTable class_table = build_class_table();
constexpr ByteTable upper_table = build_upper_case_map();

struct Base64Table { uint8_t t[128]; };

// `=` maps to 0 just as `A` does, so the map alone cannot tell padding from data. It has 128
// entries: a byte of 0x80 or more must be turned away before the lookup.
constexpr Base64Table build_base64_map() {
    Base64Table m{};
    for (int i = 0; i < 128; ++i) m.t[i] = BASE64_INVALID;
    for (int i = 0; i < 26; ++i) { m.t['A' + i] = (uint8_t)i; m.t['a' + i] = (uint8_t)(26 + i); }
    for (int i = 0; i < 10; ++i) m.t['0' + i] = (uint8_t)(52 + i);
    m.t['+'] = 62;
    m.t['/'] = 63;
    m.t['='] = 0;
    const char skipped[] = "\b\t\n\f\r '";
    for (int i = 0; skipped[i]; ++i) m.t[(uint8_t)skipped[i]] = BASE64_SKIP;
    return m;
}

constexpr Base64Table base64_table = build_base64_map();

}  // namespace

// An array cannot be initialized from an array inside another object, so these macros spell out
// each element by its index.
#define ZV_ROW(table, i) table.t[i]
#define ZV_ROW8(table, i) ZV_ROW(table, i), ZV_ROW(table, i + 1), ZV_ROW(table, i + 2), ZV_ROW(table, i + 3), \
    ZV_ROW(table, i + 4), ZV_ROW(table, i + 5), ZV_ROW(table, i + 6), ZV_ROW(table, i + 7)
#define ZV_ROW64(table, i) ZV_ROW8(table, i), ZV_ROW8(table, i + 8), ZV_ROW8(table, i + 16), ZV_ROW8(table, i + 24), \
    ZV_ROW8(table, i + 32), ZV_ROW8(table, i + 40), ZV_ROW8(table, i + 48), ZV_ROW8(table, i + 56)

const uint8_t char_class_table[256] = {
    ZV_ROW64(class_table, 0), ZV_ROW64(class_table, 64), ZV_ROW64(class_table, 128), ZV_ROW64(class_table, 192)
};
const uint8_t upper_case_map[256] = {
    ZV_ROW64(upper_table, 0), ZV_ROW64(upper_table, 64), ZV_ROW64(upper_table, 128), ZV_ROW64(upper_table, 192)
};
const uint8_t base64_decode_map[128] = { ZV_ROW64(base64_table, 0), ZV_ROW64(base64_table, 64) };

#undef ZV_ROW64
#undef ZV_ROW8
#undef ZV_ROW

// Indexed by token type, so the order must be that of the TOKEN_ enumerators. A malformed token
// has a negated type, which needs its sign removed before the lookup.
const char* const token_type_names[TOKEN_TYPE_COUNT] = {
    "end-of-script", "line", "end-of-block", "end-of-paren", "word", "word-set", "word-get",
    "word-lit", "none", "logic", "integer", "decimal", "money", "time", "date", "char",
    "block", "paren", "string", "binary", "pair", "tuple", "file", "email", "url", "issue",
    "tag", "path", "refine", "construct"
};

// ---- text comparison -------------------------------------------------------------------------

int compare_nocase(const uint8_t* a, const uint8_t* b) {
    for (;; ++a, ++b) {
        int d = lower_case_map[*a] - lower_case_map[*b];
        // When the difference is zero, a NUL in `a` means that `b` ends here too, so one test
        // covers both strings.
        if (d || !*a) return d;
    }
}

int compare_nocase_n(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (; n; --n, ++a, ++b) {
        int d = lower_case_map[*a] - lower_case_map[*b];
        if (d || !*a) return d;
    }
    return 0;
}

// Answers the place in the text right after the prefix, so that the caller can read on from there.
// The text must be NUL-ended or at least as long as the prefix.
const uint8_t* match_prefix_nocase(const uint8_t* text, const char* prefix) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(prefix);
    for (; *p; ++p, ++text)
        if (lower_case_map[*text] != lower_case_map[*p]) return nullptr;
    return text;
}

// The text may be an abbreviation: `Jan` matches `January`, `Janx` does not, and a text longer
// than the name fails at the name's NUL. With n = 0 the answer is true, so a minimum length is the
// caller's to check.
bool match_month_name(const char* name, const uint8_t* text, uint32_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
    for (uint32_t i = 0; i < n; ++i) {
        if (!p[i] || lower_case_map[p[i]] != lower_case_map[text[i]]) return false;
    }
    return true;
}

// ---- the scan stack ----------------------------------------------------------------------------

namespace {

constexpr uint32_t SCAN_STACK_CELLS = 256;
constexpr uint32_t SCAN_STACK_GROWTH = 1024;
// Nesting beyond this raises 902 whatever the stack guard says: each level
// costs a few hundred bytes of C stack.
constexpr uint32_t MAX_SCAN_DEPTH = 4000;

// Cells are remembered by index, which stays right even if the root block's cells move; -1 stands
// for not made yet.
int scan_stack_root = -1;
int scan_result_root = -1;
SeriesHandle scan_stack_handle = 0;

Series* scan_stack() { return val_series(root_cell(scan_stack_root)); }

int root_index(const Value* cell) { return (int)(cell - ser_cells(root_block)); }

// Made by start-up, or by the first scan; made again when memory was set up
// anew since (a second boot in one process).
void ensure_scan_stack() {
    // After memory is set up anew the old indexes may name other cells. The saved cell must
    // therefore hold a block with the remembered handle before the stack is used again.
    if (scan_stack_root >= 0 && (uint32_t)scan_result_root < root_block->tail) {
        const Value* cell = root_cell(scan_stack_root);
        if (val_type(cell) == T_BLOCK && val_series_handle(cell) == scan_stack_handle) return;
    }
    init_scan_stack();
}

}  // namespace

void init_scan_stack() {
    Series* stack = make_block(nullptr, SCAN_STACK_CELLS);
    scan_stack_handle = ser_handle(stack);
    scan_stack_root = root_index(add_root_block(stack));
    Value* result = alloc_root_cell();
    set_none(result);
    scan_result_root = root_index(result);
}

// One cell serves each top-level scan, so the next one overwrites the answer of the last; a caller
// that needs the value longer has to take it out first.
Value* scan_result_cell() {
    ensure_scan_stack();
    return root_cell(scan_result_root);
}

// ---- classification --------------------------------------------------------------------------

namespace {

// Shares one word with the bits of the special characters, so it must stay clear of their values.
// `flags == FLAG_LETTERS` then means that no special character came after the first.
constexpr uint32_t FLAG_LETTERS = 0x4000;
constexpr uint32_t flag(SpecialValue v) { return 1u << v; }
constexpr uint32_t FLAG_AT = flag(SPECIAL_AT), FLAG_PERCENT = flag(SPECIAL_PERCENT),
    FLAG_BACKSLASH = flag(SPECIAL_BACKSLASH), FLAG_COLON = flag(SPECIAL_COLON),
    FLAG_APOSTROPHE = flag(SPECIAL_APOSTROPHE), FLAG_LESS = flag(SPECIAL_LESS),
    FLAG_GREATER = flag(SPECIAL_GREATER), FLAG_DOT = flag(SPECIAL_DOT),
    FLAG_COMMA = flag(SPECIAL_COMMA), FLAG_HASH = flag(SPECIAL_HASH), FLAG_DOLLAR = flag(SPECIAL_DOLLAR);

// The byte at p, or 0 at the end of the text.
inline uint8_t at(const ScanState* s, const uint8_t* p) { return p < s->limit ? *p : 0; }

inline uint32_t span(const uint8_t* from, const uint8_t* to) { return (uint32_t)(to - from); }

const uint8_t* find_byte(const uint8_t* from, const uint8_t* to, uint8_t c) {
    return static_cast<const uint8_t*>(std::memchr(from, c, span(from, to)));
}

const uint8_t* end_of_line(const ScanState* s, const uint8_t* p) {
    while (p < s->limit && *p != '\n' && *p != '\r') ++p;
    return p;
}

void count_line(ScanState* s, const uint8_t* next_line) {
    s->line++;
    s->line_start = next_line;
}

// Skips white space, then walks the token to the first delimiter (at least
// one character), collecting a flag for each special character after the
// first and the letters flag for runs of word characters.
uint32_t prescan_token(ScanState* s) {
    const uint8_t* p = s->begin;
    while (p < s->limit && is_white_space_char(*p)) ++p;
    s->begin = p;
    if (p >= s->limit) { s->end = p; return 0; }
    uint32_t flags = 0;
    bool first = true;
    while (p < s->limit) {
        uint8_t c = *p;
        switch (char_class(c)) {
        case CLASS_DELIMIT:
            // A delimiter at the very start is itself the token and is consumed; a later one ends
            // the token and stays unread. `ab]` gives `ab` first and `]` on the next call.
            if (first) ++p;
            s->end = p;
            return flags;
        case CLASS_SPECIAL:
            // The first character gets no flag because the classifiers switch on it directly.
            // `+1.5` carries FLAG_DOT alone, and `-5` carries nothing, which type_number takes for
            // an integer.
            if (!first) flags |= 1u << char_class_value(c);
            ++p;
            break;
        case CLASS_WORD:
            flags |= FLAG_LETTERS;
            for (++p; p < s->limit && char_class(*p) >= CLASS_WORD; ++p) {}
            break;
        default:
            for (++p; p < s->limit && char_class(*p) == CLASS_NUMBER; ++p) {}
        }
        first = false;
    }
    s->end = p;
    return flags;
}

// Carries the token over all following non-delimiters and slashes (files, urls).
void extend_over_path(ScanState* s) {
    const uint8_t* p = s->end;
    while (p < s->limit && (!is_delimiter_char(*p) || *p == '/')) ++p;
    s->end = p;
}

// A nested string-like part at p (string, char, binary, quoted file):
// answers true with the token ended after it, or false with the token
// running to the end of the line.
bool take_quoted(ScanState* s, const uint8_t* p) {
    const uint8_t* e = scan_string_literal(p, s->limit, nullptr, nullptr, s);
    if (e) { s->end = e; return true; }
    // An unclosed literal could run to the end of the text; stopping at the line's end keeps the
    // piece quoted in the error short.
    s->end = end_of_line(s, s->begin);
    return false;
}

int classify_issue(ScanState* s) {
    // The `#` is searched for because digits or a sign may come before it: `64#{` arrives from
    // type_number. Callers have made sure there is one, so the answer is not tested for null.
    const uint8_t* hash = find_byte(s->begin, s->end, '#');
    switch (at(s, hash + 1)) {
    case '[': s->end = hash + 2; return TOKEN_CONSTRUCT;
    case '"': return take_quoted(s, hash + 1) ? TOKEN_CHAR : -TOKEN_CHAR;
    case '{': return take_quoted(s, hash + 1) ? TOKEN_BINARY : -TOKEN_BINARY;
    default: return TOKEN_ISSUE;
    }
}

// Decides by shape, and the builder of the literal checks the details later. The order of the
// tests settles mixed tokens: `12@host` is an email, `1,234.5` and `1.5` are decimals, and `1.2.3`
// has a second dot and is a tuple.
int type_number(ScanState* s, uint32_t flags) {
    if (!flags) return TOKEN_INTEGER;
    if (flags & FLAG_AT) return TOKEN_EMAIL;
    if (flags & FLAG_HASH) return classify_issue(s);
    if (flags & FLAG_COLON) return TOKEN_TIME;
    if (flags & FLAG_DOT) {
        if (flags & FLAG_COMMA) return TOKEN_DECIMAL;
        const uint8_t* dot = find_byte(s->begin, s->end, '.');
        return find_byte(dot + 1, s->end, '.') ? TOKEN_TUPLE : TOKEN_DECIMAL;
    }
    if (flags & FLAG_COMMA) return TOKEN_DECIMAL;
    const uint8_t* p = s->begin;
    // A leading sign is stepped over, or `-3x4` would pass for a date. After it the first telling
    // character decides: `3e-2` meets `e` before `-` and is a decimal, `1-Dec-2000` meets `-`
    // before `e` and is a date.
    if (*p == '+' || *p == '-') ++p;
    for (; p < s->end; ++p) {
        switch (*p) {
        case '-': return TOKEN_DATE;
        case 'e': case 'E': return TOKEN_DECIMAL;
        case 'x': case 'X': return TOKEN_PAIR;
        }
    }
    // `1'000` gets here as an integer; `12ab` has no telling character and is malformed.
    return (flags & FLAG_APOSTROPHE) ? TOKEN_INTEGER : -TOKEN_INTEGER;
}

// The checks every word, word-get and word-lit candidate goes through.
int check_word(ScanState* s, uint32_t flags, int type) {
    if (flags & FLAG_COLON) {
        // For get-words and lit-words the colon is left to build_word, which strips a final one.
        if (type != TOKEN_WORD) return type;
        const uint8_t* colon = find_byte(s->begin, s->end, ':');
        uint8_t next = at(s, colon + 1);
        if (next == '/' || !is_delimiter_char(next)) {
            extend_over_path(s);
            return TOKEN_URL;
        }
        s->end = colon + 1;
        if (flags & (FLAG_AT | FLAG_PERCENT | FLAG_BACKSLASH | FLAG_DOT | FLAG_COMMA | FLAG_HASH | FLAG_DOLLAR))
            return -TOKEN_WORD;
        return TOKEN_SET;
    }
    if (flags & FLAG_AT) return TOKEN_EMAIL;
    if (flags & FLAG_DOLLAR) return TOKEN_MONEY;
    if (flags & (FLAG_PERCENT | FLAG_BACKSLASH | FLAG_DOT | FLAG_COMMA | FLAG_HASH)) return -TOKEN_WORD;
    if (flags & FLAG_LESS) {
        // `a<b>` ends the word before the `<`, so that `<b>` is read next as a tag. `a>b<c` has a
        // `>` ahead of the `<` and is malformed.
        const uint8_t* less = find_byte(s->begin + 1, s->end, '<');
        if (less && find_byte(s->begin, less, '>')) return -TOKEN_WORD;
        if (less) s->end = less;
        return type;
    }
    if (flags & FLAG_GREATER) return -TOKEN_WORD;
    return type;
}

// Two-character operator words (<<, <=, <>, >=, >>) need a delimiter after them.
int operator_word(ScanState* s) {
    if (!is_delimiter_char(at(s, s->begin + 2))) return -TOKEN_WORD;
    s->end = s->begin + 2;
    return TOKEN_WORD;
}

int classify_angle(ScanState* s) {
    const uint8_t* cp = s->begin;
    uint8_t next = at(s, cp + 1);
    if (*cp == '>') {
        if (is_delimiter_char(next)) { s->end = cp + 1; return TOKEN_WORD; }
        if (next == '>' || next == '=') return operator_word(s);
        return -TOKEN_WORD;
    }
    // A closing bracket or paren after `<` makes it the word too, so that a
    // molded block ending in that word (`[<]`) loads back.
    if (is_delimiter_char(next) && (char_class_value(next) <= DELIMIT_CR || char_class_value(next) == DELIMIT_BLOCK_CLOSE ||
                                    char_class_value(next) == DELIMIT_PAREN_CLOSE)) {
        // A slash is a delimiter too but is not accepted here, so `</b>` goes on to be read as a
        // tag.
        s->end = cp + 1;
        return TOKEN_WORD;
    }
    if (next == '<' || next == '=' || next == '>') return operator_word(s);
    // A tag: up to the first '>' outside double quotes.
    uint32_t line = s->line;
    // A tag may run over several lines, which are counted on the way. If no `>` closes it, the old
    // position is put back so that the error names the line where the tag began.
    const uint8_t* line_start = s->line_start;
    bool quoted = false;
    for (const uint8_t* p = cp + 1; p < s->limit; ++p) {
        uint8_t c = *p;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '>' && !quoted) {
            s->end = p + 1;
            return TOKEN_TAG;
        } else if (c == '\n' || (c == '\r' && at(s, p + 1) != '\n')) {
            count_line(s, p + 1);
        }
    }
    s->line = line;
    s->line_start = line_start;
    return -TOKEN_TAG;
}

// A colon in the token before its last character.
bool has_inner_colon(const ScanState* s) {
    return s->end - s->begin > 1 && find_byte(s->begin, s->end - 1, ':');
}

int classify_sign(ScanState* s, uint32_t flags) {
    if (flags & FLAG_DOLLAR) return TOKEN_MONEY;
    // `-1:30` has a colon inside and is a time; `-a:` has one only at its end and goes on to
    // check_word, which makes it a set-word.
    if (has_inner_colon(s)) return TOKEN_TIME;
    uint8_t next = at(s, s->begin + 1);
    switch (char_class(next)) {
    case CLASS_NUMBER:
        return type_number(s, flags);
    case CLASS_SPECIAL:
        switch (char_class_value(next)) {
        case SPECIAL_DOT: case SPECIAL_COMMA:
            return is_digit_char(at(s, s->begin + 2)) ? type_number(s, flags) : -TOKEN_WORD;
        case SPECIAL_HASH: return classify_issue(s);
        case SPECIAL_DOLLAR: return TOKEN_MONEY;
        case SPECIAL_PLUS: case SPECIAL_MINUS: return check_word(s, flags, TOKEN_WORD);
        default: return -TOKEN_WORD;
        }
    default:
        return check_word(s, flags, TOKEN_WORD);
    }
}

int classify_special(ScanState* s, uint32_t flags) {
    const uint8_t* cp = s->begin;
    uint8_t c = *cp;
    uint8_t next = at(s, cp + 1);
    // A later `@` makes an email even of `%a@b`. A token that starts with `<` is let through,
    // because a tag may contain one, as in `<a@b>`.
    if ((flags & FLAG_AT) && c != '<') return TOKEN_EMAIL;
    switch (char_class_value(c)) {
    case SPECIAL_AT:
        return -TOKEN_EMAIL;
    case SPECIAL_PERCENT:
        if (next == '"') return take_quoted(s, cp + 1) ? TOKEN_FILE : -TOKEN_FILE;
        // prescan_token stopped at the first slash, so `%dir/file` arrives as `%dir` and needs the
        // rest added.
        if (at(s, s->end) == '/') extend_over_path(s);
        return TOKEN_FILE;
    case SPECIAL_COLON:
        if (is_digit_char(next)) return TOKEN_TIME;
        if (flags == FLAG_LETTERS) return TOKEN_GET;
        if (next == '\'') return -TOKEN_WORD;
        return check_word(s, flags, TOKEN_GET);
    case SPECIAL_APOSTROPHE:
        if (is_digit_char(next)) return -TOKEN_LIT;
        if (flags == FLAG_LETTERS) return TOKEN_LIT;
        if (((next == '+' || next == '-') && is_digit_char(at(s, cp + 2))) || next == '\'') return -TOKEN_WORD;
        return check_word(s, flags, TOKEN_LIT);
    case SPECIAL_LESS: case SPECIAL_GREATER:
        return classify_angle(s);
    case SPECIAL_PLUS: case SPECIAL_MINUS:
        return classify_sign(s, flags);
    case SPECIAL_DOT: case SPECIAL_COMMA:
        // prescan_token leaves the first character unflagged, so its bit is added here. Without it
        // `.5` would carry no flags and type_number would call it an integer.
        return is_digit_char(next) ? type_number(s, flags | 1u << char_class_value(c)) : -TOKEN_WORD;
    case SPECIAL_HASH:
        return classify_issue(s);
    case SPECIAL_DOLLAR:
        return TOKEN_MONEY;
    default:  // backslash
        return -TOKEN_WORD;
    }
}

int classify_delimiter(ScanState* s) {
    const uint8_t* cp = s->begin;
    switch (char_class_value(*cp)) {
    case DELIMIT_LF:
        s->end = cp + 1;
        count_line(s, s->end);
        return TOKEN_LINE;
    case DELIMIT_CR:
        s->end = cp + (at(s, cp + 1) == '\n' ? 2 : 1);
        count_line(s, s->end);
        return TOKEN_LINE;
    // A comment is consumed together with its line break and answered as a line, so the value
    // after it gets the new-line mark just as after a plain break.
    case DELIMIT_SEMICOLON: {
        const uint8_t* p = end_of_line(s, cp);
        if (p < s->limit) p += (*p == '\r' && at(s, p + 1) == '\n') ? 2 : 1;
        s->end = p;
        count_line(s, p);
        return TOKEN_LINE;
    }
    case DELIMIT_BLOCK_OPEN: return TOKEN_BLOCK;
    case DELIMIT_BLOCK_CLOSE: return TOKEN_BLOCK_END;
    case DELIMIT_PAREN_OPEN: return TOKEN_PAREN;
    case DELIMIT_PAREN_CLOSE: return TOKEN_PAREN_END;
    case DELIMIT_QUOTE: case DELIMIT_BRACE_OPEN:
        return take_quoted(s, cp) ? TOKEN_STRING : -TOKEN_STRING;
    case DELIMIT_BRACE_CLOSE:
        return -TOKEN_STRING;
    case DELIMIT_SLASH: {
        const uint8_t* p = cp;
        while (at(s, p) == '/') ++p;
        // A refinement ends at the next delimiter, so `/a/b` gives two of them. Slashes with no
        // word character after them, such as `/` or `//`, are a word.
        if (p < s->limit && char_class(*p) >= CLASS_WORD) {
            while (p < s->limit && !is_delimiter_char(*p)) ++p;
            s->end = p;
            return TOKEN_REFINE;
        }
        s->end = p;
        return TOKEN_WORD;
    }
    default:  // NUL inside the given length never gets here: the limit stops before it
        s->end = cp;
        return TOKEN_END;
    }
}

}  // namespace

// Leaves the token between s->begin and s->end. The caller must then move s->begin to s->end, or
// the next call reads the same token again. A negative answer is the negated type that the
// malformed text looked like.
int classify_token(ScanState* s) {
    uint32_t flags = prescan_token(s);
    if (s->begin >= s->limit) return TOKEN_END;
    switch (char_class(*s->begin)) {
    case CLASS_DELIMIT: return classify_delimiter(s);
    case CLASS_SPECIAL: return classify_special(s, flags);
    case CLASS_WORD: return flags == FLAG_LETTERS ? TOKEN_WORD : check_word(s, flags, TOKEN_WORD);
    default: return type_number(s, flags);
    }
}

// The text is not copied, so it must stay in place while the state is in use. Scanning stops at
// the given length or at the first NUL, whichever comes first; a null text scans as an empty one.
void init_scan_state(ScanState* s, const uint8_t* text, uint32_t length) {
    static const uint8_t empty[1] = {0};
    if (!text) { text = empty; length = 0; }
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(text, 0, length));
    s->begin = s->end = text;
    s->limit = nul ? nul : text + length;
    s->mode = SCAN_NORMAL;
    s->line = 1;
    s->line_start = text;
    s->depth = 0;
}

// ---- syntax errors ---------------------------------------------------------------------------

void raise_syntax_error(int code, ScanState* s, int token_type, const uint8_t* text, uint32_t length) {
    // The arguments, the error and the Near string are held in plain locals while more is
    // allocated, so collection stays off until the error is complete.
    GcDisableScope nogc;
    if (token_type < 0 || token_type >= TOKEN_TYPE_COUNT) token_type = TOKEN_END;
    Value arg1, arg2;
    const char* name = token_type_names[token_type];
    set_string_value(&arg1, name, (uint32_t)std::strlen(name));
    set_string_value(&arg2, text, length);
    Value* error = make_error_with_args(code, &arg1, &arg2, nullptr);

    // Near: "(line N) " and the line from its first non-blank character.
    char head[32];
    // At most 6 + 10 + 2 = 18 characters for a 32-bit line number, so the buffer holds them and n
    // is the true length.
    int n = std::snprintf(head, sizeof head, "(line %u) ", s->line);
    const uint8_t* from = s->line_start;
    while (from < s->limit && is_white_space_char(*from)) ++from;
    const uint8_t* to = end_of_line(s, from);
    Series* near = make_string(head, (uint32_t)n);
    if (to > from) append_series_units(near, from, span(from, to));
    set_series_value(error_slot(error, ES_NEAR), T_STRING, near, 0);
    throw_error_value(error);
}

namespace {

[[noreturn]] void raise_missing(ScanState* s, int token_type, char missing) {
    uint8_t text = (uint8_t)missing;
    raise_syntax_error(ERR_MISSING, s, token_type, &text, 1);
}

// The quoted piece runs from `text` to s->end, so s->end must still lie behind the bad token at
// the call.
[[noreturn]] void raise_invalid(ScanState* s, int token_type, const uint8_t* text) {
    raise_syntax_error(ERR_INVALID_SYNTAX, s, token_type, text, span(text, s->end));
}

// ---- building values ----------------------------------------------------------------------------

void make_word(Value* out, const uint8_t* text, uint32_t length, uint8_t type) {
    init_word_cell(out, intern_word(reinterpret_cast<const char*>(text), length), type);
}

// Words of every kind. Inside a path a final ':' is left for the path, which
// then becomes a set-path.
void build_word(ScanState* s, int type, bool in_path, Value* out) {
    const uint8_t* text = s->begin;
    switch (type) {
    case TOKEN_WORD:
        make_word(out, text, span(text, s->end), T_WORD);
        return;
    case TOKEN_SET:
        // In `a/b:` the last element is classified as `b:`. Stepping s->end back takes the colon
        // off the word and leaves it unread for build_path. Outside a path the length is cut
        // instead, and the colon stays consumed.
        if (in_path) s->end--;
        make_word(out, text, span(text, s->end) - (in_path ? 0 : 1), in_path ? T_WORD : T_SET_WORD);
        return;
    case TOKEN_REFINE:
        make_word(out, text + 1, span(text + 1, s->end), T_REFINEMENT);
        return;
    default: {  // get-word and lit-word
        const uint8_t* stop = s->end;
        if (stop > text + 1 && stop[-1] == ':') {
            --stop;
            if (in_path) s->end--;
        }
        // A lone `:` or `'`, and also `::`, leaves no name and is invalid.
        if (stop == text + 1) raise_invalid(s, type, text);
        make_word(out, text + 1, span(text + 1, stop), type == TOKEN_GET ? T_GET_WORD : T_LIT_WORD);
    }
    }
}

using Builder = const uint8_t* (*)(const uint8_t*, uint32_t, Value*);

// A literal that must take the whole token.
void build_literal(ScanState* s, int type, Builder builder, Value* out) {
    const uint8_t* text = s->begin;
    // The builder answers where it stopped reading. Stopping short of the token's end means that
    // characters are left which do not belong to the literal, so the whole token is rejected.
    if (builder(text, span(text, s->end), out) != s->end) raise_invalid(s, type, text);
}

// A path from the word at the token start: its elements are scanned with
// closing '/'.
void build_path(ScanState* s, int first_type, Value* out) {
    // s->begin still stands at the first word, so scan_block classifies it again and makes it the
    // head. In `'a/b` the quote then moves from the head to the type of the path; a get-word head
    // stays as it is.
    Series* elements = scan_block(s, '/');
    uint8_t path_type = T_PATH;
    if (first_type == TOKEN_LIT) {
        path_type = T_LIT_PATH;
        Value* head = ser_cells(elements);
        if (val_type(head) == T_LIT_WORD) set_val_type(head, T_WORD);
    } else if (at(s, s->end) == ':') {
        path_type = T_SET_PATH;
        s->end++;
    }
    set_series_value(out, path_type, elements, 0);
}

void build_construct(ScanState* s, Value* out) {
    const uint8_t* text = s->begin;
    s->begin = s->end;
    Series* contents = scan_block(s, ']');
    Value block;
    set_series_value(&block, T_BLOCK, contents, 0);
    // The block is held in a local, so it is protected while binding and constructing may
    // allocate.
    GcProtectScope protect;
    push_gc_protect(&block);
    bind_block_global(ser_cells(contents));
    // T_END marks `out` as unwritten, so a construct that reports success without giving a value
    // is still caught below.
    init_value(out, T_END);
    if (!make_construct_value(out, &block) || val_type(out) == T_END) raise_invalid(s, TOKEN_CONSTRUCT, text);
}

void build_value(ScanState* s, int type, int closing, Value* out) {
    bool in_path = closing == '/';
    const uint8_t* text = s->begin;
    switch (type) {
    case TOKEN_WORD: case TOKEN_SET: case TOKEN_GET: case TOKEN_LIT: case TOKEN_REFINE:
        build_word(s, type, in_path, out);
        return;
    case TOKEN_BLOCK: case TOKEN_PAREN: {
        // The contents are read by a nested scan_block, which leaves s->end behind the closing
        // bracket, where the enclosing loop goes on.
        s->begin = s->end;
        bool block = type == TOKEN_BLOCK;
        Series* contents = scan_block(s, block ? ']' : ')');
        set_series_value(out, block ? T_BLOCK : T_PAREN, contents, 0);
        return;
    }
    case TOKEN_CONSTRUCT:
        build_construct(s, out);
        return;
    case TOKEN_INTEGER:
        // The date reading is limited to the outside of a path, because in `a/1/2` the slash
        // separates elements.
        if (!in_path && at(s, s->end) == '/') {
            // A date written with slashes: 1/2/2000/10:00.
            extend_over_path(s);
            if (!scan_date(text, span(text, s->end), out)) raise_invalid(s, TOKEN_DATE, text);
            return;
        }
        build_literal(s, type, scan_integer, out);
        return;
    case TOKEN_DECIMAL: build_literal(s, type, scan_decimal, out); return;
    case TOKEN_MONEY: build_literal(s, type, scan_money, out); return;
    case TOKEN_TIME:
        if (in_path && s->end[-1] == ':') {
            // a/1: is a set-path ending in the integer 1
            s->end--;
            build_literal(s, TOKEN_INTEGER, scan_integer, out);
            return;
        }
        build_literal(s, type, scan_time, out);
        return;
    case TOKEN_DATE:
        // prescan_token cut `1-Jan-2000/10:30` at the slash, so the time part is added here.
        // Inside a path the slash belongs to the path.
        if (!in_path && at(s, s->end) == '/' && !is_delimiter_char(at(s, s->end + 1))) {
            const uint8_t* p = s->end + 1;
            while (p < s->limit && !is_delimiter_char(*p)) ++p;
            s->end = p;
        }
        // What follows a valid date inside the token is ignored.
        if (!scan_date(text, span(text, s->end), out)) raise_invalid(s, type, text);
        return;
    case TOKEN_CHAR: build_literal(s, type, scan_char_token, out); return;
    case TOKEN_STRING: build_literal(s, type, scan_string_token, out); return;
    case TOKEN_BINARY: build_literal(s, type, scan_binary_token, out); return;
    case TOKEN_PAIR: build_literal(s, type, scan_pair_token, out); return;
    case TOKEN_TUPLE: build_literal(s, type, scan_tuple_token, out); return;
    case TOKEN_FILE: build_literal(s, type, scan_file_token, out); return;
    case TOKEN_EMAIL: build_literal(s, type, scan_email_token, out); return;
    case TOKEN_URL: build_literal(s, type, scan_url_token, out); return;
    case TOKEN_ISSUE: {
        const uint8_t* hash = find_byte(text, s->end, '#');
        make_text_value(hash + 1, span(hash + 1, s->end), out, T_ISSUE);
        return;
    }
    case TOKEN_TAG:
        make_text_value(text + 1, span(text + 1, s->end - 1), out, T_TAG);
        return;
    default:
        raise_invalid(s, type, text);
    }
}

// Does not check for room: scan_block reserves two cells, for the value and the end marker, before
// it builds. Nested scans put the tail back, so the reservation still holds.
void commit_value(Series* stack, const Value* v) {
    *ser_tail_cell(stack) = *v;
    stack->tail++;
    set_end(ser_tail_cell(stack));
}

}  // namespace

// ---- the block builder ----------------------------------------------------------------------------

Series* scan_block(ScanState* s, int closing) {
    check_stack_depth();
    ensure_scan_stack();
    if (++s->depth > MAX_SCAN_DEPTH) raise_error_0(ERR_STACK_OVERFLOW);
    // The mode applies to the outermost call alone. It is cleared before a value is built, so `[1
    // 2] 3` still reads the whole inner block and then stops before `3`.
    bool one_value = s->mode == SCAN_ONE_VALUE;
    s->mode = SCAN_NORMAL;
    // All nesting levels share the stack: cells from this index up are this call's, those below
    // belong to the enclosing calls.
    uint32_t entry = scan_stack()->tail;
    uint32_t opening_line = s->line;
    const uint8_t* opening_line_start = s->line_start;
    bool line_pending = false;

    for (;;) {
        Series* stack = scan_stack();
        if (ser_capacity(stack) < stack->tail + 2) extend_series_capacity(stack, SCAN_STACK_GROWTH);

        int type = classify_token(s);
        if (type == TOKEN_END) {
            if (closing == ']' || closing == ')') {
                // Reported at the line where the block began.
                s->line = opening_line;
                s->line_start = opening_line_start;
                raise_missing(s, TOKEN_END, (char)closing);
            }
            break;
        }
        if (type < 0) {
            const uint8_t* text = s->begin;
            // Moved on before raising, so that whoever catches the error and keeps the state can
            // continue behind the bad token.
            s->begin = s->end;
            raise_invalid(s, -type, text);
        }
        if (type == TOKEN_LINE) {
            // Several breaks or comments in a row leave a single mark for the next value.
            line_pending = true;
            s->begin = s->end;
            continue;
        }
        if (type == TOKEN_BLOCK_END || type == TOKEN_PAREN_END) {
            s->begin = s->end;
            char match = type == TOKEN_BLOCK_END ? ']' : ')';
            // `[1 )` raises a missing `]`, and a stray `]` at top level raises a missing `[`.
            if (closing == match) break;
            if (closing == 0) raise_missing(s, type, type == TOKEN_BLOCK_END ? '[' : '(');
            raise_missing(s, type, (char)closing);
        }

        const uint8_t* element = s->begin;
        Value built;
        // The test of `closing` keeps the first word of a path from opening a path again at the
        // same place, which would recurse without end.
        if ((type == TOKEN_WORD || type == TOKEN_GET || type == TOKEN_LIT) && closing != '/' &&
            at(s, s->end) == '/')
            build_path(s, type, &built);
        else
            build_value(s, type, closing, &built);
        s->begin = s->end;
        set_val_new_line(&built, line_pending);
        line_pending = false;
        // The stack is looked up again because building the value may have allocated.
        commit_value(scan_stack(), &built);

        if (closing == '/') {
            if (at(s, s->end) != '/') break;
            uint8_t next = at(s, s->end + 1);
            // An element must follow the slash at once: `a/(b)` goes on, while `a/`, `a//b` and
            // `a/"x"` raise.
            if (next != '(' && is_delimiter_char(next)) raise_invalid(s, TOKEN_PATH, element);
            s->begin = ++s->end;
        }
        if (one_value) break;
    }

    Series* stack = scan_stack();
    // In `1 [2 3]` the inner call enters at 1, puts 2 and 3 into cells 1 and 2, copies 3 - 1 = 2
    // cells and sets the tail back to 1, where the outer call commits the new block. The tail
    // drops only after the copy, so the collector still sees the values while make_block
    // allocates.
    Series* block = make_block(ser_cell(stack, entry), stack->tail - entry);
    stack = scan_stack();
    stack->tail = entry;
    set_end(ser_tail_cell(stack));
    // A break before the closing bracket has no value to mark, so the block's end cell carries it.
    set_val_new_line(ser_tail_cell(block), line_pending);
    s->depth--;
    return block;
}

Value* scan_top_level(ScanState* s, int closing) {
    check_stack_depth();
    ensure_scan_stack();
    Series* stack = scan_stack();
    // Drops what a scan that ended in an error left behind, since scan_block restores the tail
    // only on a normal return. Calling this in the middle of another scan would discard the outer
    // one's values.
    stack->tail = 0;
    set_end(ser_cells(stack));
    Series* block = scan_block(s, closing);
    Value* result = scan_result_cell();
    set_series_value(result, T_BLOCK, block, 0);
    return result;
}

// With `closing` 0 the scan runs to the end of the text; an empty or null text gives an empty
// block.
Value* scan_source(const uint8_t* text, uint32_t length) {
    ScanState s;
    init_scan_state(&s, text, length);
    return scan_top_level(&s, 0);
}

// Answers the bare series, which the shared result cell keeps alive until the next top-level scan;
// a caller that scans again must hold it by other means.
Series* scan_text_to_block(const char* text, uint32_t length) {
    return val_series(scan_source(text, length));
}
