// Memory pools, series and frame nodes.
// Data of small series comes from 20 segregated pools; larger data from the
// heap. Series headers and frame nodes come from two arenas reserved once at
// start-up (never moved, so 32-bit handles stay valid) and committed a segment
// at a time. Everything here is reclaimed only by the collector.
#include "memory.h"
#include "error.h"
#include "diag.h"
#include "eval.h"
#include "gc.h"
#include "symbols.h"
#include "host/os_memory.h"
#include "host/os_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Hands out fixed-width units from per-size free lists and builds strings, blocks and frames on
// top of them. A value names a series by the handle of its header, so growing a series swaps new
// data in under the same header and the old values still hold. An allocation that finds its free
// list empty adds a segment, then tries a collection, and at last raises the no-memory error.
// make_series charges gc_ballast for the bytes it takes and free_series_data credits them back; a
// ballast used up makes the next make_series collect. init_memory must run before anything else
// here.
MemPool mem_pools[POOL_COUNT];
uint8_t* series_arena = nullptr;
uint8_t* frame_arena = nullptr;
Series* root_block = nullptr;

// Bytes that may still be allocated before make_series collects. Frees raise it again, but not
// above gc_ballast_reset; a reset value of 0 selects the torture mode of free_series.
int64_t gc_ballast = 3000000;
int64_t gc_ballast_reset = 3000000;
// Collection runs only while this is 0. One that falls due at another time is remembered in
// gc_pending.
int gc_disabled = 0;
bool gc_pending = false;
bool memory_initialised = false;

// Counts only the expansions that moved to a new allocation, not those that fitted in place.
static uint64_t expansion_count = 0;
// Segments are committed back to back from the arena's base, so this is also the offset of the
// next one. Index 0 is the series arena and 1 the frame arena, that is, the pool number less
// POOL_SERIES.
static uint64_t arena_committed[2];  // bytes committed in the series and frame arenas
static uint64_t arena_reserved[2];   // bytes reserved for each
static constexpr uint64_t ARENA_MAX = 1ull << 32;  // handles are 32-bit offsets
// Series whose data must not move: expand_series raises an error when one of them is full. A null
// entry matches no series.
Series* fixed_series[2] = {nullptr, nullptr};

// Put in place of the data pointer once the data is freed, so that a second free_series_data on
// the same header does nothing.
static constexpr uintptr_t FREED_DATA = 0xBAD1BAD1;
static constexpr uint32_t DEAD = 0xDEADBEEF;

// ---- running out of memory ------------------------------------------------------------

// A small allocation the system refuses is first retried after a collection
// (when one may run), then raises 316 no-memory. A reserve is kept so the
// unwinding and the handler that catches the error can still allocate: a
// heap block set aside at start-up, and the last stretch of each arena. The
// first refusal spends it and also makes a spare error, raised by later
// refusals that find no reserve (it needs no memory); a collection that
// leaves room again puts the reserve back. Only a refusal met while even the
// spare error is being reported is fatal.
static constexpr size_t HEAP_RESERVE_BYTES = 1u << 20;
static void* heap_reserve = nullptr;
static bool reserve_spent = false;
// Above 1 means that reporting one refusal has itself been refused memory.
static int refusals_in_progress = 0;
static Value* spare_no_memory_error = nullptr;  // a root cell once made

// A sixteenth of the arena, at most 1 MiB: a 4 GiB arena keeps back 1 MiB, one of 1 MiB keeps back
// 64 KiB.
static uint64_t arena_headroom(int a) { return std::min<uint64_t>(arena_reserved[a] / 16, 1u << 20); }

static uint64_t arena_limit(int a) {
    return reserve_spent ? arena_reserved[a] : arena_reserved[a] - arena_headroom(a);
}

// Gets here only after a collection, where one was allowed, has failed to help. Making the error
// allocates too and can come back in here; the nested call then throws the spare error, or is
// fatal if there is none yet.
[[noreturn]] static void refuse_small_allocation(uint64_t bytes) {
    bool have_spare = spare_no_memory_error && val_type(spare_no_memory_error) == T_ERROR;
    if (!memory_initialised || refusals_in_progress > 1 || (refusals_in_progress && !have_spare))
        fatal_error(3, (int)std::min<uint64_t>(bytes, 0x7FFFFFFF));
    // A guard object, because both ways out below are throws: its destructor lowers the count
    // again as the error leaves.
    struct InProgress {
        InProgress() { ++refusals_in_progress; }
        ~InProgress() { --refusals_in_progress; }
    } in_progress;
    if (reserve_spent || refusals_in_progress > 1) {
        // Thrown from a local copy, so the root cell keeps the spare for later refusals.
        Value spare = *spare_no_memory_error;
        throw_error_value(&spare);
    }
    // Set before the error is made: arena_limit reads this flag, and the allocations below may
    // need the arena stretch it opens as well as the freed heap block.
    reserve_spent = true;
    std::free(heap_reserve);
    heap_reserve = nullptr;
    if (!spare_no_memory_error) spare_no_memory_error = alloc_root_cell();
    *spare_no_memory_error = *make_error_by_code(ERR_NO_MEMORY);
    raise_error_0(ERR_NO_MEMORY);
}

