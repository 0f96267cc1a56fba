// Contexts, words and binding. The global context is one frame found through
// the symbol-to-slot table; every other frame is searched by canonical symbol.
// Function frames keep the spec word's type on each key; object frames have
// `self` in slot 0.
#include "context.h"
#include "diag.h"
#include "error.h"
#include "eval.h"
#include "natives.h"

#include <unordered_map>

// make_global_context sets all three together and they must describe the same frame. Functions
// here compare a frame with the pointer to choose the symbol-table lookup, while word_value_cell
// uses the handle and the cell pointer.
Frame* global_frame = nullptr;
FrameHandle global_frame_handle = 0;
Value* global_value_cells = nullptr;

// ---- the global context ----------------------------------------------------------

Value* global_word_cell(uint32_t sym) {
    // Spellings that share a canonical symbol share a slot, so the lookup goes through
    // symbol_canon first. A negative slot means the word has never been added to the global
    // context, and the answer is null.
    int32_t slot = symbol_global_slot(symbol_canon(sym));
    return slot < 0 ? nullptr : frame_key(global_frame, (uint32_t)slot);
}

Value* global_value_cell(uint32_t sym) {
    int32_t slot = symbol_global_slot(symbol_canon(sym));
    return slot < 0 ? nullptr : frame_value(global_frame, (uint32_t)slot);
}

Value* global_word_at(uint32_t slot) { return frame_key(global_frame, slot); }

// Appends a key and an unset value to a frame; answers the new slot.
static uint32_t append_frame_slot(Frame* f, uint32_t sym, uint32_t canon) {
    Value key;
    set_frame_key(&key, T_WORD, sym, canon);
    Value unset;
    set_unset(&unset);
    // Key and value are appended as a pair, so one slot number fits both series. The slot is the
    // new tail minus one: a frame emptied by empty_frame gives 0, then 1. For the global frame the
    // number must also go into the symbol table, because lookups there never scan the keys.
    append_value(frame_words(f), &key);
    append_value(frame_values(f), &unset);
    uint32_t slot = frame_values(f)->tail - 1;
    if (f == global_frame) set_symbol_global_slot(canon, (int32_t)slot);
    return slot;
}

Value* define_global_word(const char* text, uint8_t type, uint32_t payload) {
    uint32_t sym = intern_word(text);
    uint32_t canon = symbol_canon(sym);
    // A second definition of the same word is fatal, since it would append another slot and leave
    // the first one unreachable by name.
    if (symbol_global_slot(canon) >= 0) fatal_error(404);
    uint32_t slot = append_frame_slot(global_frame, canon, canon);
    Value* v = frame_value(global_frame, slot);
    init_value(v, type);
    set_val_int(v, (int32_t)payload);  // word 1, as integer!, logic! and char! hold it
    return v;
}

void empty_frame(Frame* f) {
    frame_words(f)->tail = 0;
    frame_values(f)->tail = 0;
    // Walks over a block stop at the END cell rather than at the tail, so the tail and the
    // terminator have to be reset together.
    set_end(ser_cells(frame_words(f)));
    set_end(ser_cells(frame_values(f)));
}

void make_global_context() {
    eval_position = nullptr;
    catch_depth = 0;
    global_frame = make_frame(nullptr, 32768, false);
    empty_frame(global_frame);
    // Nothing else in this function tells the collector about the new frame, so both of its series
    // are registered as roots.
    add_root_block(frame_words(global_frame));
    add_root_block(frame_values(global_frame));
    fixed_series[0] = frame_words(global_frame);
    fixed_series[1] = frame_values(global_frame);
    global_frame_handle = frm_handle(global_frame);
    global_value_cells = ser_cells(frame_values(global_frame));
}

// ---- words ---------------------------------------------------------------------------

Value* get_word_value(const Value* word) {
    // The binding has to be tested first, because word_value_cell reads the frame handle and index
    // without checking them.
    if (!is_word_bound(word)) raise_error_1(ERR_NOT_DEFINED, word);
    Value* v = word_value_cell(word);
    if (is_unset(v)) raise_error_1(ERR_NO_VALUE, word);
    return v;
}

