// Memory pools, series, frames, the root block and the system stacks.
// Series headers and frame nodes live in two arenas reserved once and never
// moved, named by 32-bit handles (byte offsets); a header keeps its handle
// for life, so every value that refers to a series sees it grow. The
// collector (gc.cpp) owns all of it; native code protects temporaries on the
// GC-protect stack.
#pragma once

#include "value.h"
#include <cstddef>

// ---- pools ---------------------------------------------------------------------

constexpr int POOL_COUNT = 23;
constexpr int POOL_SERIES = 20;  // series headers
constexpr int POOL_FRAMES = 21;  // frame nodes
constexpr int POOL_HEAP = 22;    // the system heap, blocks above 4096 bytes

struct MemPool {
    uint32_t unit_width;
    uint32_t units_per_segment;
    uint32_t free_units;     // heap class: live blocks
    void* segments;          // most recent first
    void* free_list;         // chained through each unit's first word
    uint64_t total_units;    // heap class: bytes
    uint32_t segment_count;
};
extern MemPool mem_pools[POOL_COUNT];

int pool_index_for_size(uint64_t bytes);
void* alloc_pool_node(int pool);
void free_pool_node(int pool, void* unit);
void add_pool_segment(int pool);

// ---- series ----------------------------------------------------------------------

// The 16-byte header: tail and allocation size, then the data pointer packed
// with the unit width and the flags in one 64-bit word (user-space addresses
// fit in 48 bits on x86-64).
struct Series {
    uint32_t tail;    // units in use
    uint32_t size;    // allocation in bytes
    uint64_t bits;    // data pointer | width << 48 | flags << 56
};
static_assert(sizeof(Series) == 16, "series header is 16 bytes");

constexpr uint8_t SER_MARK = 0x01;      // marked by the collector
constexpr uint8_t SER_FREED = 0x02;     // freed in torture mode
constexpr uint8_t SER_EXTERNAL = 0x04;  // data not owned, never freed
constexpr uint64_t SER_PTR_MASK = 0x0000FFFFFFFFFFFFull;

extern uint8_t* series_arena;
extern uint8_t* frame_arena;

inline Series* ser(SeriesHandle h) { return reinterpret_cast<Series*>(series_arena + h); }
inline SeriesHandle ser_handle(const Series* s) {
    return (SeriesHandle)(reinterpret_cast<const uint8_t*>(s) - series_arena);
}
inline uint8_t* ser_data(const Series* s) { return reinterpret_cast<uint8_t*>(s->bits & SER_PTR_MASK); }
inline uint8_t ser_width(const Series* s) { return (uint8_t)(s->bits >> 48); }
inline uint8_t ser_flags(const Series* s) { return (uint8_t)(s->bits >> 56); }
inline void set_ser_data(Series* s, void* p) {
    s->bits = (s->bits & ~SER_PTR_MASK) | (reinterpret_cast<uint64_t>(p) & SER_PTR_MASK);
}
inline void set_ser_width(Series* s, uint8_t w) {
    s->bits = (s->bits & ~(0xFFull << 48)) | ((uint64_t)w << 48);
}
inline void set_ser_flag(Series* s, uint8_t f) { s->bits |= (uint64_t)f << 56; }
inline void clear_ser_flag(Series* s, uint8_t f) { s->bits &= ~((uint64_t)f << 56); }
inline bool ser_marked(const Series* s) { return ser_flags(s) & SER_MARK; }

inline uint32_t ser_tail(const Series* s) { return s->tail; }
inline uint32_t ser_capacity(const Series* s) {  // units that fit
    uint8_t w = ser_width(s); return w ? s->size / w : 0;
}
inline Value* ser_cells(const Series* s) { return reinterpret_cast<Value*>(ser_data(s)); }
inline Value* ser_cell(const Series* s, uint32_t i) { return ser_cells(s) + i; }
inline Value* ser_tail_cell(const Series* s) { return ser_cells(s) + s->tail; }
inline uint8_t* ser_bytes(const Series* s) { return ser_data(s); }
inline char* ser_chars(const Series* s) { return reinterpret_cast<char*>(ser_data(s)); }
inline uint8_t* ser_unit(const Series* s, uint32_t i) { return ser_data(s) + (size_t)i * ser_width(s); }