static void release_free_segments(int pool);

// Covers the data pools only. Segments of the two arenas stay committed, since handles are offsets
// into them.
static void release_all_free_segments() {
    for (int pool = 0; pool < POOL_SERIES; ++pool) release_free_segments(pool);
}

// Does nothing unless the reserve was spent. It first returns empty segments to the heap, which
// gives the malloc below a better chance; on any failure the reserve stays spent and a later call
// tries again.
void rearm_memory_reserve() {
    if (!reserve_spent) return;
    release_all_free_segments();
    for (int a = 0; a < 2; ++a) {
        // Units of both arenas are 16 bytes. An arena counts as having room when its headroom is
        // still uncommitted or when its free list holds as many bytes: for 1 MiB of headroom,
        // 65536 free units.
        uint64_t free_bytes = (uint64_t)mem_pools[POOL_SERIES + a].free_units * 16;
        if (arena_committed[a] + arena_headroom(a) > arena_reserved[a] && free_bytes < arena_headroom(a)) return;
    }
    heap_reserve = std::malloc(HEAP_RESERVE_BYTES);
    if (heap_reserve) reserve_spent = false;
}

bool memory_reserve_spent() { return reserve_spent; }

// ---- pools ----------------------------------------------------------------------

static void init_pools() {
    for (int i = 0; i < POOL_COUNT; ++i) mem_pools[i] = MemPool{};
    for (int i = 0; i < 16; ++i) {
        uint32_t w = 16 * (i + 1);
        // Narrow units get more per segment: 256 of 16 bytes make 4 KiB, 128 of 48 make 6 KiB, 32
        // of 256 make 8 KiB.
        uint32_t per = w == 16 ? 256 : w <= 48 ? 128 : w <= 80 ? 64 : 32;
        mem_pools[i].unit_width = w;
        mem_pools[i].units_per_segment = per;
    }
    const uint32_t big_widths[4] = {512, 1024, 2048, 4096}, big_units[4] = {16, 8, 8, 4};
    for (int i = 0; i < 4; ++i) {
        mem_pools[16 + i].unit_width = big_widths[i];
        mem_pools[16 + i].units_per_segment = big_units[i];
    }
    mem_pools[POOL_SERIES] = {16, 512, 0, nullptr, nullptr, 0, 0};
    mem_pools[POOL_FRAMES] = {16, 256, 0, nullptr, nullptr, 0, 0};
    // This entry has no units or free list. make_series and free_series_data use its total_units
    // for the bytes held on the heap and its free_units for the number of live heap allocations.
    mem_pools[POOL_HEAP] = {0, 0, 0, nullptr, nullptr, 0, 0};
}

// Sizes up to 256 go by steps of 16: 16 gives pool 0, 17 gives pool 1, 256 gives pool 15, and 0
// still takes a unit of pool 0. A pool's own unit width maps back to that pool, which
// free_series_data relies on to find where data came from.
int pool_index_for_size(uint64_t n) {
    uint64_t m = n ? n - 1 : 0;
    if (m < 256) return (int)(m / 16);
    if (n <= 512) return 16;
    if (n <= 1024) return 17;
    if (n <= 2048) return 18;
    if (n <= 4096) return 19;
    return POOL_HEAP;
}

// Appends the units of a fresh, zeroed segment to the end of the free list.
static void thread_segment(MemPool* p, uint8_t* units) {
    // The list head is treated as one more link, so an empty list needs no special case. Each free
    // unit keeps the link to the next in its first bytes.
    void** tail = reinterpret_cast<void**>(&p->free_list);
    while (*tail) tail = reinterpret_cast<void**>(*tail);
    for (uint32_t i = 0; i < p->units_per_segment; ++i) {
        uint8_t* unit = units + (size_t)i * p->unit_width;
        *tail = unit;
        tail = reinterpret_cast<void**>(unit);
    }
    *tail = nullptr;
    p->free_units += p->units_per_segment;
    p->total_units += p->units_per_segment;
    p->segment_count++;
}

// Adds a segment when the system grants the memory; answers whether it did.
static bool try_add_pool_segment(int pool) {
    MemPool* p = &mem_pools[pool];
    size_t bytes = (size_t)p->units_per_segment * p->unit_width;
    if (pool == POOL_SERIES || pool == POOL_FRAMES) {
        int a = pool - POOL_SERIES;
        uint8_t* base = a == 0 ? series_arena : frame_arena;
        // Stops short of the arena's reserved stretch until the reserve is spent, so this can
        // refuse while address space is left.
        if (arena_committed[a] + bytes > arena_limit(a)) return false;
        uint8_t* seg = base + arena_committed[a];
        if (!host_commit_address_space(seg, bytes)) return false;
        arena_committed[a] += bytes;
        if (seg == base) {  // handle 0 is null: keep the first unit out of use
            // The count is lowered for the one call, so thread_segment takes one unit fewer,
            // starting from the second. A first series segment thus gives 511 free units of 512;
            // the extra total_units makes the skipped one count as in use for good.
            p->units_per_segment--;
            thread_segment(p, seg + p->unit_width);
            p->units_per_segment++;
            p->total_units++;
        } else {
            thread_segment(p, seg);
        }
        return true;
    }
    // A segment: a link to the next segment and its size, then the units.
    uint8_t* seg = static_cast<uint8_t*>(std::calloc(1, bytes + 16));
    // The units must come zeroed, as thread_segment expects, hence calloc.
    if (!seg) return false;
    *reinterpret_cast<void**>(seg) = p->segments;
    *reinterpret_cast<uint64_t*>(seg + 8) = bytes + 16;
    p->segments = seg;
    thread_segment(p, seg + 16);
    return true;
}

