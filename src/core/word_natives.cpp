// Word, context and value natives: getting and setting values, binding,
// local contexts, protection, aliases, construct and type?.
#include "natives.h"
#include "error.h"
#include "startup.h"


// Reads, writes, binds and protects the values that words stand for. A value lives in a frame slot
// and a bound word carries the frame's handle and the slot's index, so binding changes that pair
// in the word, while get, set and protect follow it to the slot. A native takes its arguments and
// refinements from args and answers with a pointer to a cell: RESULT_VALUE, an argument, a
// constant or, for get, the slot itself. Loops that stop at is_end start at block_at_safe, which
// gives the tail cell when the index lies past the tail, so they end at once.
static inline Value* block_at_safe(const Value* b) {
    Series* s = val_series(b);
    return val_index(b) < s->tail ? ser_cell(s, val_index(b)) : ser_tail_cell(s);
}

// ---- aliases and binding ---------------------------------------------------------------

ZV_NATIVE(alias) {
    (void)position;
    Value* name = args + alias_args::name;
    uint32_t id = alias_word(val_word_canon(args), reinterpret_cast<const char*>(val_bytes_at(name)), val_length(name));
    if (!id) raise_error_1(ERR_ALREADY_USED, name);
    *RESULT_VALUE = *args;
    set_val_word_sym(RESULT_VALUE, id);
    // The result began as a copy of the given word, so without this it would carry the new symbol
    // with the old word's binding.
    set_word_unbound(RESULT_VALUE);
    return RESULT_VALUE;
}

// The context a bind target names: an object's or port's frame, or the
// frame of a bound word.
static Frame* target_context(const Value* target) {
    uint8_t t = val_type(target);
    if (t == T_OBJECT || t == T_PORT) return frm(val_object_frame(target));
    // Anything but an object or port is taken as a word, and an unbound one names no frame to bind
    // to.
    if (!is_word_bound(target)) raise_error_1(ERR_NOT_DEFINED, target);
    return frm(val_word_frame(target));
}

ZV_NATIVE(bind) {
    (void)position;
    Frame* f = target_context(args + bind_args::known_word);
    if (is_any_word_type(val_type(args))) {
        *RESULT_VALUE = *args;
        bind_word(f, RESULT_VALUE, false);
        return RESULT_VALUE;
    }
    if (ref(args, bind_args::copy)) {
        GcProtectScope scope;
        Series* copy = copy_block_part(val_series(args), 0, 0, true);
        // The copy is reachable from no value until it is stored in the result, so it is protected
        // while it is being bound.
        protect_series(copy);
        bind_block(f, ser_cells(copy), false);
        set_series_value(RESULT_VALUE, val_type(args), copy, 0);
        return RESULT_VALUE;
    }
    // Without the copy refinement the caller's own block is changed. Binding starts at the head
    // whatever the argument's index, and the result's index is set back to 0 to match.
    bind_block(f, val_block_head(args), false);
    *RESULT_VALUE = *args;
    set_val_index(RESULT_VALUE, 0);
    return RESULT_VALUE;
}

static void unbind_cells(Value* first, bool deep) {
    // Nested blocks recurse, so the depth is checked on each level before the stack can run out.
    check_stack_depth();
    for (Value* v = first; !is_end(v); ++v) {
        uint8_t t = val_type(v);
        if (t == T_SYMBOL) v->flags |= VF_UNBOUND;  // its payload is the name, not a binding
        else if (is_any_word_type(t)) set_word_unbound(v);
        else if (deep && (t == T_BLOCK || t == T_PAREN)) unbind_cells(block_at_safe(v), deep);
    }
}

ZV_NATIVE(unbind) {
    (void)position;
    if (is_any_word_type(val_type(args))) {
        *RESULT_VALUE = *args;
        set_word_unbound(RESULT_VALUE);
        return RESULT_VALUE;
    }
    // The block is changed in place from its index on, not from its head as in bind. Nested blocks
    // and parens are entered only with the deep refinement.
    unbind_cells(block_at_safe(args), ref(args, unbind_args::deep));
    return args;
}

ZV_NATIVE(boundq) {
    (void)position;
    if (!is_word_bound(args)) return NONE_VALUE;
    // The object is made around the word's own frame, not a copy, so changing its fields changes
    // what the word yields.
    set_object_value(RESULT_VALUE, frm(val_word_frame(args)));
    return RESULT_VALUE;
}

