// The action handler of the word types (symbol!, word!, set-word!, get-word!,
// lit-word!, refinement!). Words are equal when their canonical symbols are,
// so letter case and aliases do not matter; `same?` asks for the very binding.
#include "core/natives.h"
#include "core/context.h"
#include "core/error.h"
#include "core/scan.h"
#include "core/types/handlers.h"
#include "core/mold_internal.h"
#include "core/value_hash.h"

int compare_words(const Value* a, const Value* b, bool case_flag) {
    uint32_t sa = val_word_sym(a), sb = val_word_sym(b);
    if (!case_flag) {
        if (symbol_canon(sa) == symbol_canon(sb)) return 0;
        return compare_nocase(symbol_text(sa), symbol_text(sb));
    }
    const signed char* pa = reinterpret_cast<const signed char*>(symbol_text(sa));
    const signed char* pb = reinterpret_cast<const signed char*>(symbol_text(sb));
    uint32_t la = symbol_length(sa), lb = symbol_length(sb);
    uint32_t n = la < lb ? la : lb;
    for (uint32_t i = 0; i < n; i++)
        if (pa[i] != pb[i]) return pa[i] - pb[i];
    return la < lb ? -1 : la > lb ? 1 : 0;
}

namespace {

bool same_word(const Value* a, const Value* b) {
    if (val_word_sym(a) != val_word_sym(b) || is_word_bound(a) != is_word_bound(b)) return false;
    return !is_word_bound(a) || (val_word_index(a) == val_word_index(b) && val_word_frame(a) == val_word_frame(b));
}

Value* word_comparison(const Value* a, const Value* b, int action) {
    bool same_canon = val_word_canon(a) == val_word_canon(b);
    bool same_type = val_type(a) == val_type(b);
    switch (action) {
    case A_SAMEQ: return logic_value(same_word(a, b));
    case A_EQUALQ: return logic_value(same_canon);
    case A_STRICT_EQUALQ: return logic_value(same_type && same_canon);
    case A_NOT_EQUALQ: return logic_value(!same_canon);
    case A_STRICT_NOT_EQUALQ: return logic_value(!same_type || !same_canon);
    default: return logic_value(ordering_answer(action, compare_words(a, b, false)));
    }
}

// make and to: a word of the target type from text, another word or a datatype.
Value* word_from(uint8_t target, const Value* spec) {
    Value* result = RESULT_VALUE;
    uint8_t t = val_type(spec);
    if (t == T_STRING) {
        uint32_t length = val_length(spec);
        if (length == 0) raise_error_0(ERR_PAST_END);
        Value word;
        init_word_cell(&word, intern_word(reinterpret_cast<const char*>(val_bytes_at(spec)), length), target);
        bind_word_global(&word);
        *result = word;
        return result;
    }
    if (is_any_word_type(t)) {
        Value word = *spec;
        set_val_type(&word, target);
        if (!is_word_bound(&word)) bind_word_global(&word);
        *result = word;
        return result;
    }
    if (t == T_DATATYPE) {
        uint32_t type = val_datatype(spec);
        Value word;
        init_word_cell(&word, key_sym(global_word_at(type)), target);
        set_word_binding(&word, frm_handle(global_frame), type);
        *result = word;
        return result;
    }
    raise_type_error(ERR_EXPECT_SET, T_WORD, t);
}

}  // namespace

// Slots: actions 10-18 (value1, value2); make and to (type, spec).
Value* word_actions(Value* args, int action) {
    if (action >= A_SAMEQ && action <= A_LESSER_OR_EQUALQ) {
        // A non-word is unequal to a word and never ordered against one.
        if (!is_any_word_type(val_type(args + equalq_args::value2)))
            return logic_value(action == A_NOT_EQUALQ || action == A_STRICT_NOT_EQUALQ);
        return word_comparison(args, args + equalq_args::value2, action);
    }
    if (action == A_MAKE || action == A_TO) {
        uint8_t target = is_type(args, T_DATATYPE) ? val_datatype(args) : val_type(args);
        return word_from(target, args + make_args::spec);
    }
    raise_action_not_supported(val_type(args), action);
}

// ---- the slot row ------------------------------------------------------------------

extern constinit const TypeSlots symbol_slots = {
    .actions = word_actions,
    .mold = mold_symbol,
    .form = mold_symbol,
    .compare = compare_words,
    .hash = hash_word,
    .mark = MarkLayout::symbol,
};

// word!, set-word!, get-word!, lit-word! and refinement!
extern constinit const TypeSlots word_slots = {
    .actions = word_actions,
    .mold = mold_word,
    .form = form_word,
    .compare = compare_words,
    .hash = hash_word,
    .mark = MarkLayout::word,
};