Value* set_word_value(const Value* word, const Value* value) {
    if (!is_word_bound(word)) raise_error_1(ERR_NOT_DEFINED, word);
    Frame* f = frm(val_word_frame(word));
    if (is_key_protected(frame_key(f, val_word_index(word)))) raise_error_1(ERR_LOCKED_WORD, word);
    Value* slot = frame_value(f, val_word_index(word));
    *slot = *value;
    // make_object sets this flag on the fields of a finished object. Clearing it here marks the
    // field as assigned since then.
    slot->flags &= ~VF_UNCHANGED;
    return slot;
}

int context_index_of_symbol(Frame* f, uint32_t canon) {
    // Takes a canonical symbol. The global frame answers from the symbol table at once; other
    // frames are scanned from slot 0, so the cost grows with their length. Both ways a missing
    // word gives a negative number.
    if (f == global_frame) return symbol_global_slot(canon);
    Series* words = frame_words(f);
    Value* keys = ser_cells(words);
    for (uint32_t i = 0; i < words->tail; ++i)
        if (key_canon(keys + i) == canon) return (int)i;
    return -1;
}

int context_word_index(Frame* f, const Value* word) { return context_index_of_symbol(f, val_word_canon(word)); }

Value* context_value_cell(Frame* f, const Value* word) {
    int i = context_word_index(f, word);
    return i < 0 ? nullptr : frame_value(f, (uint32_t)i);
}

// Evaluates a path from left to right, feeding each result into the next step. For o/a/b the word
// o is looked up, then A_PATH runs on [o-value a unset], and its result becomes slot 0 of the next
// call with b. The first element must be a plain word, and a function at any step raises an error
// instead of being called.
Value* get_path_value(const Value* path) {
    Value* first = val_block_at(path);
    if (is_end(first)) raise_error_1(ERR_INVALID_PATH, path);
    if (val_type(first) != T_WORD) raise_error_1(ERR_INVALID_PATH, first);
    Value current = *get_word_value(first);
    if (is_function_type(val_type(&current))) raise_error_1(ERR_INVALID_PATH, first);
    GcProtectScope scope;
    Series* frame_block = make_block(nullptr, 3);
    protect_series(frame_block);
    // The tail is set by hand so that the three cells count as contents of the protected block,
    // which keeps the values in them reachable while an action runs.
    frame_block->tail = 3;
    for (Value* element = first + 1; !is_end(element); ++element) {
        Value* slots = ser_cells(frame_block);
        // The slots are refilled on every pass, so a step does not depend on what the previous
        // action left in them.
        slots[0] = current;
        slots[1] = *element;
        set_unset(slots + 2);
        // A get-word element supplies its value as the selector: with key holding 2, o/:key
        // selects with 2 and not with the word key.
        if (val_type(element) == T_GET_WORD) slots[1] = *get_word_value(element);
        Value* result = dispatch_action(slots, A_PATH);
        current = *result;
        if (is_function_type(val_type(&current))) raise_error_1(ERR_INVALID_PATH, element);
    }
    free_series(frame_block);
    *RESULT_VALUE = current;
    return RESULT_VALUE;
}

// ---- binding ----------------------------------------------------------------------

int bind_word(Frame* f, Value* word, bool add) {
    uint32_t canon = val_word_canon(word);
    int slot = context_index_of_symbol(f, canon);
    if (slot < 0) {
        // A word the frame lacks is left untouched when add is false, so it keeps its earlier
        // binding, and the number answered is its old index, not a slot of this frame. The global
        // frame ignores add and always gains the word.
        if (f != global_frame && !add) return (int)val_word_index(word);
        slot = (int)append_frame_slot(f, val_word_sym(word), canon);
    }
    set_word_binding(word, frm_handle(f), (uint32_t)slot);
    return slot;
}

// Both tests are ranges over the datatype numbers, so they depend on the order in which the types
// are declared.
static bool is_bindable_word(uint8_t t) { return t >= T_WORD && t <= T_LIT_WORD; }
static bool is_bindable_block(uint8_t t) { return t >= T_BLOCK && t <= T_LIT_PATH; }

void bind_block(Frame* f, Value* first, bool add) {
    // Nested blocks recurse, so the depth check stops very deep or self-containing blocks before
    // the native stack runs out.
    check_stack_depth();
    for (Value* v = first; !is_end(v); ++v) {
        uint8_t t = val_type(v);
        if (is_bindable_word(t)) bind_word(f, v, add || f == global_frame);
        else if (is_bindable_block(t)) bind_block(f, val_block_at(v), add);
    }
}