// Series of a value.
inline Series* val_series(const Value* v) { return ser(val_series_handle(v)); }
inline Value* val_block_head(const Value* v) { return ser_cells(val_series(v)); }
inline Value* val_block_at(const Value* v) { return ser_cells(val_series(v)) + val_index(v); }
inline uint8_t* val_bytes_at(const Value* v) { return ser_data(val_series(v)) + val_index(v); }
inline uint32_t val_tail(const Value* v) { return val_series(v)->tail; }
// Units from the index to the tail (0 when the index is past it).
inline uint32_t val_length(const Value* v) {
    uint32_t t = val_series(v)->tail, i = val_index(v); return i < t ? t - i : 0;
}

inline void set_series_value(Value* v, uint8_t type, Series* s, uint32_t index = 0) {
    init_value(v, type); set_val_series_handle(v, ser_handle(s)); set_val_index(v, index);
}

// Largest allocation a series may ask for; above it 316 no-memory is raised.
constexpr uint64_t MAX_SERIES_BYTES = 0x7FFFF000ull;

Series* make_series(uint64_t units, uint32_t width, bool power_of_two);
Series* make_string(const void* bytes, uint32_t length);
Series* make_string_from_cstr(const char* text);
Series* make_int32_series(const uint32_t* words, uint32_t count);
Series* make_block(const Value* cells, uint32_t count);
Value* set_string_value(Value* cell, const void* bytes, uint32_t length);

void expand_series(Series* s, uint32_t index, uint64_t count);
void extend_series_capacity(Series* s, uint64_t count);
uint32_t insert_series_units(Series* s, uint32_t index, const void* source, uint32_t count);
uint32_t append_series_units(Series* s, const void* source, uint32_t count);
void append_c_string(Series* s, const char* text);
Value* append_none_cell(Series* block);
Value* append_value(Series* block, const Value* v);  // copy a cell to the tail
void remove_series_units(Series* s, uint32_t index, int64_t count);
void clear_series_data(Series* s);
void terminate_series(Series* s);

Series* copy_series_units(Series* s);
Series* copy_block_part(Series* block, uint32_t index, uint32_t count, bool deep);
int copy_value_series(Value* dest, const Value* source);
void copy_nested_series(Series* block);

void free_series(Series* s);
void free_series_data(Series* s);

// Header-arena iteration for the collector and stats.
uint32_t series_arena_used();     // headers handed out so far (slots)
Series* series_slot(uint32_t i);  // slot i of the arena
uint64_t series_expansions();

// ---- frames --------------------------------------------------------------------------

struct Frame {
    uint32_t flags;            // FRAME_IN_USE
    FrameHandle source;        // parent (objects) or spec context (functions)
    SeriesHandle words;        // key cells
    SeriesHandle values;       // value cells, same count; 0 = free node
};
static_assert(sizeof(Frame) == 16, "frame node is 16 bytes");
constexpr uint32_t FRAME_IN_USE = 0x01;

inline Frame* frm(FrameHandle h) { return reinterpret_cast<Frame*>(frame_arena + h); }
inline FrameHandle frm_handle(const Frame* f) {
    return (FrameHandle)(reinterpret_cast<const uint8_t*>(f) - frame_arena);
}
inline Series* frame_words(const Frame* f) { return ser(f->words); }
inline Series* frame_values(const Frame* f) { return ser(f->values); }
inline Value* frame_key(const Frame* f, uint32_t i) { return ser_cells(ser(f->words)) + i; }
inline Value* frame_value(const Frame* f, uint32_t i) { return ser_cells(ser(f->values)) + i; }
inline uint32_t frame_length(const Frame* f) { return ser(f->values)->tail; }

