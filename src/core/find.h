// The search-and-modify engine behind find, select, insert and change on the
// string types, the block types and hash!, and the /part count that copy,
// remove, this engine and the port buffers share. Both take the action's
// frame (argument cells in spec order) and may move the positions in it.
#pragma once

#include "memory.h"
#include "natives.h"

// action is A_FIND, A_SELECT, A_INSERT or A_CHANGE; the frame's slots are those
// of the action's spec. The engines name them through find_args (insert_args
// for /dup count), so the four specs keep these slots alike.
ZV_SAME_SLOT(find_args, change_args, only);
ZV_SAME_SLOT(find_args, change_args, part);
ZV_SAME_SLOT(find_args, change_args, range);
ZV_SAME_SLOT(find_args, change_args, value);
ZV_SAME_SLOT(find_args, insert_args, only);
ZV_SAME_SLOT(find_args, insert_args, part);
ZV_SAME_SLOT(find_args, insert_args, range);
ZV_SAME_SLOT(find_args, insert_args, value);
ZV_SAME_SLOT(find_args, select_args, any);
ZV_SAME_SLOT(find_args, select_args, case_);
ZV_SAME_SLOT(find_args, select_args, only);
ZV_SAME_SLOT(find_args, select_args, part);
ZV_SAME_SLOT(find_args, select_args, range);
ZV_SAME_SLOT(find_args, select_args, size);
ZV_SAME_SLOT(find_args, select_args, skip);
ZV_SAME_SLOT(find_args, select_args, value);
ZV_SAME_SLOT(find_args, select_args, with);
ZV_SAME_SLOT(insert_args, change_args, count);
ZV_SAME_SLOT(insert_args, change_args, dup);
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