void bind_block_global(Value* first) { bind_block(global_frame, first, true); }
int bind_word_global(Value* word) { return bind_word(global_frame, word, true); }

// The slot keeps its number when the new frame has the same word there (a
// parent and its copy); otherwise the word is found by name, since an object
// made from another object lays its fields out in its own order.
void rebind_block_words(Frame* new_frame, Value* first, Frame* old_frame) {
    check_stack_depth();
    FrameHandle old_h = frm_handle(old_frame), new_h = frm_handle(new_frame);
    uint32_t new_length = frame_length(new_frame);
    for (Value* v = first; !is_end(v); ++v) {
        uint8_t t = val_type(v);
        if (is_bindable_word(t)) {
            // Words that are unbound or bound to some third frame are skipped, which lets
            // copy_function_rebound run two passes over one body without the passes disturbing
            // each other.
            if (!is_word_bound(v) || val_word_frame(v) != old_h) continue;
            uint32_t canon = val_word_canon(v);
            int slot = (int)val_word_index(v);
            // The length test must come first, since frame_key may not be read past the new
            // frame's end.
            if ((uint32_t)slot >= new_length || key_canon(frame_key(new_frame, (uint32_t)slot)) != canon)
                slot = context_index_of_symbol(new_frame, canon);
            // A word with no counterpart in the new frame stays bound to the old one.
            if (slot >= 0) set_word_binding(v, new_h, (uint32_t)slot);
        } else if (is_bindable_block(t)) {
            rebind_block_words(new_frame, val_block_at(v), old_frame);
        }
    }
}

// ---- functions ------------------------------------------------------------------------

std::vector<KeyTypes> key_types_table(1);  // entry 0: no type block

// The entry for a type block's datatypes at a spec position; frames share
// entries, so the table stays as small as the variety of specs.
static uint32_t key_types_entry(const Value* first, uint32_t spec_position) {
    uint64_t accepted = 0;
    for (const Value* e = first; !is_end(e); ++e) {
        if (val_type(e) != T_DATATYPE) continue;
        // A datatype with a nonzero low number stands for a range: low 2 and high 4 set bits 2, 3
        // and 4, giving 28. Otherwise its single type number sets one bit. Numbers from 64 up have
        // no bit in the mask.
        if (uint32_t low = val_datatype_low(e)) {
            for (uint32_t t = low; t <= val_datatype_high(e) && t < 64; ++t) accepted |= 1ull << t;
        } else if (val_datatype(e) < 64) {
            accepted |= 1ull << val_datatype(e);
        }
    }
    static std::unordered_map<uint64_t, uint32_t> entries(1024);
    uint64_t name = accepted * 0x9E3779B97F4A7C15ull ^ spec_position;
    // The index is taken from the table size before the entry exists, so the push for a newly
    // added name must follow with no other push in between.
    auto [at, added] = entries.try_emplace(name, (uint32_t)key_types_table.size());
    // Different pairs of mask and position can mix to the same name, so a hit counts only after
    // both fields compare equal.
    if (!added && (key_types_table[at->second].accepted != accepted ||
                   key_types_table[at->second].spec_position != spec_position)) {
        key_types_table.push_back({accepted, spec_position});  // a collision: an entry of its own
        return (uint32_t)key_types_table.size() - 1;
    }
    if (added) key_types_table.push_back({accepted, spec_position});
    return at->second;
}