ZV_NATIVE(in) {
    (void)position;
    Frame* f = frm(val_object_frame(args));
    int slot = context_word_index(f, args + in_args::word);
    if (slot < 0) return NONE_VALUE;
    *RESULT_VALUE = args[in_args::word];
    // The result keeps the type of the given word (a lit-word stays a lit-word) and changes only
    // its binding. A word the object lacks gives none.
    set_word_binding(RESULT_VALUE, frm_handle(f), (uint32_t)slot);
    return RESULT_VALUE;
}

ZV_NATIVE(use) {
    (void)position;
    GcProtectScope protect;
    // The depth is taken before the frame is pushed, so that unwinding to it also removes the
    // local frame's entry.
    uint32_t depth = call_stack_depth();
    Frame* f;
    if (val_type(args) == T_WORD) {
        f = make_frame(nullptr, 1, false);
        init_frame_key_cell(frame_key(f, 0), args);
    } else {
        f = make_frame_from_words(nullptr, block_at_safe(args));
    }
    push_call_entry(f, nullptr);
    Value* body = block_at_safe(args + use_args::body);
    // The body is bound in place and before it runs. Its words therefore still refer to this
    // call's frame afterwards, until something binds them again.
    bind_block(f, body, false);
    Value* r = do_block(body);
    unwind_call_stack(depth);
    return r;
}

// ---- values of words ------------------------------------------------------------------------

ZV_NATIVE(disarm) {
    (void)position;
    // The argument cell itself is turned from an error into an object over the same frame, so the
    // fields are not copied.
    set_object_value(args, frm(val_error_frame(args)));
    return args;
}

ZV_NATIVE(get) {
    (void)position;
    Value* v = args;
    if (is_none(v)) return NONE_VALUE;
    if (val_type(v) == T_OBJECT) {
        Frame* f = frm(val_object_frame(v));
        uint32_t n = frame_length(f);
        // Slot 0 is left out of the values: a frame of length 4 gives 3. The test for 0 keeps n -
        // 1 from wrapping round to a huge size.
        Series* out = make_block(nullptr, n ? n - 1 : 0);
        for (uint32_t i = 1; i < n; ++i) append_value(out, frame_value(f, i));
        set_series_value(RESULT_VALUE, T_BLOCK, out, 0);
        return RESULT_VALUE;
    }
    if (!is_word_bound(v)) raise_error_1(ERR_NOT_DEFINED, v);
    Value* cell = word_value_cell(v);
    // An unset slot is an error unless the any refinement allows it; the caller then receives the
    // unset value itself.
    if (is_unset(cell) && !ref(args, get_args::any)) raise_error_1(ERR_NO_VALUE, v);
    return cell;
}

// Sets an object field as a word assignment would: protection is honoured
// and the unchanged mark cleared.
static void set_field(Frame* f, uint32_t slot, const Value* value) {
    Value* key = frame_key(f, slot);
    if (is_key_protected(key)) {
        // The error needs a word to name, so one is built from the key's symbol and bound to the
        // locked slot.
        Value word;
        init_word_cell(&word, key_sym(key));
        set_word_binding(&word, frm_handle(f), slot);
        raise_error_1(ERR_LOCKED_WORD, &word);
    }
    Value* cell = frame_value(f, slot);
    *cell = *value;
    // The flags came along with the assigned value, so the mark is cleared after the copy, not
    // before.
    cell->flags &= ~VF_UNCHANGED;
}

// The values `set` gives its targets in turn: a block's values from its
// index (an empty block is one none), or the one value for every target.
struct SetValues {
    const Value* single = nullptr;
    Series* block = nullptr;
    uint32_t index = 0;
    bool empty_once = false;
    explicit SetValues(const Value* v) {
        if (val_type(v) != T_BLOCK) { single = v; return; }
        block = val_series(v);
        index = val_index(v);
        // An index at or past the tail counts as empty too. next() then gives none once and null
        // from there on.
        empty_once = index >= block->tail;
    }
    // The next value, or null once a block's values ran out.
    const Value* next() {
        if (single) return single;
        if (empty_once) { empty_once = false; return NONE_VALUE; }
        return index < block->tail ? ser_cell(block, index++) : nullptr;
    }
};