// On return the pool's free list has at least one unit; otherwise the call ends in an error. It
// may collect, so a caller holding a series that nothing reaches must have collection disabled.
void add_pool_segment(int pool) {
    if (try_add_pool_segment(pool)) return;
    // Refused: garbage may hold units of this pool, or whole segments the
    // heap can have back for this one.
    if (memory_initialised && gc_disabled == 0) {
        collect_garbage();
        release_all_free_segments();
        // The collection may have refilled this pool by itself; if not, the segments just released
        // may let the second attempt succeed.
        if (mem_pools[pool].free_list || try_add_pool_segment(pool)) return;
    }
    refuse_small_allocation((uint64_t)mem_pools[pool].units_per_segment * mem_pools[pool].unit_width);
}

// Gives the heap back the segments of a data pool that hold no live unit,
// so that other size classes (and the reserve) can have the memory once a
// refusal has shown it is short. Skipped when even its bookkeeping finds no
// memory.
static void release_free_segments(int pool) {
    MemPool* p = &mem_pools[pool];
    // With fewer free units than one segment holds, no segment can be wholly free.
    if (p->free_units < p->units_per_segment) return;
    try {
        // All the bookkeeping memory is obtained before the first link is changed, so running out
        // of it leaves the pool as it was.
        std::vector<uint8_t*> segments;
        for (void* seg = p->segments; seg; seg = *static_cast<void**>(seg)) segments.push_back(static_cast<uint8_t*>(seg));
        std::sort(segments.begin(), segments.end());
        std::vector<uint32_t> free_in(segments.size(), 0);
        // Finds the segment holding a unit by address: with segments at 1000 and 9000, a unit at
        // 1016 lies before 9000, so the index is 1 - 1 = 0. This needs the sorted list.
        auto segment_of = [&](void* unit) {
            auto it = std::upper_bound(segments.begin(), segments.end(), static_cast<uint8_t*>(unit));
            return (size_t)(it - segments.begin()) - 1;
        };
        for (void* unit = p->free_list; unit; unit = *static_cast<void**>(unit)) free_in[segment_of(unit)]++;
        bool any = false;
        for (uint32_t n : free_in) any |= n == p->units_per_segment;
        if (!any) return;
        // Unthread the units of the empty segments, keeping the others' order.
        void** link = &p->free_list;
        // The link moves on only past a unit that is kept, so several units in a row can be
        // dropped. They must leave the free list before their segment is freed below.
        while (*link) {
            if (free_in[segment_of(*link)] == p->units_per_segment) *link = *static_cast<void**>(*link);
            else link = static_cast<void**>(*link);
        }
        void** seg_link = &p->segments;
        while (*seg_link) {
            uint8_t* seg = static_cast<uint8_t*>(*seg_link);
            size_t i = (size_t)(std::lower_bound(segments.begin(), segments.end(), seg) - segments.begin());
            // A segment starts with its link to the next one, so its own address serves as the
            // next link to update.
            if (free_in[i] != p->units_per_segment) { seg_link = reinterpret_cast<void**>(seg); continue; }
            *seg_link = *reinterpret_cast<void**>(seg);
            p->free_units -= p->units_per_segment;
            p->total_units -= p->units_per_segment;
            p->segment_count--;
            std::free(seg);
        }
    } catch (const std::bad_alloc&) {
    }
}

// The unit is not cleared: it still holds the free-list link and whatever its last user left. May
// collect when the list is empty.
void* alloc_pool_node(int pool) {
    MemPool* p = &mem_pools[pool];
    if (!p->free_list) add_pool_segment(pool);
    void* unit = p->free_list;
    p->free_list = *reinterpret_cast<void**>(unit);
    p->free_units--;
    return unit;
}

// The unit must belong to this pool and be freed once, since its first bytes become the list link.
// It goes to the front, so the next allocation from the pool gets it.
void free_pool_node(int pool, void* unit) {
    MemPool* p = &mem_pools[pool];
    *reinterpret_cast<void**>(unit) = p->free_list;
    p->free_list = unit;
    p->free_units++;
}

// ---- series ----------------------------------------------------------------------

static Series* alloc_header() {
    Series* s = static_cast<Series*>(alloc_pool_node(POOL_SERIES));
    s->tail = 0; s->size = 0; s->bits = 0;
    return s;
}

static void release_header(Series* s) {
    s->bits = 0;
    free_pool_node(POOL_SERIES, s);
}