Frame* make_frame(Frame* source, uint32_t slots, bool share_words);
Frame* make_frame_from_words(Frame* source, const Value* first);
Frame* copy_frame(Frame* f, bool copy_words);
void free_frame_node(Frame* f);
uint32_t frame_arena_used();
Frame* frame_slot(uint32_t i);

// ---- roots, stacks, ballast ----------------------------------------------------------

enum RootCell {
    ROOT_SELF = 0, ROOT_UNSET, ROOT_NONE, ROOT_TRUE, ROOT_FALSE, ROOT_RESULT,
    ROOT_RESULT2, ROOT_SCRATCH3, ROOT_INT_RESULT, ROOT_CHAR_RESULT,
    ROOT_STRING_RESULT, ROOT_BLOCK_SCRATCH, ROOT_CALL_STACK, ROOT_STRUCT_LIST,
    ROOT_PROTECT_STACK, ROOT_EVENT_QUEUE, ROOT_MOLD_STACK, ROOT_FIRST_FREE
};

// The global context's two blocks, which never move (words keep pointing
// into them): growing either past its room raises globals-full.
extern Series* fixed_series[2];

extern Series* root_block;
inline Value* root_cell(int i) { return ser_cell(root_block, (uint32_t)i); }
#define UNSET_VALUE (root_cell(ROOT_UNSET))
#define NONE_VALUE (root_cell(ROOT_NONE))
#define TRUE_VALUE (root_cell(ROOT_TRUE))
#define FALSE_VALUE (root_cell(ROOT_FALSE))
#define RESULT_VALUE (root_cell(ROOT_RESULT))
#define RESULT2_VALUE (root_cell(ROOT_RESULT2))
#define SCRATCH3_VALUE (root_cell(ROOT_SCRATCH3))
#define INT_RESULT (root_cell(ROOT_INT_RESULT))
#define CHAR_RESULT (root_cell(ROOT_CHAR_RESULT))
#define STRING_RESULT (root_cell(ROOT_STRING_RESULT))
#define BLOCK_SCRATCH (root_cell(ROOT_BLOCK_SCRATCH))
inline Value* logic_value(bool b) { return b ? TRUE_VALUE : FALSE_VALUE; }

Value* alloc_root_cell();
Value* add_root_block(Series* s);
Value* add_root_string(Series* s);
void init_memory();

// The GC-protect stack: push, and pop by restoring the depth.
void push_gc_protect(const Value* v);
void protect_series(Series* s);
extern Series* protect_stack_series;
extern Series* call_stack_series;
inline uint32_t gc_protect_depth() { return protect_stack_series->tail; }
inline void set_gc_protect_depth(uint32_t depth) {
    if (depth < protect_stack_series->tail) protect_stack_series->tail = depth;
}

// RAII pop of the GC-protect stack to the depth at construction.
struct GcProtectScope {
    uint32_t depth;
    GcProtectScope() : depth(gc_protect_depth()) {}
    ~GcProtectScope() { set_gc_protect_depth(depth); }
};

// Values blocks for recursive calls, recycled by length; the collector
// forgets the spares, so they never outlive a collection.
Series* take_values_block(uint32_t length);
void release_values_block(Series* block);
void forget_spare_values_blocks();

// The call stack: entries {frame, saved values block}.
void push_call_entry(Frame* f, Series* values);
inline uint32_t call_stack_depth() { return call_stack_series->tail; }
void unwind_call_stack_entries(uint32_t depth);
inline void unwind_call_stack(uint32_t depth) {
    if (call_stack_series->tail > depth) unwind_call_stack_entries(depth);
}

// Out of memory: the reserve that lets a refused small allocation raise 316
// and unwind; a collection that leaves room again puts it back.
void rearm_memory_reserve();
bool memory_reserve_spent();

// Ballast and collector control.
extern int64_t gc_ballast;
extern int64_t gc_ballast_reset;  // 0 = torture mode
extern int gc_disabled;
extern bool gc_pending;
extern bool memory_initialised;

struct GcDisableScope {
    GcDisableScope() { ++gc_disabled; }
    ~GcDisableScope() { --gc_disabled; }
};
