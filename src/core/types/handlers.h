// What the scalar, word, function, object and event handlers offer the rest
// of the interpreter besides the orderings declared with compare_values: the
// set-word block and the changed-field query of objects, and small helpers the
// handler files share. The handlers themselves are declared in natives.h.
#pragma once

#include "core/compare.h"  // compare_words, compare_pairs, compare_tuples, compare_events

// A new block! of [set-word value ...] for the fields after self, each
// set-word bound to the object; answered in the general result cell.
Value* object_to_set_word_block(const Value* object);
// The words (bound to the object) of the fields assigned since the object was
// made or last cleared, or NONE; with `clear` those fields are marked unchanged.
Value* query_object(const Value* object, bool clear);

// The window face of a GUI window table slot, or null when the slot holds
// none; the GUI supplies it (without it no window exists).
Value* window_face_cell(uint32_t window_index);
// `do` of an event!: the window system dispatches it (until it is built,
// 901 names event!).
Value* do_event(const Value* event);

// ---- shared by the handler files ------------------------------------------------------

inline bool is_equality_action(int action) { return action >= A_SAMEQ && action <= A_STRICT_NOT_EQUALQ; }
inline bool is_comparison_action(int action) { return action >= A_SAMEQ && action <= A_MAXIMUM; }
inline bool is_binary_action(int action) { return action >= A_ADD && action <= A_MAXIMUM; }

// How an equality action answers a value it cannot be equal to.
inline bool unlike_equality_answer(int action) { return action >= A_NOT_EQUALQ; }

// A comparison difference as the logic answer of actions 10 to 18.
inline bool ordering_answer(int action, long long c) {
    switch (action) {
    case A_SAMEQ:
    case A_EQUALQ:
    case A_STRICT_EQUALQ: return c == 0;
    case A_NOT_EQUALQ:
    case A_STRICT_NOT_EQUALQ: return c != 0;
    case A_GREATERQ: return c > 0;
    case A_LESSERQ: return c < 0;
    case A_GREATER_OR_EQUALQ: return c >= 0;
    default: return c <= 0;  // A_LESSER_OR_EQUALQ
    }
}