// Answers an empty series with at least units * width bytes; the data is not cleared and no
// terminator is written, which is left to callers. It may collect first, so other new series must
// be reachable or collection disabled.
Series* make_series(uint64_t units, uint32_t width, bool power_of_two) {
    if (width == 0) fatal_error(400);
    // While collection is disabled the request stays pending: the next
    // enabled allocation or evaluation step performs it.
    if (memory_initialised && (gc_ballast <= 0 || gc_pending)) {
        if (gc_disabled == 0) collect_garbage();
        else gc_pending = true;
    }
    uint64_t n = units * width;
    // The unit count is tested by itself as well, since for a huge count the product could wrap
    // round to a small number.
    if (units > MAX_SERIES_BYTES || n > MAX_SERIES_BYTES) raise_error_0(ERR_NO_MEMORY);
    int c = pool_index_for_size(n);
    // The data's pool grows before the header is taken, so a refusal there
    // leaves no header behind.
    if (c != POOL_HEAP && !mem_pools[c].free_list) add_pool_segment(c);
    Series* s = alloc_header();
    void* data;
    uint64_t alloc;
    if (c == POOL_HEAP) {
        // Growing series ask for powers of two so that repeated appends seldom reallocate: 5000
        // bytes take 8192 here, against 6144 when rounded to the next multiple of 2048.
        if (power_of_two) { alloc = 2048; while (alloc < n) alloc <<= 1; }
        else alloc = (n + 2047) / 2048 * 2048;
        data = alloc <= MAX_SERIES_BYTES ? std::malloc(alloc) : nullptr;
        // The header was already taken and nothing refers to it yet, so it goes back before the
        // error is raised.
        if (!data) { release_header(s); raise_error_0(ERR_NO_MEMORY); }
        mem_pools[POOL_HEAP].total_units += alloc;
        mem_pools[POOL_HEAP].free_units++;
    } else {
        data = alloc_pool_node(c);
        alloc = mem_pools[c].unit_width;
    }
    s->tail = 0;
    // The whole allocation in bytes, not the size asked for: expand_series uses the slack, and
    // free_series_data finds the pool from it.
    s->size = (uint32_t)alloc;
    s->bits = 0;
    set_ser_data(s, data);
    set_ser_width(s, (uint8_t)width);
    gc_ballast -= (int64_t)alloc;
    return s;
}

// One byte more is taken for the closing zero. Null bytes give an empty string with room for
// `length` bytes.
Series* make_string(const void* bytes, uint32_t length) {
    Series* s = make_series((uint64_t)length + 1, 1, false);
    if (bytes) { std::memcpy(ser_data(s), bytes, length); s->tail = length; }
    ser_data(s)[s->tail] = 0;
    return s;
}

Series* make_string_from_cstr(const char* text) { return make_string(text, (uint32_t)std::strlen(text)); }

// Takes no room for a terminator, so a full series may have none: 4 words fill a 16-byte unit
// exactly.
Series* make_int32_series(const uint32_t* words, uint32_t count) {
    Series* s = make_series(count, 4, false);
    if (words) { std::memcpy(ser_data(s), words, (size_t)count * 4); s->tail = count; }
    return s;
}

// One cell more is taken for the end marker. Null cells give an empty block with room for `count`
// cells; callers then set the tail themselves.
Series* make_block(const Value* cells, uint32_t count) {
    Series* s = make_series((uint64_t)count + 1, 16, false);
    if (cells) { std::memcpy(ser_data(s), cells, (size_t)count * 16); s->tail = count; }
    set_end(ser_tail_cell(s));
    return s;
}

Value* set_string_value(Value* cell, const void* bytes, uint32_t length) {
    Series* s = make_string(bytes, length);
    if (!cell) cell = RESULT_VALUE;
    set_series_value(cell, T_STRING, s, 0);
    return cell;
}

// Writes nothing when the allocation is full up to the tail.
void terminate_series(Series* s) {
    if ((uint64_t)(s->tail + 1) * ser_width(s) <= s->size) std::memset(ser_unit(s, s->tail), 0, ser_width(s));
}

// The unit at the tail is the terminator when the allocation holds it.
static uint32_t units_with_terminator(const Series* s, uint32_t from) {
    uint32_t n = s->tail - from;
    if ((uint64_t)(s->tail + 1) * ser_width(s) <= s->size) n++;
    return n;
}