Frame* make_frame_from_spec(Frame* source, Value* spec) {
    uint32_t n = 0;
    // This count sizes the frame and must use the same type range as the loop below, or the slots
    // would not match the keys written.
    for (Value* v = spec; !is_end(v); ++v)
        if (val_type(v) >= T_SYMBOL && val_type(v) <= T_REFINEMENT) n++;
    // The new frame is held only by a local variable until the caller stores its handle, so no
    // collection may run while it is filled.
    GcDisableScope nogc;
    Frame* f = make_frame(source, n, false);
    uint32_t slot = 0;
    uint32_t position = 0;
    // position counts every cell of the spec from 0, while slot counts only words. In [a
    // [integer!] b [string!]] the words take slots 0 and 1, and their type blocks stand at
    // positions 1 and 3.
    for (Value* v = spec; !is_end(v); ++v, ++position) {
        uint8_t t = val_type(v);
        if (t < T_SYMBOL || t > T_REFINEMENT) continue;
        if (t == T_SET_WORD) raise_error_1(ERR_INVALID_ARG, v);
        uint32_t canon = val_word_canon(v);
        // Names are compared by canonical symbol, so two spellings of one word count as
        // duplicates.
        for (uint32_t k = 0; k < slot; ++k)
            if (key_canon(frame_key(f, k)) == canon) raise_error_1(ERR_DUP_VARS, v);
        Value* key = frame_key(f, slot++);
        set_frame_key(key, t, val_word_sym(v), canon);
        Value* next = v + 1;
        if (val_type(next) != T_BLOCK) continue;
        // Type blocks are rewritten in place: words become the datatypes they name in the global
        // context, and other values become the datatype of their own type. A caller that must keep
        // its spec unchanged has to pass a copy, as make_function does.
        for (Value* entry = val_block_at(next); !is_end(entry); ++entry) {
            if (val_type(entry) == T_DATATYPE) continue;
            if (val_type(entry) == T_WORD) {
                Value* dt = global_value_cell(val_word_sym(entry));
                if (!dt || val_type(dt) != T_DATATYPE) raise_error_1(ERR_INVALID_ARG, entry);
                // The assignment replaces the whole cell, flags included, so the new-line mark is
                // saved and put back.
                uint8_t keep = entry->flags2 & VF2_NEW_LINE;
                *entry = *dt;
                entry->flags2 = keep;
            } else {
                make_datatype_value(entry, val_type(entry));
            }
        }
        set_key_types_index(key, key_types_entry(val_block_at(next), position + 1));
    }
    return f;
}

Value* make_native_from_spec(const char* spec_text, uint32_t native_index, uint8_t type) {
    Series* block = scan_text_to_block(spec_text, (uint32_t)std::strlen(spec_text));
    Value* first = ser_cells(block);
    if (val_type(first) != T_WORD) fatal_error(405);
    GcDisableScope nogc;
    // The first word of the spec text is the native's name. Binding it creates the global slot if
    // needed, and the cell must be fetched before the name is removed, because afterwards first
    // points at the next spec item.
    bind_word_global(first);
    Value* cell = word_value_cell(first);
    if (val_type(cell) == T_NATIVE) fatal_error(406);
    remove_series_units(block, 0, 1);
    Frame* f = make_frame_from_spec(global_frame, ser_cells(block));
    set_native_value(cell, type, ser_handle(block), frm_handle(f), native_index);
    return cell;
}

Value* make_builtin_function(const Value* spec, uint32_t function, uint8_t type) {
    GcDisableScope nogc;
    // The spec block is used directly, not copied, so resolving its type blocks changes the
    // caller's series, and the new value shares it.
    Frame* f = make_frame_from_spec(global_frame, val_block_head(spec));
    Value* r = RESULT_VALUE;
    set_native_value(r, type, val_series_handle(spec), frm_handle(f), function);
    return r;
}

// A spec may open with an attribute block, which may hold only words: [[catch] a] passes and [[1]
// a] fails. A spec without such a block passes.
bool spec_attributes_valid(const Value* first) {
    if (val_type(first) != T_BLOCK) return true;
    for (const Value* v = val_block_at(first); !is_end(v); ++v)
        if (val_type(v) != T_WORD) return false;
    return true;
}

Value* make_function(const Value* spec, const Value* body, Frame* source) {
    if (val_type(spec) != T_BLOCK || !spec_attributes_valid(val_block_at(spec))) raise_error_1(ERR_INVALID_ARG, spec);
    if (val_type(body) != T_BLOCK) raise_error_1(ERR_INVALID_ARG, body);
    GcProtectScope scope;
    // The deep copy is needed because make_frame_from_spec writes datatypes into the type blocks,
    // and it also keeps later edits of the caller's block out of the function.
    Series* spec_copy = copy_block_part(val_series(spec), val_index(spec), 0, true);
    protect_series(spec_copy);
    Frame* f = make_frame_from_spec(source, ser_cells(spec_copy));
    GcDisableScope nogc;
    Series* body_copy = copy_block_part(val_series(body), val_index(body), 0, true);
    // Without adding, words that are not arguments or locals keep the binding they already had.
    bind_block(f, ser_cells(body_copy), false);
    Value* r = RESULT_VALUE;
    set_function_value(r, T_FUNCTION, ser_handle(spec_copy), frm_handle(f), ser_handle(body_copy));
    return r;
}