ZV_NATIVE(set) {
    (void)position;
    Value* target = args;
    Value* value = args + set_args::value;
    // A missing argument arrives as an end cell and is refused just like an unset value, unless
    // the any refinement is given.
    if (!ref(args, set_args::any) && (is_end(value) || is_unset(value))) {
        Value word;
        init_word_cell(&word, intern_word("word"));
        raise_error_1(ERR_NEED_VALUE, &word);
    }
    uint8_t t = val_type(target);
    if (is_any_word_type(t)) {
        set_word_value(target, value);
        return value;
    }
    SetValues values(value);
    if (t == T_OBJECT) {
        Frame* f = frm(val_object_frame(target));
        bool pad = ref(args, set_args::pad);
        for (uint32_t i = 1; i < frame_length(f); ++i) {
            const Value* v = values.next();
            // Values that run out leave the remaining fields alone, or fill them with none when
            // pad is given. With three fields and [1 2], the third keeps its value or becomes
            // none.
            if (!v) {
                if (!pad) break;
                v = NONE_VALUE;
            }
            set_field(f, i, v);
        }
        return value;
    }
    Series* targets = val_series(target);
    for (uint32_t i = val_index(target); i < targets->tail; ++i) {
        Value* word = ser_cell(targets, i);
        const Value* v = values.next();
        // Words are filled up with none even without pad: setting [a b c] to [1 2] makes c none.
        if (!v) v = NONE_VALUE;
        switch (val_type(word)) {
        case T_WORD: case T_LIT_WORD:
            set_word_value(word, v);
            break;
        case T_GET_WORD:
            // A get-word target takes what a word refers to: given the word x, it receives x's
            // value, where a plain word target would receive x itself.
            set_word_value(word, val_type(v) == T_WORD ? get_word_value(v) : v);
            break;
        default:
            // The targets are checked one at a time as they are reached, so those before the bad
            // one have already been set.
            raise_error_1(ERR_INVALID_ARG, word);
        }
    }
    return value;
}

ZV_NATIVE(unset) {
    (void)position;
    if (val_type(args) == T_WORD) {
        // An unbound word has no slot to clear and is passed over without an error.
        if (is_word_bound(args)) set_word_value(args, UNSET_VALUE);
        return UNSET_VALUE;
    }
    for (Value* w = block_at_safe(args); !is_end(w); ++w)
        if (val_type(w) == T_WORD && is_word_bound(w)) set_word_value(w, UNSET_VALUE);
    return UNSET_VALUE;
}

ZV_NATIVE(valueq) {
    (void)position;
    if (is_any_word_type(val_type(args))) {
        // For a word the question is about its slot, and an unbound word counts as having no
        // value. Any other argument is tested itself.
        if (!is_word_bound(args)) return FALSE_VALUE;
        return logic_value(!is_unset(word_value_cell(args)));
    }
    return logic_value(!is_unset(args));
}

// ---- protection --------------------------------------------------------------------------------

static void set_protection(const Value* word, bool on) {
    if (!is_word_bound(word)) raise_error_1(ERR_NOT_DEFINED, word);
    // Protection is a flag on the frame's key, not on the word or its value, so it holds for every
    // word bound to that slot.
    Value* key = frame_key(frm(val_word_frame(word)), val_word_index(word));
    if (on) key->flags2 |= VF2_PROTECTED; else key->flags2 &= ~VF2_PROTECTED;
}

static Value* protect_words(Value* args, bool on) {
    if (val_type(args) == T_WORD) {
        set_protection(args, on);
        return UNSET_VALUE;
    }
    // Cells that are not plain words are skipped. An unbound word raises an error midway, and the
    // words before it keep their new state.
    for (Value* w = block_at_safe(args); !is_end(w); ++w)
        if (val_type(w) == T_WORD) set_protection(w, on);
    return UNSET_VALUE;
}

ZV_NATIVE(protect) {
    (void)position;
    return protect_words(args, true);
}

ZV_NATIVE(unprotect) {
    (void)position;
    return protect_words(args, false);
}

// ---- objects and types ---------------------------------------------------------------------------

ZV_NATIVE(construct) {
    (void)position;
    // Without the with refinement the new object descends from the base object.
    Frame* parent =
        ref(args, construct_args::with) ? frm(val_object_frame(args + construct_args::object)) : base_object_frame;
    Value* self = make_object(val_series(args), parent, nullptr, OBJ_CONSTRUCT);
    set_object_value(RESULT_VALUE, frm(val_object_frame(self)));
    return RESULT_VALUE;
}

ZV_NATIVE(typeq) {
    (void)position;
    uint8_t t = val_type(args);
    if (ref(args, typeq_args::word)) {
        // The type number doubles as a slot index: the global frame's slot t must hold the word
        // for datatype t, so the order of those slots must follow the type numbers.
        init_word_cell(RESULT_VALUE, key_sym(frame_key(global_frame, t)));
        set_word_binding(RESULT_VALUE, frm_handle(global_frame), t);
        return RESULT_VALUE;
    }
    make_datatype_value(RESULT_VALUE, t);
    return RESULT_VALUE;
}
