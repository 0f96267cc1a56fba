// The parse dialect (see parse.h). Matching reads the input in place and never
// allocates; only copy, set-words, formed to/thru targets and split mode make
// series. Paren actions may change the input or the rules, so the input's tail
// is re-read after every item and rule cells are fetched by index, never kept.
#include "core/parse.h"
#include "core/compare.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/find.h"
#include "core/hash.h"
#include "core/mold.h"
#include "core/natives.h"
#include "core/scan.h"

#include <array>
#include <cstring>

namespace {

// Both a nested block rule and `into` add one to the depth, so a rule that names itself, such as
// a: [a], stops with an error at level 513 instead of using up the C++ stack.
constexpr int MAX_PARSE_DEPTH = 512;
// Stands for "no limit" in `some` and `any`. It is the largest int32_t, so the match counter in
// repeat_item can't pass it.
constexpr int32_t MAX_REPEAT = 2147483647;
// Every matcher answers the end position, or this when the rule failed (as
// int64_t, so a conditional with an unsigned position never wraps it).
constexpr int64_t NO_MATCH = -1;

// ---- keywords ---------------------------------------------------------------------------

enum Keyword { KW_NONE, KW_BAR, KW_SKIP, KW_END, KW_TO, KW_THRU, KW_INTO, KW_COPY, KW_SET, KW_SOME, KW_ANY,
               // KW_NONE has to stay 0, because a zero-filled slot_keyword table must read as all
               // empty. The order must match keyword_names.
               KW_OPT, KW_BREAK, KW_COUNT };

// Indexed by Keyword. Entry 0 is a filler that init_keywords skips, since it starts at 1.
const char* const keyword_names[KW_COUNT] = {"", "|", "skip", "end", "to", "thru", "into", "copy", "set",
                                             "some", "any", "opt", "break"};
// Keywords by the low bits of their canonical symbol, open addressing in a
// table mostly empty, so a word that is no keyword usually costs one probe.
constexpr uint32_t KEYWORD_SLOTS = 64;
bool keywords_made;
uint32_t slot_canon[KEYWORD_SLOTS];
uint8_t slot_keyword[KEYWORD_SLOTS];  // KW_NONE: an empty slot

// Has to run before keyword_of is first used: on an unfilled table every word would look like a
// plain variable. Each entry point calls it, and the flag makes later calls return at once.
void init_keywords() {
    if (keywords_made) return;
    for (int k = 1; k < KW_COUNT; ++k) {
        uint32_t canon = symbol_canon(intern_word(keyword_names[k]));
        uint32_t slot = canon % KEYWORD_SLOTS;
        while (slot_keyword[slot] != KW_NONE) slot = (slot + 1) % KEYWORD_SLOTS;
        // Storing the keyword is what marks the slot as taken. If two symbols share a remainder,
        // say 70 and 134 (both 6), the second goes to slot 7 and keyword_of finds it by the same
        // walk.
        slot_keyword[slot] = (uint8_t)k;
        slot_canon[slot] = canon;
    }
    keywords_made = true;
}

// Only a plain word can be a keyword, so the lit-word 'skip still matches a value in the input.
// The walk ends at the first empty slot, which must exist because 12 keywords share 64 slots.
inline Keyword keyword_of(const Value* v) {
    if (val_type(v) != T_WORD) return KW_NONE;
    uint32_t canon = val_word_canon(v);
    for (uint32_t slot = canon % KEYWORD_SLOTS; slot_keyword[slot] != KW_NONE; slot = (slot + 1) % KEYWORD_SLOTS)
        if (slot_canon[slot] == canon) return (Keyword)slot_keyword[slot];
    return KW_NONE;
}

// ---- the parser's state -------------------------------------------------------------------

struct Parser {
    Value input;       // the series being parsed (a hash! keeps its index for find)
    // The pointer to the input's series is held for the whole run, but its tail is read afresh
    // through it, since an action may change the length.
    Series* series;
    bool text;         // bytes (string types) or values
    bool all;
    bool case_sensitive;
    // Points to a flag owned by the caller. The parser made for `into` gets the same pointer, so
    // one flag serves all levels of a run.
    bool* break_flag;  // set by `break`, cleared by the repetition around it
};

// The text mode guessed here from the input's type is set again by parse_string_rules and
// parse_block_rules; block_into relies on it as it stands.
Parser make_parser(const Value* input, int flags, bool* break_flag) {
    Parser p;
    p.input = *input;
    p.series = val_series(input);
    p.text = is_string_type(val_type(input));
    p.all = flags & PARSE_ALL;
    p.case_sensitive = flags & PARSE_CASE;
    p.break_flag = break_flag;
    return p;
}

// With a tail of 5, position -1 gives 0 and position 9 gives 5. Used wherever a position may be
// out of date or comes from a rule.
inline uint32_t clamp_to_tail(const Parser& p, int64_t position) {
    uint32_t tail = p.series->tail;
    return position < 0 ? 0 : (position > tail ? tail : (uint32_t)position);
}

inline uint32_t skip_white_space(const Parser& p, uint32_t position) {
    const uint8_t* d = ser_bytes(p.series);
    uint32_t tail = p.series->tail;
    while (position < tail && is_white_space_char(d[position])) ++position;
    return position;
}

// Declared early because the value matchers call it for nested block rules while it reaches them
// through repeat_item and match_item. It answers an end position or NO_MATCH.
int64_t run_rules(Parser& p, uint32_t position, const Value* rules, int depth);

// ---- tracing (out of the way of the matcher) --------------------------------------------------

void trace_match(const Parser& p, const Value* item, uint32_t position) {
    Value shown = *item;
    print_formatted_line("Match: %r", &shown);
    char input[61];
    if (p.text) {
        // An action may have left the position beyond the tail, and the unsigned subtraction would
        // then wrap to a huge length.
        uint32_t n = position < p.series->tail ? p.series->tail - position : 0;
        if (n > 60) n = 60;
        if (n) std::memcpy(input, ser_bytes(p.series) + position, n);
        input[n] = 0;
    } else {
        Value rest;
        set_series_value(&rest, T_BLOCK, p.series, position);
        mold_into_buffer(&rest, false, input, sizeof input);
    }
    print_formatted_line("Input: %s", input);
}

void trace_recover(Series* rules, uint32_t index) {
    Value rest;
    set_series_value(&rest, T_BLOCK, rules, index);
    print_formatted_line("Recover: %r", &rest);
}

// ---- items --------------------------------------------------------------------------------------

enum class ItemKind { Value, Skip, End, To, Thru, Into };

// Holds copies of the rule values, so a repetition goes on with the same item even if an action
// changes the rule block in between.
struct Item {
    ItemKind kind;
    Value value;       // the resolved rule value, or the target of to/thru/into
    Value written;     // the rule cell as written, for the trace
    bool target_end;   // `to end` / `thru end`
};

// A word that is no keyword, or a path, stands for its value in a rule.
void resolve_rule_value(const Value* cell, Value* out) {
    // One lookup only: a word that holds another word yields that word, which isn't looked up in
    // turn. Types such as lit-words and blocks pass through as written.
    if (val_type(cell) == T_WORD) *out = *get_word_value(cell);
    else if (val_type(cell) == T_PATH) *out = *get_path_value(cell);
    else *out = *cell;
}

[[noreturn]] void raise_invalid_rule(const Value* cell) {
    Value copy = *cell;
    raise_error_1(ERR_INVALID_ARG, &copy);
}

// Reads the item at rules[i] (already resolved into `resolved` when it is no
// keyword); answers the index after it and its target.
uint32_t prepare_item(const Parser& p, Series* rules, uint32_t i, Keyword k, const Value* resolved, Item* item) {
    const Value* written = ser_cell(rules, i);
    if (trace_eval) item->written = *written;  // kept only for the trace
    item->target_end = false;
    set_none(&item->value);
    switch (k) {
    case KW_NONE:
        item->kind = ItemKind::Value;
        item->value = *resolved;
        return i + 1;
    case KW_SKIP: item->kind = ItemKind::Skip; return i + 1;
    case KW_END: item->kind = ItemKind::End; return i + 1;
    case KW_TO: case KW_THRU: case KW_INTO: {
        // `into` enters a nested series, and the elements of a string are bytes, so it is an error
        // on text input.
        if (k == KW_INTO && p.text) raise_invalid_rule(written);
        if (i + 1 >= rules->tail) raise_invalid_rule(written);
        const Value* target = ser_cell(rules, i + 1);
        Keyword tk = keyword_of(target);
        // `end` is the one keyword that can be a target, and only for `to` and `thru`. `into end`
        // and `to skip` both raise the error below.
        if (tk == KW_END && k != KW_INTO) {
            item->target_end = true;
        } else if (tk != KW_NONE) {
            raise_invalid_rule(target);
        } else {
            resolve_rule_value(target, &item->value);
            if (k == KW_INTO && val_type(&item->value) != T_BLOCK) raise_invalid_rule(target);
        }
        item->kind = k == KW_TO ? ItemKind::To : (k == KW_THRU ? ItemKind::Thru : ItemKind::Into);
        // Keyword and target are two cells, so `to "x"` at index 4 continues at index 6.
        return i + 2;
    }
    // Reached only behind a repetition prefix, as in `some copy` or `2 any`, because run_rules
    // handles these keywords itself when they stand first.
    default:
        raise_invalid_rule(written);
    }
}

// A paren action: evaluated for its effect, matching where it stands. A
// signal it answers ends the parse.
int64_t eval_rule_paren(const Parser& p, const Value* paren, uint32_t position) {
    GcProtectScope scope;
    // Once the action has changed the rules, this value may be the last reference to the paren's
    // block, so it is kept from the collector while it runs.
    push_gc_protect(paren);
    Series* body = val_series(paren);
    Value* first = ser_cell(body, val_index(paren) < body->tail ? val_index(paren) : body->tail);
    Value* r = do_block(first);
    // The exception leaves all nested matchers at once and is caught in the parse native, which
    // hands the signal on as its result.
    if (is_signal(r)) throw ParseSignal{*r};
    // The action may have shortened the input: position 8 with a new tail of 5 becomes 5.
    return clamp_to_tail(p, position);
}

// `to`/`thru` an integer (an index of the input, 1-based) or the end.
int64_t to_index(const Parser& p, const Item& item) {
    uint32_t tail = p.series->tail;
    // Nothing lies beyond the end, so `thru end` fails where `to end` gives the tail.
    if (item.target_end) return item.kind == ItemKind::Thru ? NO_MATCH : (int64_t)tail;
    int64_t n = val_int(&item.value);
    // Positions are 0-based, so `to 3` gives 2 and `thru 3` gives 3. The index counts from the
    // head of the series and ignores the current position, so it can move backwards. One out of
    // range is clamped, not failed. n is 64 bits wide, so n - 1 can't overflow.
    return clamp_to_tail(p, item.kind == ItemKind::Thru ? n : n - 1);
}

// ---- string input ---------------------------------------------------------------------------------

inline bool same_byte(const Parser& p, uint8_t a, uint8_t b) {
    return a == b || (!p.case_sensitive && fold_byte(a) == fold_byte(b));
}

int64_t match_text(const Parser& p, uint32_t position, const uint8_t* text, uint32_t n) {
    // Empty text matches without moving. Callers pass a null pointer for it, so this return must
    // come before any read of the text.
    if (n == 0) return position;
    uint32_t tail = p.series->tail;
    // The position is tested first so that tail - position can't wrap. With tail 5, position 3 and
    // n 3, only 2 bytes are left and the match fails.
    if (position > tail || n > tail - position) return NO_MATCH;
    const uint8_t* d = ser_bytes(p.series) + position;
    if (p.case_sensitive) return std::memcmp(d, text, n) == 0 ? position + n : NO_MATCH;
    for (uint32_t i = 0; i < n; ++i)
        if (fold_byte(d[i]) != fold_byte(text[i])) return NO_MATCH;
    return position + n;
}

inline bool bitset_has_byte(const Value* bitset, uint8_t c) {
    // Bit c & 7 of byte c >> 3: for 'A' (65) that is bit 1 of byte 8. A byte beyond the bitset's
    // length counts as not in the set.
    return (uint32_t)(c >> 3) < val_length(bitset) && (val_bytes_at(bitset)[c >> 3] >> (c & 7) & 1);
}

// Whether another byte folds to the same as c (so a folded search cannot be a plain one).
bool has_case_partner(uint8_t c) {
    // Built once, on the first call. It counts how many bytes fold to each value; a count above 1
    // means that a search for one of them must compare folded bytes.
    static const auto partnered = [] {
        uint16_t folding_to[256] = {};
        for (int b = 0; b < 256; ++b) ++folding_to[fold_byte((uint8_t)b)];
        std::array<bool, 256> t{};
        for (int b = 0; b < 256; ++b) t[b] = folding_to[fold_byte((uint8_t)b)] > 1;
        return t;
    }();
    return partnered[c];
}

int64_t text_to(const Parser& p, const Item& item, uint32_t position) {
    bool thru = item.kind == ItemKind::Thru;
    const Value* target = &item.value;
    // Comes before the tail test, because `to end` and an index are valid even when the input is
    // used up.
    if (item.target_end || val_type(target) == T_INTEGER) return to_index(p, item);
    uint32_t tail = p.series->tail;
    if (position >= tail) return NO_MATCH;
    const uint8_t* d = ser_bytes(p.series);
    if (val_type(target) == T_CHAR) {
        if (val_char(target) > 255) return NO_MATCH;
        uint8_t c = (uint8_t)val_char(target);
        const uint8_t* found;
        // If case matters or no other byte folds to c, the exact byte is the only possible match
        // and memchr finds it without folding.
        if (p.case_sensitive || !has_case_partner(c)) {
            found = static_cast<const uint8_t*>(std::memchr(d + position, c, tail - position));
        } else {
            found = nullptr;
            for (uint32_t i = position; i < tail && !found; ++i)
                if (fold_byte(d[i]) == fold_byte(c)) found = d + i;
        }
        if (!found) return NO_MATCH;
        uint32_t i = (uint32_t)(found - d);
        return thru ? i + 1 : i;
    }
    if (!is_string_type(val_type(target))) raise_invalid_rule(target);
    GcProtectScope scope;
    const uint8_t* text;
    uint32_t n;
    // A string is searched for in place. Another string type is formed first, so that a tag, for
    // one, is looked for with its angle brackets; the new series is protected until the search is
    // over.
    if (val_type(target) == T_STRING) {
        n = val_length(target);
        text = n ? val_bytes_at(target) : nullptr;
    } else {
        Series* formed = form_value(target, nullptr);
        protect_series(formed);
        n = formed->tail;
        text = ser_bytes(formed);
    }
    Value at;
    set_series_value(&at, T_STRING, p.series, position);
    uint32_t found = find_substring(&at, tail - position, text, n, p.case_sensitive, false, 1);
    if (found >= tail) return NO_MATCH;
    // `found` counts from the head of the series. For "bc" in "abcd", `to` gives 1 and `thru`
    // gives 1 + 2 = 3.
    return thru ? found + n : found;
}

int64_t match_text_value(Parser& p, const Value* v, uint32_t position, int depth) {
    uint32_t tail = p.series->tail;
    switch (val_type(v)) {
    case T_STRING: case T_BINARY: case T_EMAIL: case T_ISSUE: case T_FILE: {
        uint32_t n = val_length(v);
        return match_text(p, position, n ? val_bytes_at(v) : nullptr, n);
    }
    case T_TAG: {  // its formed text: the angle brackets around it
        uint32_t n = val_length(v);
        if (position >= tail || ser_bytes(p.series)[position] != '<') return NO_MATCH;
        // The tag's own bytes are compared after the '<', then the '>' must follow, so a tag of n
        // bytes takes n + 2 of the input.
        int64_t r = match_text(p, position + 1, n ? val_bytes_at(v) : nullptr, n);
        if (r < 0 || r >= tail || ser_bytes(p.series)[r] != '>') return NO_MATCH;
        return r + 1;
    }
    case T_CHAR:
        if (position >= tail || val_char(v) > 255) return NO_MATCH;
        return same_byte(p, ser_bytes(p.series)[position], (uint8_t)val_char(v)) ? position + 1 : NO_MATCH;
    case T_BITSET:
        return position < tail && bitset_has_byte(v, ser_bytes(p.series)[position]) ? position + 1 : NO_MATCH;
    case T_DATATYPE: {
        // Of the datatypes, only integer! reads text: it takes a run of digits without a sign, so
        // "12a" from 0 ends at 2. Other datatypes match without moving.
        if (val_datatype(v) != T_INTEGER) return position;
        const uint8_t* d = ser_bytes(p.series);
        uint32_t i = position;
        while (i < tail && d[i] >= '0' && d[i] <= '9') ++i;
        return i > position ? i : NO_MATCH;
    }
    case T_NONE: return position;
    // The nested block gets the same parser and starts here; its end position becomes this item's
    // end.
    case T_BLOCK: return run_rules(p, position, v, depth + 1);
    case T_PAREN: return eval_rule_paren(p, v, position);
    default: raise_invalid_rule(v);
    }
}

// ---- block input -------------------------------------------------------------------------------------

int64_t block_to(const Parser& p, const Item& item, uint32_t position) {
    const Value* target = &item.value;
    if (item.target_end || val_type(target) == T_INTEGER) return to_index(p, item);
    // The find action's frame: series, value, then its refinements (all off
    // but /case and /tail).
    Value frame[15];
    for (Value& v : frame) set_none(&v);
    // The copy keeps the input's own type, which lets find use the index of a hash!. Only its
    // position is changed.
    frame[0] = p.input;
    set_val_index(frame, position);
    frame[1] = *target;
    // A lit-word in a rule means the word itself, and the input holds it as a plain word.
    if (val_type(target) == T_LIT_WORD) set_val_type(frame + 1, T_WORD);
    if (p.case_sensitive) set_logic(frame + 5, true);
    if (item.kind == ItemKind::Thru) set_logic(frame + 12, true);
    GcProtectScope scope;
    push_gc_protect(frame + 1);
    Value* r = find_or_modify_series(frame, A_FIND);
    // `thru` sets the tail refinement, so the index found is already the one after the match and
    // nothing is added here.
    return is_none(r) ? NO_MATCH : (int64_t)val_index(r);
}

int64_t block_into(Parser& p, const Item& item, uint32_t position, int depth) {
    if (position >= p.series->tail) return NO_MATCH;
    // A copy, because an action inside the nested rules may change or remove this cell of the
    // outer input.
    Value inner = *ser_cell(p.series, position);
    switch (val_type(&inner)) {
    case T_BLOCK: case T_PAREN: case T_PATH: case T_SET_PATH: case T_LIT_PATH: case T_HASH: break;
    default: return NO_MATCH;
    }
    GcProtectScope scope;
    push_gc_protect(&inner);
    Parser sub = make_parser(&inner, (p.all ? PARSE_ALL : 0) | (p.case_sensitive ? PARSE_CASE : 0), p.break_flag);
    uint32_t start = val_index(&inner) < sub.series->tail ? val_index(&inner) : sub.series->tail;
    int64_t end = run_rules(sub, start, &item.value, depth + 1);
    // The nested rules must use up the whole inner series. Stopping early fails the item just as
    // NO_MATCH does, since -1 equals no tail.
    if (end != sub.series->tail) return NO_MATCH;
    // However long the inner series is, the outer position moves by one value: for [[a b] c] from
    // 0 to 1.
    return clamp_to_tail(p, (int64_t)position + 1);
}

int64_t match_block_value(Parser& p, const Value* v, uint32_t position, int depth) {
    uint32_t tail = p.series->tail;
    // These rules can succeed with no value left, so they come before the tail test; a paren at
    // the very end of the input still runs.
    switch (val_type(v)) {
    case T_NONE: return position;
    case T_BLOCK: return run_rules(p, position, v, depth + 1);
    case T_PAREN: return eval_rule_paren(p, v, position);
    default: break;
    }
    if (position >= tail) return NO_MATCH;
    const Value* cell = ser_cell(p.series, position);
    bool matched;
    switch (val_type(v)) {
    case T_DATATYPE: matched = type_matches(val_type(cell), v); break;
    case T_LIT_WORD: matched = val_type(cell) == T_WORD && val_word_canon(cell) == val_word_canon(v); break;
    case T_LIT_PATH: matched = val_type(cell) == T_PATH && compare_blocks(cell, v, p.case_sensitive) == 0; break;
    default: matched = compare_values(cell, v, p.case_sensitive) == 0; break;
    }
    return matched ? position + 1 : NO_MATCH;
}

// ---- one item, and its repetition ---------------------------------------------------------------------

int64_t match_item(Parser& p, const Item& item, uint32_t position, int depth) {
    switch (item.kind) {
    case ItemKind::Skip: return position < p.series->tail ? position + 1 : NO_MATCH;
    // Uses >= rather than ==, because the position may lie beyond the tail of an input that has
    // just been shortened.
    case ItemKind::End: return position >= p.series->tail ? position : NO_MATCH;
    case ItemKind::To: case ItemKind::Thru: return p.text ? text_to(p, item, position) : block_to(p, item, position);
    case ItemKind::Into: return block_into(p, item, position, depth);
    case ItemKind::Value: break;
    }
    return p.text ? match_text_value(p, &item.value, position, depth) : match_block_value(p, &item.value, position, depth);
}

// Matches the item from min to max times; answers the end position or -1.
// *start receives where the matched part begins (after leading white space).
// A match that does not move ends the repetition as if the maximum were
// reached, unless an action shortened the input (removing in place and
// going back is finite): on input of the same length it would match the same
// way again, and on growing input it could grow it without end. While the
// input keeps its length, more matches than it has positions mean the rule
// jumps back and forth in a cycle, which ends the same way.
int64_t repeat_item(Parser& p, const Item& item, uint32_t position, int32_t min, int32_t max, int depth,
                    uint32_t* start) {
    *start = position;
    int32_t count = 0;
    uint32_t length = p.series->tail;
    uint64_t steady = 0;  // matches since the input last changed its length
    while (count < max) {
        // White space is skipped before each attempt, not after a match. That is why a failed
        // attempt can leave it unread.
        uint32_t at = p.text && !p.all ? skip_white_space(p, position) : position;
        if (count == 0) *start = at;
        if (trace_eval) trace_match(p, &item.written, at);
        int64_t r = match_item(p, item, at, depth);
        // A `break` ends the repetition with success even below the minimum: `3 [skip break]`
        // matches once and is done. The flag is cleared here so that it doesn't end an outer
        // repetition too.
        if (*p.break_flag) {
            *p.break_flag = false;
            if (r >= 0) return r;
        }
        // Answers the position before the skipped white space. For `any "a"` on "a b" the second
        // try looks at index 2 and fails, and the result is 1.
        if (r < 0) return count < min ? NO_MATCH : (int64_t)position;
        ++count;
        // Compared with the position before white space was skipped, so a match that passed only
        // blanks still counts as a move.
        if (r == position && p.series->tail >= length) return r;
        if (p.series->tail != length) {
            length = p.series->tail;
            steady = 0;
        } else if (++steady > (uint64_t)length + 1) {
            return r;
        }
        position = (uint32_t)r;
    }
    // The loop ran to its maximum, so a count below the minimum means a reversed range: `3 1 skip`
    // matches once and fails.
    return count < min ? NO_MATCH : (int64_t)position;
}

// ---- rule blocks ---------------------------------------------------------------------------------------------

void set_input_word(const Parser& p, const Value* word, uint32_t position) {
    Value v;
    // Refers to the input's own series, not a copy, so an action can change the input through the
    // word and a get-word can come back to this position.
    set_series_value(&v, p.text ? T_STRING : T_BLOCK, p.series, position);
    Value w = *word;
    set_word_value(&w, &v);
}

uint32_t get_input_position(const Parser& p, const Value* word) {
    Value v = *get_word_value(word);
    bool fits = p.text ? is_string_type(val_type(&v)) : val_type(&v) == T_BLOCK;
    // A get-word may jump forwards or backwards, but only within the series being parsed. A
    // position in some other series, even one with equal contents, is an error.
    if (!fits || val_series_handle(&v) != ser_handle(p.series)) raise_invalid_rule(word);
    return clamp_to_tail(p, val_index(&v));
}

// `copy` and `set` after their item: none when nothing moved.
void assign_capture(const Parser& p, Keyword mode, const Value* word, uint32_t start, uint32_t end) {
    Value v;
    set_none(&v);
    // An item such as `to 1` can end before it started. With start 4 and end 0 the capture covers
    // 0 to 4.
    uint32_t low = clamp_to_tail(p, start < end ? start : end), high = clamp_to_tail(p, start < end ? end : start);
    if (low < high) {
        // `set` takes just the first value of the matched part, while `copy` makes a new series of
        // all of it.
        if (mode == KW_SET) v = *ser_cell(p.series, low);
        else if (p.text) set_series_value(&v, T_STRING, make_string(ser_bytes(p.series) + low, high - low), 0);
        else set_series_value(&v, T_BLOCK, copy_block_part(p.series, low, high - low, false), 0);
    }
    set_word_value(word, &v);
}

int32_t clamp_count(int32_t n) { return n < 0 ? 0 : n; }

// Walks the rule block from left to right, moving the position item by item. When an item fails,
// the search goes on to the next alternative in the same block; with none left, the caller gets
// NO_MATCH.
int64_t run_rules(Parser& p, uint32_t position, const Value* rules_value, int depth) {
    if (depth > MAX_PARSE_DEPTH) {
        Value name;
        init_word_cell(&name, intern_word("parse"));
        raise_error_1(ERR_LIMIT_HIT, &name);
    }
    GcProtectScope scope;
    push_gc_protect(rules_value);
    Series* rules = val_series(rules_value);
    uint32_t i = val_index(rules_value);
    // The position every alternative of this block starts from.
    uint32_t begin = position;
    Keyword capture = KW_NONE;
    Value capture_word;
    for (;;) {
        // The rules ran out without a failure, so the block matched. An empty block therefore
        // matches in place.
        if (i >= rules->tail) return position;
        const Value* cell = ser_cell(rules, i);
        Keyword k = keyword_of(cell);
        switch (k) {
        // Reaching a `|` means the items before it all matched, so the later alternatives aren't
        // tried.
        case KW_BAR: return position;
        // The block counts as matched up to here. A single item also goes through repeat_item, so
        // the flag is used up by the item that holds this block: in `some [["a" break]]` only the
        // inner block ends, and `some` goes on.
        case KW_BREAK: *p.break_flag = true; return position;
        case KW_COPY: case KW_SET:
            if (k == KW_SET && p.text) raise_invalid_rule(cell);
            if (i + 1 >= rules->tail || val_type(ser_cell(rules, i + 1)) != T_WORD) raise_invalid_rule(cell);
            // Only noted here; the word is set after the next item has matched, when its start and
            // end are known.
            capture = k;
            capture_word = *ser_cell(rules, i + 1);
            i += 2;
            continue;
        default: break;
        }
        if (val_type(cell) == T_SET_WORD) { set_input_word(p, cell, position); ++i; continue; }
        if (val_type(cell) == T_GET_WORD) { position = get_input_position(p, cell); ++i; continue; }

        // The repetition prefix, then the item it applies to.
        int32_t min = 1, max = 1;
        Value resolved;
        set_none(&resolved);
        // From here to the item, a prefix becomes a range: `some` is 1 to no limit, `any` 0 to no
        // limit, `opt` 0 to 1, `3 skip` 3 to 3 and `2 4 skip` 2 to 4. Counts may come from words,
        // since they are resolved first, and a negative count becomes 0.
        if (k == KW_SOME || k == KW_ANY || k == KW_OPT) {
            min = k == KW_SOME ? 1 : 0;
            max = k == KW_OPT ? 1 : MAX_REPEAT;
            if (++i >= rules->tail) raise_invalid_rule(cell);
            cell = ser_cell(rules, i);
            k = keyword_of(cell);
            if (k == KW_NONE) resolve_rule_value(cell, &resolved);
        } else if (k == KW_NONE) {
            resolve_rule_value(cell, &resolved);
            if (val_type(&resolved) == T_INTEGER) {
                min = max = clamp_count(val_int(&resolved));
                if (++i >= rules->tail) raise_invalid_rule(cell);
                cell = ser_cell(rules, i);
                k = keyword_of(cell);
                if (k == KW_NONE) resolve_rule_value(cell, &resolved);
                if (k == KW_NONE && val_type(&resolved) == T_INTEGER) {
                    max = clamp_count(val_int(&resolved));
                    if (++i >= rules->tail) raise_invalid_rule(cell);
                    cell = ser_cell(rules, i);
                    k = keyword_of(cell);
                    if (k == KW_NONE) resolve_rule_value(cell, &resolved);
                }
            }
        }
        // An integer is a count, not something to match, so `some 3 skip` and `1 2 3 skip` end in
        // this error.
        if (k == KW_NONE && val_type(&resolved) == T_INTEGER) raise_invalid_rule(cell);
        Item item;
        // The index moves past the item before it is matched. The search for the next `|` after a
        // failure thus starts behind the item's target.
        i = prepare_item(p, rules, i, k, &resolved, &item);

        uint32_t start = position;
        // With a maximum of 0, as in `0 skip`, the item is read but not tried. It succeeds in
        // place, and a waiting `copy` or `set` gives none.
        if (max >= 1) {
            int64_t r = repeat_item(p, item, position, min, max, depth, &start);
            if (r < 0) {
                // This alternative failed: the next one starts after the next `|`.
                while (i < rules->tail && keyword_of(ser_cell(rules, i)) != KW_BAR) ++i;
                // No alternative is left. Only this block's own cells were searched, so a `|`
                // inside a nested block doesn't count.
                if (i >= rules->tail) return NO_MATCH;
                ++i;
                if (trace_eval) trace_recover(rules, i);
                // The position goes back, but words already set and actions already run by the
                // failed alternative keep their effects.
                position = begin;
                capture = KW_NONE;
                continue;
            }
            position = (uint32_t)r;
        }
        if (capture != KW_NONE) {
            assign_capture(p, capture, &capture_word, start, position);
            capture = KW_NONE;
        }
    }
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------------------------------

int64_t parse_string_rules(const Value* input, uint32_t position, const Value* rules, int flags, int depth,
                           bool* break_flag) {
    init_keywords();
    Parser p = make_parser(input, flags, break_flag);
    p.text = true;
    return run_rules(p, clamp_to_tail(p, position), rules, depth);
}

int64_t parse_block_rules(const Value* input, uint32_t position, const Value* rules, int flags, int depth,
                          bool* break_flag) {
    init_keywords();
    Parser p = make_parser(input, flags, break_flag);
    p.text = false;
    return run_rules(p, clamp_to_tail(p, position), rules, depth);
}

int64_t parse_series(const Value* input, const Value* rules, int flags, int depth) {
    // A `break` outside any repetition leaves this flag set, which does no more than end the rules
    // at that position.
    bool break_flag = false;
    uint8_t type = val_type(input);
    if (is_string_type(type)) return parse_string_rules(input, val_index(input), rules, flags, depth, &break_flag);
    if (!is_block_type(type)) raise_invalid_rule(input);  // an image! has no values to match
    if (type != T_LIST) return parse_block_rules(input, val_index(input), rules, flags, depth, &break_flag);
    GcProtectScope scope;
    Value block = *list_to_block(input);
    // The block made from the list is held only by this local value, so it must be protected while
    // rules and actions run.
    push_gc_protect(&block);
    return parse_block_rules(&block, val_index(&block), rules, flags, depth, &break_flag);
}

// Splits text into a block of new strings. With no delimiters given, the input a, "b c" d yields
// "a", "b c" and "d". Two delimiters in a row give an empty string between them, but one at the
// very end adds nothing: "a,,b" has three fields and "a," has one.
Series* parse_split(const Value* input, uint32_t position, const Value* delimiters, int flags) {
    bool delimiter[256] = {};
    if (val_type(delimiters) == T_NONE) {
        delimiter[(uint8_t)','] = delimiter[(uint8_t)';'] = true;
    } else {
        const uint8_t* d = val_length(delimiters) ? val_bytes_at(delimiters) : nullptr;
        for (uint32_t i = 0, n = val_length(delimiters); i < n; ++i) delimiter[d[i]] = true;
    }
    bool all = flags & PARSE_ALL;
    auto white = [](uint8_t c) { return is_white_space_char(c); };
    auto white_or_line = [](uint8_t c) { return is_white_space_char(c) || c == '\n' || c == '\r'; };

    // The block and each new string are held only by C++ locals until they are appended, so no
    // collection may run in between.
    GcDisableScope no_collection;
    Series* out = make_block(nullptr, 4);
    Series* s = val_series(input);
    uint32_t tail = s->tail;
    uint32_t i = position < tail ? position : tail;
    for (;;) {
        const uint8_t* d = ser_bytes(s);
        if (!all)
            while (i < tail && white_or_line(d[i])) ++i;
        if (i >= tail) break;
        uint32_t start, end;
        // A quote counts only as the first byte of a field. Delimiters and blanks up to the
        // closing quote belong to the text, and without a closing quote the field runs to the end.
        if (d[i] == '"') {
            start = ++i;
            while (i < tail && d[i] != '"') ++i;
            end = i;
            if (i < tail) ++i;  // the closing quote
        } else {
            start = i;
            while (i < tail && !delimiter[d[i]] && (all || !white_or_line(d[i]))) ++i;
            end = i;
        }
        // Blanks after a field are passed first so that a delimiter behind them closes the same
        // field. Otherwise "a , b" would give an empty field between "a" and "b".
        if (!all)
            while (i < tail && white(d[i])) ++i;
        Value field;
        set_series_value(&field, T_STRING, make_string(d + start, end - start), 0);
        append_value(out, &field);
        if (i < tail && delimiter[d[i]]) ++i;
        if (i >= tail) break;
    }
    return out;
}

// parse input rules /all /case
ZV_NATIVE(parse) {
    (void)position;
    init_keywords();
    GcProtectScope scope;
    Value input = *arg(args, parse_args::input);
    Value rules = *arg(args, parse_args::rules);
    int flags = (ref(args, parse_args::all) ? PARSE_ALL : 0) | (ref(args, parse_args::case_) ? PARSE_CASE : 0);
    if (val_type(&input) == T_LIST) {  // parsed as a block of its values from the current one
        input = *list_to_block(&input);
        push_gc_protect(&input);
    }
    // Rules that are not a block select split mode: they are the delimiters, or none for the
    // default ones. Only text can be split.
    if (val_type(&rules) != T_BLOCK) {
        if (!is_string_type(val_type(&input))) raise_type_error(ERR_EXPECT_SET, T_STRING, val_type(&input));
        Series* fields = parse_split(&input, val_index(&input), &rules, flags);
        set_series_value(RESULT_VALUE, T_BLOCK, fields, 0);
        return RESULT_VALUE;
    }
    int64_t end;
    try {
        end = parse_series(&input, &rules, flags, 1);
    } catch (ParseSignal& s) {
        *RESULT_VALUE = s.signal;
        return RESULT_VALUE;
    }
    // True only when the rules reached the tail as it is now, after any actions. On "a " the rules
    // ["a"] stop at 1 of 2 and give false, while ["a" end] gives true, because `end` passes the
    // blank first.
    return logic_value(end >= 0 && end >= val_series(&input)->tail);
}
