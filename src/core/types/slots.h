// The slot row: everything the core dispatches on a value's datatype, one row
// per datatype. A datatype's file in types/ defines its row (a constant
// `<type>_slots`); types/table.cpp puts the rows into `type_slots` by type
// number, so adding a datatype touches its own file and that one table.
#pragma once

#include "core/value.h"

struct MoldOptions;
struct HashWalk;

// Appends the value molded (or formed) to the options' output (mold.h).
using MoldHandler = void (*)(const Value* v, MoldOptions* opts);
// The order of two values of the row's datatype: negative, 0 or positive.
using CompareFn = int (*)(const Value* a, const Value* b, bool case_sensitive);
// The hash a value is filed under, from the walk of value_hash.cpp (the case
// rule, the tolerant numbers met so far); depth 0 is the value itself, more
// is a value inside a block.
using HashFn = uint32_t (*)(HashWalk& walk, const Value* v, int depth);

// What the collector follows from a cell: which payload words name a series
// (of cells or of bytes) or a frame. The collector reads the words; the row
// only says which layout the datatype has.
enum class MarkLayout : uint8_t {
    nothing,         // no references (scalars, none, datatypes...)
    bytes,           // a byte series (the strings, binary, bitset)
    cells,           // a series of cells (the blocks, parens and paths)
    cells_and_index, // cells plus a byte series of links or buckets (hash!, list!)
    image,           // pixel bytes plus the image's extra series
    word,            // the frame of a bound word
    symbol,          // the symbol record's name series
    object,          // a frame and its values block (object!, error!)
    port,            // a port's frame
    native,          // the spec block and the argument frame
    function,        // spec, argument frame and body
    structure,       // a struct!'s spec and values blocks and its data bytes
    library,         // a library!'s file name
    routine,         // a routine!'s record block
};

// Every slot is filled: a datatype without a behaviour of its own names the
// shared default (`cannot_use_actions`, `mold_type_name`, `compare_as_equal`,
// `hash_by_type`). Rows are padded to one cache line, so a dispatch is one
// indexed load.
struct alignas(64) TypeSlots {
    ActionHandler actions;
    MoldHandler mold;
    MoldHandler form;
    CompareFn compare;  // only ever called with two values of the row's datatype
    HashFn hash;        // must agree with `compare`'s equality (value_hash.h)
    MarkLayout mark;
};
static_assert(sizeof(TypeSlots) == 64);

extern TypeSlots type_slots[T_TYPE_COUNT];

// The shared defaults.
Value* cannot_use_actions(Value* args, int action);       // raises cannot-use (bad-port-action for ports)
void mold_type_name(const Value* v, MoldOptions* opts);    // the datatype's name ("native")
void form_type_name(const Value* v, MoldOptions* opts);    // "?name?"
int compare_as_equal(const Value* a, const Value* b, bool case_sensitive);  // all values of the type are equal
uint32_t hash_by_type(HashWalk& walk, const Value* v, int depth);           // so they share one hash

// Whether every slot of every row is filled (a unit test holds it).
bool type_slots_complete();
