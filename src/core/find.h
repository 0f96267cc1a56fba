// The search-and-modify engine behind find, select, insert and change on the
// string types, the block types and hash!, and the /part count that copy,
// remove, this engine and the port buffers share. Both take the action's
// frame (argument cells in spec order) and may move the positions in it.
#pragma once

#include "memory.h"

// action is A_FIND, A_SELECT, A_INSERT or A_CHANGE; the frame's slots are those
// of the action's spec (find: 0 series, 1 value, 2 /part, 3 range, 4 /only,
// 5 /case, 6 /any, 7 /with, 8 wild, 9 /skip, 10 size, 11 /match, 12 /tail,
// 13 /last, 14 /reverse; select stops at 10; insert and change: 0 series,
// 1 value, 2 /part, 3 range, 4 /only, 5 /dup, 6 count).
Value* find_or_modify_series(Value* args, int action);

// Units that a /part range selects from the value's position, cut to its tail.
// A negative count moves the value's position back (never before the head) and
// counts the units between. Raises 318 invalid-part for a range of another
// datatype or series.
uint32_t get_part_length(Value* value, const Value* range);

// A decimal truncated toward zero, held within +-4e18 so counts built from it
// cannot wrap.
int64_t truncate_to_int64(double d);
// An offset or index argument: integer!, decimal! truncated toward zero, or
// logic! (true counts as 1, false as 2); anything else raises 305.
int64_t index_argument(const Value* v);