// Opens a gap of `count` units at `index` and moves the tail up. The gap holds old bytes that the
// caller must overwrite. The data may move, so pointers into the series taken before the call are
// no longer valid.
void expand_series(Series* s, uint32_t index, uint64_t count) {
    if ((count & 0xA0000000ull) || count > 0xFFFFFFFFull) raise_error_0(ERR_PAST_END);
    if (count == 0) return;
    uint32_t w = ser_width(s);
    if (index > s->tail) index = s->tail;
    // Room is needed for the new tail and its terminator, and an exact fit counts as too small: in
    // a 16-byte string with tail 10, adding 4 gives 15 and stays in place, adding 5 gives 16 and
    // reallocates.
    if ((s->tail + count + 1) * w < s->size) {
        uint8_t* at = ser_unit(s, index);
        std::memmove(at + count * w, at, (size_t)units_with_terminator(s, index) * w);
        s->tail += (uint32_t)count;
        return;
    }
    if (s == fixed_series[0] || s == fixed_series[1]) raise_error_0(ERR_GLOBALS_FULL);
    // The new series is reachable from nowhere until the swap, so a collection in between would
    // free it.
    GcDisableScope nogc;
    Series* fresh = make_series(s->tail + count + 2, w, true);
    uint8_t* dst = ser_data(fresh);
    std::memcpy(dst, ser_data(s), (size_t)index * w);
    uint32_t after = units_with_terminator(s, index);
    std::memcpy(dst + (index + count) * w, ser_unit(s, index), (size_t)after * w);
    // The old allocation was too full to hold a terminator, so none was copied and a zero one is
    // written.
    if (after == s->tail - index) std::memset(dst + (s->tail + count) * w, 0, w);
    fresh->tail = s->tail + (uint32_t)count;
    // The header every value refers to takes the new allocation.
    Series old = *s;
    *s = *fresh;
    *fresh = old;
    // After the swap this header carries the old data, so freeing it frees exactly that.
    free_series(fresh);
    expansion_count++;
}

// Adds room without changing the length: the expansion moves the tail, which is then put back and
// terminated again.
void extend_series_capacity(Series* s, uint64_t count) {
    uint32_t tail = s->tail;
    expand_series(s, tail, count);
    s->tail = tail;
    terminate_series(s);
}

// The source must not lie inside the series, for the expansion can move or free what it points to.
// Answers the index just after the inserted units, with an index past the tail taken as the tail.
uint32_t insert_series_units(Series* s, uint32_t index, const void* source, uint32_t count) {
    if (index > s->tail) index = s->tail;
    expand_series(s, index, count);
    std::memcpy(ser_unit(s, index), source, (size_t)count * ser_width(s));
    return index + count;
}

uint32_t append_series_units(Series* s, const void* source, uint32_t count) {
    uint32_t tail = s->tail;
    expand_series(s, tail, count);
    std::memcpy(ser_unit(s, tail), source, (size_t)count * ser_width(s));
    terminate_series(s);
    return s->tail;
}

void append_c_string(Series* s, const char* text) { append_series_units(s, text, (uint32_t)std::strlen(text)); }

// The new cell is made a none value at once, so the block is valid before the caller fills it. The
// answered pointer holds until the block next grows.
Value* append_none_cell(Series* block) {
    expand_series(block, block->tail, 1);
    Value* v = ser_cell(block, block->tail - 1);
    set_none(v);
    set_end(ser_tail_cell(block));
    return v;
}

Value* append_value(Series* block, const Value* v) {
    Value copy = *v;  // v may point into the block being grown
    Value* cell = append_none_cell(block);
    *cell = copy;
    return cell;
}

// With tail 10, removing 4 at 3 moves the three units from 7 on, and the terminator, down to 3 and
// leaves tail 6. A count reaching the tail or beyond just cuts the series at `index`. The
// allocation keeps its size.
void remove_series_units(Series* s, uint32_t index, int64_t count) {
    if (count <= 0 || index >= s->tail) return;
    uint32_t w = ser_width(s);
    if (index + (uint64_t)count < s->tail) {
        uint32_t from = index + (uint32_t)count;
        std::memmove(ser_unit(s, index), ser_unit(s, from), (size_t)units_with_terminator(s, from) * w);
        s->tail -= (uint32_t)count;
    } else {
        s->tail = index;
        terminate_series(s);
    }
}

void clear_series_data(Series* s) { std::memset(ser_data(s), 0, s->size); }

Series* copy_series_units(Series* s) {
    Series* c = make_series(s->tail, ser_width(s), false);
    std::memcpy(ser_data(c), ser_data(s), (size_t)s->tail * ser_width(s));
    c->tail = s->tail;
    return c;
}

// A count of 0, or one too large, means up to the tail: with tail 10 and index 4, both 0 and 9
// copy six cells. A deep copy also replaces the series held by the copied cells.
Series* copy_block_part(Series* block, uint32_t index, uint32_t count, bool deep) {
    if (index > block->tail) index = block->tail;
    if (count == 0 || count > block->tail - index) count = block->tail - index;
    GcDisableScope nogc;
    Series* c = make_block(ser_cell(block, index), count);
    if (deep) copy_nested_series(c);
    return c;
}

