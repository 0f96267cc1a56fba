// The evaluator: one expression step (`do_next`), whole blocks, reduce,
// function calls with argument gathering, infix operators, paths, and calls of
// script functions from native code.
#pragma once

#include "context.h"
#include "types/slots.h"

// A built-in native: its argument cells (slot 0 = argument 1) and the
// evaluation position, which a native may advance to read further values.
using NativeFn = Value* (*)(Value* args, Value** position);

struct NativeEntry {
    const char* name;
    NativeFn fn;
};
// The built-in function table; a native! value holds an index into it.
extern NativeEntry* native_table;
extern uint32_t native_table_count;
uint32_t register_native_function(const char* name, NativeFn fn);

extern const char* const type_names[T_TYPE_COUNT];  // datatype names without the "!"
extern uint32_t action_word_table[ACTION_WORD_TABLE_SIZE];

// Evaluator state.
extern Value* eval_position;      // start of the expression being evaluated
extern Value current_function_word;  // none at top level
extern uint64_t eval_count, call_count, block_count;
extern bool trace_eval;
extern int trace_flags;
extern int trace_depth;
extern uint32_t op_symbol_first, op_symbol_last;  // canonical ids of infix words
extern Value negate_action;

Value* do_next(Value** position, bool no_infix);
Value* do_block(Value* first);
Value* do_block_global(Value* first);
Value* do_string_global(const char* text);
Value* reduce_block(Value* first);
Value* do_next_expression(const Value* block);  // [value rest] of its first expression
Value* reduce_words_only(Value* first, const Value* keywords, const uint32_t* ids);
int word_position_in_block(const Value* word, const Value* first);
Value* call_function(const Value* func, Value** position, const Value* word, const Value* refinements);
Value* call_infix_op(const Value* op, const Value* left, Value** position);
Value* apply_function_array(const Value* func, const Value* const* args, int count);
Value* call_function_args(const Value* func, int count, ...);
Value* apply_function_attributes(const Value* func, Value* error, const Value* position);
Value* stats_evals_block(bool reset);
Value* dispatch_action(Value* args, int action);  // by the type of args[0]
void check_stack_depth();

// Natives that can run long without a step of the evaluator (a sort's
// comparisons) call this in their loop: one call in 1,024 looks for a
// pending interrupt and halts as the evaluator's own poll does.
extern int native_interrupt_countdown;
void poll_interrupt_now();
inline void poll_interrupt_in_native() {
    if (--native_interrupt_countdown == 0) poll_interrupt_now();
}
void set_stack_base();
// The cells of built-ins' arguments; made once memory exists.
void init_argument_stack();
bool type_matches(uint8_t type, const Value* typeblock_entry);