Value* copy_function_rebound(const Value* func, Frame* new_frame, Frame* old_frame) {
    GcDisableScope nogc;
    Value copy = *func;
    Frame* args = frm(val_func_frame(func));
    Frame* f = copy_frame(args, false);
    f->flags = 0;
    Series* body = copy_block_part(ser(val_func_body(func)), 0, 0, true);
    // One pass moves words from the old object to the new one, the other moves argument words to
    // the copied argument frame. Without the second, the copy would read and write the original
    // function's arguments.
    rebind_block_words(new_frame, ser_cells(body), old_frame);
    rebind_block_words(f, ser_cells(body), args);
    set_val_func_frame(&copy, frm_handle(f));
    set_val_func_body(&copy, ser_handle(body));
    *RESULT_VALUE = copy;
    return RESULT_VALUE;
}

// ---- objects -----------------------------------------------------------------------

void set_object_value(Value* cell, Frame* f) {
    set_object_cell(cell, frm_handle(f), f->values);
}

// Gives a field value of a copied object its own series or rebound function.
static void copy_field_value(Value* v, Frame* new_frame, Frame* old_frame) {
    if (val_type(v) == T_FUNCTION) {
        *v = *copy_function_rebound(v, new_frame, old_frame);
    } else if (has_series(val_type(v))) {
        if (copy_value_series(v, v) && old_frame) rebind_block_words(new_frame, val_block_head(v), old_frame);
    }
}