// Replaces only the series handles in `dest`, which must therefore already hold the source's cell
// or be the same cell. Answers 0 for a string-like value and 1 for a block-like one, whose
// contents are copied deep.
int copy_value_series(Value* dest, const Value* source) {
    // Nested blocks recurse through copy_nested_series, so the depth is checked on each level.
    check_stack_depth();
    Series* s = val_series(source);
    uint8_t t = val_type(source);
    if (t < T_BLOCK) {
        Series* c = ser_width(s) == 4 ? make_int32_series(reinterpret_cast<uint32_t*>(ser_data(s)), s->tail)
                                     : make_string(ser_data(s), s->tail);
        set_val_series_handle(dest, ser_handle(c));
        // An image's copy gets a header of its own with the same words.
        if (t == T_IMAGE && val_series_aux(source)) {
            GcDisableScope nogc;
            Series* header = ser(val_series_aux(source));
            Series* own = make_series(header->size, 1, false);
            std::memcpy(ser_data(own), ser_data(header), header->size);
            set_val_series_aux(dest, ser_handle(own));
        }
        return 0;
    }
    GcDisableScope nogc;
    // The whole series is copied from its head, not from the value's position, so the index kept
    // in the cell still fits the copy.
    Series* c = copy_block_part(s, 0, 0, true);
    set_val_series_handle(dest, ser_handle(c));
    if ((t == T_HASH || t == T_LIST) && val_series_aux(source))
        set_val_series_aux(dest, ser_handle(copy_series_units(ser(val_series_aux(source)))));
    return 1;
}

// Each cell is source and destination at once, so the block must be a fresh copy of its own; on a
// shared block this would replace the series other values see. The walk stops at the end marker.
void copy_nested_series(Series* block) {
    for (Value* v = ser_cells(block); !is_end(v); ++v)
        if (has_series(val_type(v))) copy_value_series(v, v);
}

// Frees the data but keeps the header, which free_series releases separately.
void free_series_data(Series* s) {
    uint8_t w = ser_width(s);
    uint8_t* data = ser_data(s);
    if (w == 0 || reinterpret_cast<uintptr_t>(data) == FREED_DATA) return;
    // External data came from neither a pool nor the heap count, so it is neither credited nor
    // freed here.
    if (!(ser_flags(s) & SER_EXTERNAL)) {
        gc_ballast += s->size;
        // The cap keeps a large release from putting the next collection off by more than one full
        // ballast.
        if (gc_ballast > gc_ballast_reset) gc_ballast = gc_ballast_reset;
        int c = pool_index_for_size(s->size);
        if (c == POOL_HEAP) {
            mem_pools[POOL_HEAP].total_units -= s->size;
            mem_pools[POOL_HEAP].free_units--;
            std::free(data);
        } else {
            free_pool_node(c, data);
        }
    }
    s->bits = 0;
    set_ser_data(s, reinterpret_cast<void*>(FREED_DATA));
}

void free_series(Series* s) {
    if (gc_ballast_reset != 0) {
        free_series_data(s);
        release_header(s);
        return;
    }
    // Torture mode: poison and never reuse, so any later use is caught.
    if (ser_width(s) == 0) return;
    if (!(ser_flags(s) & SER_EXTERNAL) && reinterpret_cast<uintptr_t>(ser_data(s)) != FREED_DATA)
        std::memset(ser_data(s), 0xFF, s->size);
    s->tail = DEAD;
    s->size = DEAD;
    s->bits = 0;
    set_ser_data(s, reinterpret_cast<void*>((uintptr_t)DEAD));
    set_ser_flag(s, SER_FREED);
}

// Counts every committed slot, including free ones and the unused slot 0, so a walk by series_slot
// must tell which are live.
uint32_t series_arena_used() { return (uint32_t)(arena_committed[0] / sizeof(Series)); }
Series* series_slot(uint32_t i) { return reinterpret_cast<Series*>(series_arena) + i; }
uint64_t series_expansions() { return expansion_count; }

// ---- frames ----------------------------------------------------------------------

static Frame* alloc_frame_node() {
    // The assignment wipes the free-list link and the last user's handles.
    Frame* f = static_cast<Frame*>(alloc_pool_node(POOL_FRAMES));
    *f = Frame{};
    return f;
}

// Makes a frame whose values all start unset. With share_words and a source it uses the source's
// words series itself, and `slots` then sizes the values only; otherwise it gets zeroed key cells
// for the caller to fill.
Frame* make_frame(Frame* source, uint32_t slots, bool share_words) {
    // Words and values are not reachable until the node holds their handles.
    GcDisableScope nogc;
    Series* words;
    if (share_words && source) {
        words = frame_words(source);
    } else {
        words = make_block(nullptr, slots);
        std::memset(ser_data(words), 0, (size_t)(slots + 1) * 16);
        words->tail = slots;
    }
    Series* values = make_block(nullptr, slots);
    for (uint32_t i = 0; i < slots; ++i) set_unset(ser_cell(values, i));
    values->tail = slots;
    set_end(ser_tail_cell(values));
    Frame* f = alloc_frame_node();
    f->flags = 0;
    f->source = source ? frm_handle(source) : 0;
    f->words = ser_handle(words);
    f->values = ser_handle(values);
    return f;
}

// Counts the words first, then fills one key for each in the same order. Set-words are stored as
// plain words, and a repeated word gets a slot each time: a b: 3 a makes three slots.
Frame* make_frame_from_words(Frame* source, const Value* first) {
    uint32_t n = 0;
    for (const Value* v = first; !is_end(v); ++v)
        if (val_type(v) == T_WORD || val_type(v) == T_SET_WORD) n++;
    Frame* f = make_frame(source, n, false);
    uint32_t i = 0;
    for (const Value* v = first; !is_end(v); ++v) {
        if (val_type(v) != T_WORD && val_type(v) != T_SET_WORD) continue;
        Value* key = frame_key(f, i++);
        set_frame_key(key, T_WORD, val_word_sym(v), symbol_canon(val_word_sym(v)));
    }
    return f;
}

// The values are copied deep; the words series is shared with the original unless copy_words is
// set. The source link is carried over as it is.
Frame* copy_frame(Frame* f, bool copy_words) {
    GcDisableScope nogc;
    Series* values = copy_block_part(frame_values(f), 0, 0, true);
    Series* words = copy_words ? copy_block_part(frame_words(f), 0, 0, true) : frame_words(f);
    Frame* c = alloc_frame_node();
    c->flags = f->flags;
    c->source = f->source;
    c->words = ser_handle(words);
    c->values = ser_handle(values);
    return c;
}

// Frees only the node. The two series are left for the collector, because copies of a frame may
// share its words.
void free_frame_node(Frame* f) {
    f->values = 0;
    f->words = 0;
    free_pool_node(POOL_FRAMES, f);
}

uint32_t frame_arena_used() { return (uint32_t)(arena_committed[1] / sizeof(Frame)); }
Frame* frame_slot(uint32_t i) { return reinterpret_cast<Frame*>(frame_arena) + i; }

// ---- roots and stacks ----------------------------------------------------------------

Value* alloc_root_cell() {
    // Callers keep pointers to root cells, so this block must not move and a full one is fatal
    // rather than grown. init_memory asks for 81 cells, 1296 bytes, which come in a 2048-byte unit
    // and so hold 127 roots and the end marker.
    if (root_block->size < 16u * (root_block->tail + 2)) fatal_error(401);
    Value* v = ser_tail_cell(root_block);
    set_unset(v);
    root_block->tail++;
    set_end(ser_tail_cell(root_block));
    return v;
}

static Value* add_root_series(uint8_t type, Series* s) {
    Value* v = alloc_root_cell();
    set_series_value(v, type, s, 0);
    return v;
}
Value* add_root_block(Series* s) { return add_root_series(T_BLOCK, s); }
Value* add_root_string(Series* s) { return add_root_series(T_STRING, s); }

static Series* make_stack() {
    Series* s = make_series(64, 16, false);
    s->tail = 0;
    set_end(ser_cells(s));
    return s;
}

// The stacks keep their headers for the whole run, so their headers are cached.
Series* protect_stack_series = nullptr;
Series* call_stack_series = nullptr;
static inline Series* protect_stack() { return protect_stack_series; }
static inline Series* call_stack() { return call_stack_series; }

void push_gc_protect(const Value* v) {
    Series* s = protect_stack();
    // The value may itself lie on the stack about to be moved.
    Value copy = *v;
    if (s->size < 16u * (s->tail + 2)) {
        GcDisableScope nogc;
        // Doubles the room; the tail cannot be 0 here, since the stack starts with 64 cells.
        extend_series_capacity(s, s->tail);
    }
    *ser_tail_cell(s) = copy;
    s->tail++;
}

void protect_series(Series* s) {
    Value v;
    // The local cell can go out of scope, as push_gc_protect stores a copy of it.
    set_series_value(&v, ser_width(s) == 1 ? T_STRING : T_BLOCK, s, 0);
    push_gc_protect(&v);
}


// An entry records what unwind_call_stack_entries must undo: a frame with its former values, a
// values block alone, or a frame alone. A null argument is stored as handle 0.
void push_call_entry(Frame* f, Series* values) {
    Series* s = call_stack();
    if (s->size < 16u * (s->tail + 2)) {
        GcDisableScope nogc;
        extend_series_capacity(s, 32);
    }
    // Fetched after the growth, which may have moved the cells.
    Value* e = ser_tail_cell(s);
    set_object_cell(e, f ? frm_handle(f) : 0, values ? ser_handle(values) : 0);
    s->tail++;
}


// Released values blocks are kept for reuse by exact length: lengths 0 to 15, up to 32 blocks of
// each.
static constexpr uint32_t SPARE_LENGTHS = 16, SPARES_PER_LENGTH = 32;
static Series* spare_blocks[SPARE_LENGTHS][SPARES_PER_LENGTH];
static uint32_t spare_counts[SPARE_LENGTHS];

// The cells are not initialised: a reused block still holds the values of its last use, so the
// caller must fill all of them.
Series* take_values_block(uint32_t length) {
    Series* b;
    if (length < SPARE_LENGTHS && spare_counts[length]) b = spare_blocks[length][--spare_counts[length]];
    else b = make_block(nullptr, length);
    b->tail = length;
    set_end(ser_cell(b, length));
    return b;
}

// The block is filed under its tail, which must still be the length it was taken with. In torture
// mode it is freed instead, so that later use of it is caught.
void release_values_block(Series* b) {
    uint32_t length = b->tail;
    if (length < SPARE_LENGTHS && spare_counts[length] < SPARES_PER_LENGTH && gc_ballast_reset != 0)
        spare_blocks[length][spare_counts[length]++] = b;
    else
        free_series(b);
}