// Builds an object in stages: lay out the keys, copy the parent's values, then fill fields from
// the source object or from the spec as mode directs. Parent values get their own series and
// functions, so changing the new object leaves the parent alone.
Value* make_object(Series* spec, Frame* parent, Frame* source, int mode) {
    GcProtectScope scope;
    Series* pairs = nullptr;
    if (source) {
        // The source object's fields after self as [set-word value ...].
        uint32_t n = frame_length(source);
        // Slot 0 is self and is left out, so a source of three slots gives two pairs, or four
        // cells.
        pairs = make_block(nullptr, n > 0 ? (n - 1) * 2 : 0);
        protect_series(pairs);
        for (uint32_t i = 1; i < n; ++i) {
            Value* w = append_none_cell(pairs);
            init_word_cell(w, key_sym(frame_key(source, i)), T_SET_WORD);
            append_value(pairs, frame_value(source, i));
        }
        spec = pairs;
    }
    uint32_t parent_len = parent ? frame_length(parent) : 0;
    if (parent && frame_words(parent)->tail != parent_len) fatal_error(409);
    uint32_t added = 0;
    Value* head = spec ? ser_cells(spec) : nullptr;
    if (head) {
        // This is an upper bound used for allocation, as repeated new words are counted each time:
        // [a: 1 a: 2] counts 2, but the pass below adds one key and sets the tail to match.
        for (Value* v = head; !is_end(v); ++v)
            if (val_type(v) == T_SET_WORD && (!parent || context_word_index(parent, v) < 0)) added++;
    }
    Frame* f;
    {
        GcDisableScope nogc;
        f = make_frame(parent, parent_len + added, added == 0 && parent);
        Value holder;
        set_object_value(&holder, f);
        // The call stack keeps the unfinished object reachable while its spec runs and may trigger
        // collections. The entry is popped once the fields are filled.
        push_call_entry(nullptr, nullptr);  // placeholder replaced below
        Value* entry = ser_tail_cell(call_stack_series) - 1;
        *entry = holder;
        set_val_object_series(entry, 0);
        if (added) {
            Series* words = frame_words(f);
            words->tail = 0;
            // Inherited keys go first, in the parent's order, so each keeps its slot number and
            // rebinding can usually reuse a word's index.
            for (uint32_t i = 0; i < parent_len; ++i) *ser_cell(words, words->tail++) = *frame_key(parent, i);
            for (Value* v = head; !is_end(v); ++v) {
                if (val_type(v) != T_SET_WORD) continue;
                uint32_t canon = val_word_canon(v);
                bool present = false;
                for (uint32_t k = 0; k < words->tail && !present; ++k) present = key_canon(ser_cell(words, k)) == canon;
                if (present) continue;
                set_frame_key(ser_cell(words, words->tail++), T_WORD, val_word_sym(v), canon);
            }
            set_end(ser_tail_cell(words));
            frame_values(f)->tail = words->tail;
            set_end(ser_tail_cell(frame_values(f)));
        }
        for (uint32_t i = 0; i < parent_len; ++i) {
            Value* v = frame_value(f, i);
            *v = *frame_value(parent, i);
            copy_field_value(v, f, parent);
        }
    }
    Value* self = frame_value(f, 0);
    // Slot 0 was just filled with the parent's self, so it must be pointed at the new object
    // before any spec code runs.
    set_object_cell(self, frm_handle(f), spec ? ser_handle(spec) : 0);
    if (source) {
        for (Value* v = head; !is_end(v) && !is_end(v + 1); v += 2) {
            int i = context_word_index(f, v);
            // Slot 0 is excluded as well as a missing word, so a source field cannot overwrite
            // self.
            if (i <= 0) continue;
            Value* field = frame_value(f, (uint32_t)i);
            *field = v[1];
            copy_field_value(field, f, source);
        }
    } else if (head) {
        // Binding happens in the spec block itself, not in a copy, and before evaluation, so that
        // its set-words assign the new fields.
        bind_block(f, head, false);
        if (mode == OBJ_EVALUATE) {
            Value* r = do_block(head);
            if (is_signal(r)) { /* a break/return inside an object spec ends it */ }
        } else if (mode == OBJ_CONSTRUCT) {
            Value* pos = head;
            while (!is_end(pos)) construct_next_value(f, &pos, true);
        } else {
            // Plain pairs are stored unevaluated. The walk stops at the first cell that is not a
            // set-word, or at a set-word with nothing after it.
            for (Value* v = head; val_type(v) == T_SET_WORD && !is_end(v + 1); v += 2) {
                int i = context_word_index(f, v);
                if (i >= 0) *frame_value(f, (uint32_t)i) = v[1];
            }
        }
    }
    Series* cs = call_stack_series;
    cs->tail--;
    // Marking comes last, after the spec's own assignments, so a cleared flag later means a change
    // made after construction.
    for (uint32_t i = 0; i < frame_length(f); ++i) frame_value(f, i)->flags |= VF_UNCHANGED;
    // A spec may set `self` itself (`make object! [self: 1]`): the field keeps
    // that value and the answer is still the object, in the general result
    // cell (every caller takes the answer's frame at once).
    Value* answer = frame_value(f, 0);
    if (val_type(answer) != T_OBJECT || val_object_frame(answer) != frm_handle(f)) {
        answer = RESULT_VALUE;
        set_object_cell(answer, frm_handle(f), spec ? ser_handle(spec) : 0);
    }
    return answer;
}

// Takes the next item of a spec without evaluating it and moves the position past it. A set-word
// recurses for its value, so [a: b: 1] stores 1 in both fields, and a final [a:] stores none.
Value* construct_next_value(Frame* f, Value** position, bool convert) {
    Value* v = *position;
    if (is_end(v)) return NONE_VALUE;
    ++*position;
    switch (val_type(v)) {
    case T_SET_WORD: {
        int i = context_word_index(f, v);
        // An unknown set-word does not consume its value, which the next call then handles as an
        // item of its own.
        if (i < 0) return NONE_VALUE;
        Value value = *construct_next_value(f, position, convert);
        Value* field = frame_value(f, (uint32_t)i);
        *field = value;
        return field;
    }
    // Quoted forms lose their mark in the spec block itself and return before the conversion
    // below, so 'true stays the word true while a bare true becomes a logic value.
    case T_GET_WORD: case T_LIT_WORD: set_val_type(v, T_WORD); return v;
    case T_SET_PATH: case T_LIT_PATH: set_val_type(v, T_PATH); return v;
    case T_WORD: {
        if (!convert) return v;
        uint32_t c = val_word_canon(v);
        if (c == sym_none) set_none(v);
        else if (c == sym_true || c == sym_on) set_logic(v, true);
        else if (c == sym_false || c == sym_off) set_logic(v, false);
        return v;
    }
    default: return v;
    }
}