// Only the counts are cleared; the blocks themselves are not freed here but left to the collector.
void forget_spare_values_blocks() {
    for (uint32_t i = 0; i < SPARE_LENGTHS; ++i) spare_counts[i] = 0;
}

// Undoes entries from the top until `depth` remain. The order matters for recursion: with entries
// (f, v1) then (f, v2) and f now using v3, the first step releases v3 and restores v2, the second
// releases v2 and restores v1.
void unwind_call_stack_entries(uint32_t depth) {
    Series* s = call_stack();
    while (s->tail > depth) {
        Value* e = ser_cell(s, --s->tail);
        FrameHandle fh = val_object_frame(e);
        SeriesHandle values = val_object_series(e);
        Frame* f = fh ? frm(fh) : nullptr;
        if (values && f) {
            // If the frame already has the saved block back, releasing it would hand out storage
            // still in use.
            if (f->values != values) {
                release_values_block(frame_values(f));
                f->values = values;
            }
        } else if (values) {
            // Without a frame the entry itself owns the block.
            release_values_block(ser(values));
        } else if (f) {
            f->flags &= ~FRAME_IN_USE;
        }
    }
}

// The arenas' address space comes out of the process's address-space limit:
// under one, the series headers take a quarter of it and the frame nodes a
// sixteenth, leaving the rest to the data; without one each takes the 4 GiB
// a 32-bit handle can name.
static uint64_t arena_size_for(int a) {
    uint64_t size = ARENA_MAX;
    // Under a limit of 2 GiB the headers get 512 MiB and the frame nodes 128 MiB. A limit of 0
    // counts as none.
    if (uint64_t limit = host_address_space_limit()) size = std::min<uint64_t>(size, limit / (a == 0 ? 4 : 16));
    size &= ~((1ull << 20) - 1);  // whole MiB: segments of either pool fit exactly
    return std::max<uint64_t>(size, 1ull << 20);
}

// Takes less when the whole share is not to be had, down to 1 MiB.
static uint8_t* reserve_arena(int a) {
    const char* what = a == 0 ? "series headers" : "frame nodes";
    uint64_t size = arena_size_for(a);
    uint8_t* p = host_reserve_address_space(size);
    while (!p && size > (1ull << 20)) {
        size /= 2;
        p = host_reserve_address_space(size);
    }
    if (!p) {
        char text[256];
        int n;
        if (uint64_t limit = host_address_space_limit())
            n = std::snprintf(text, sizeof text, "zavil: cannot reserve %llu bytes of address space for the %s "
                              "under the address-space limit of %llu bytes (ulimit -v)\n",
                              (unsigned long long)size, what, (unsigned long long)limit);
        else
            n = std::snprintf(text, sizeof text, "zavil: cannot reserve %llu bytes of address space for the %s\n",
                              (unsigned long long)size, what);
        // snprintf answers the length the full text would have, which can exceed the buffer, so
        // the count is held to what was stored.
        host_write_stderr(text, (size_t)std::min(n, (int)sizeof text - 1));
        fatal_error(3, (int)std::min<uint64_t>(size, 0x7FFFFFFF));
    }
    // Records what was really obtained, since arena_limit and the headroom are worked out from it.
    arena_reserved[a] = size;
    return p;
}

// The order is fixed: pools and arenas before the first series, then the root block, then its
// cells, which are known by their position, so a cell may not be added or moved among them without
// changing the numbers.
void init_memory() {
    gc_ballast = gc_ballast_reset = 3000000;
    init_pools();
    if (!series_arena) series_arena = reserve_arena(0);
    if (!frame_arena) frame_arena = reserve_arena(1);
    if (!heap_reserve) heap_reserve = std::malloc(HEAP_RESERVE_BYTES);
    // Without the heap block the reserve starts as spent, which also lets rearm_memory_reserve try
    // for it later.
    reserve_spent = heap_reserve == nullptr;
    root_block = make_block(nullptr, 80);
    root_block->tail = 0;
    set_end(ser_cells(root_block));
    // The root block is its own first cell, so marking from the roots reaches it too.
    add_root_block(root_block);                       // 0
    set_unset(alloc_root_cell());                     // 1 UNSET
    set_none(alloc_root_cell());                      // 2 NONE
    set_logic(alloc_root_cell(), true);               // 3 TRUE
    set_logic(alloc_root_cell(), false);              // 4 FALSE
    for (int i = 0; i < 3; ++i) set_none(alloc_root_cell());  // 5-7 results
    set_integer(alloc_root_cell(), 0);                // 8 integer result
    set_char(alloc_root_cell(), 0);                   // 9 char result
    add_root_string(make_string(nullptr, 0));         // 10 string result
    add_root_block(root_block);                       // 11 block scratch
    for (int i = ROOT_CALL_STACK; i < ROOT_FIRST_FREE; ++i) add_root_block(make_stack());
    protect_stack_series = val_series(root_cell(ROOT_PROTECT_STACK));
    call_stack_series = val_series(root_cell(ROOT_CALL_STACK));
    // Set last: until the roots and stacks exist no collection may run, and a refused allocation
    // is fatal because no error could be raised yet.
    memory_initialised = true;
}
