// The mark-and-sweep collector. Marking is iterative (an explicit stack of
// blocks to walk), so deeply nested data cannot overflow the C stack. Frame
// nodes have no mark of their own: a node lives while its values block is
// marked. Open ports are held back from the roots so that a port nothing else
// reaches is found and closed.
#include "gc.h"
#include "diag.h"
#include "error.h"
#include "eval.h"
#include "natives.h"

#include <new>
#include <vector>

GcStats gc_stats;
uint32_t library_being_freed = 0;
// While this is null, or its cell holds no block, collections run without looking for unused
// ports.
Value* open_ports_cell = nullptr;
// With no hook set, ports found unused stay open and keep their flag.
void (*close_port_hook)(Value* port) = nullptr;

// Blocks being walked, each with the next cell to look at: marking goes depth
// first, so the stack grows with the nesting, never with a block's length
// (the collector must still run when memory is short).
struct MarkCursor { SeriesHandle block; uint32_t next; };
static std::vector<MarkCursor> mark_stack;

// The current allowance is reset as well, so the new mode takes effect at once instead of after
// the next collection.
void set_torture_mode(bool on) {
    gc_ballast_reset = on ? 0 : 3000000;
    gc_ballast = gc_ballast_reset;
}

// Marks one series; blocks of cells are queued to be walked.
static void mark_series(SeriesHandle h, bool walk, uint8_t type) {
    if (!h) return;
    Series* s = ser(h);
    // A live cell pointing at a freed series means memory is already inconsistent, so the run
    // stops here instead of marking a reused or empty header.
    if (ser_flags(s) & SER_FREED) fatal_error(7);
    uint8_t w = ser_width(s);
    if (w == 0) return;
    if (!walk) {
        if (type >= T_BITSET && type <= T_TAG && w != 1) fatal_error(8, 1, (int)w, (int)type);
        set_ser_flag(s, SER_MARK);
        return;
    }
    if (w != 16 && w != 4) fatal_error(8, 16, (int)w, (int)type);
    // Testing the mark before queueing is what ends the walk on cyclic data, and it keeps a shared
    // block from being walked again for each reference. Series 4 bytes wide are marked below but
    // not queued.
    if (ser_marked(s)) return;
    set_ser_flag(s, SER_MARK);
    if (w == 16) mark_stack.push_back({h, 0});
}

static void mark_frame(FrameHandle h) {
    if (!h) return;
    Frame* f = frm(h);
    mark_series(f->words, true, T_BLOCK);
    mark_series(f->values, true, T_BLOCK);
}

// The collector's copy of the rows' layouts, taken at the start of each
// collection: one byte per possible type byte, so the walk needs no range
// test and reads no more than a byte per cell.
static constexpr MarkLayout NOT_A_DATATYPE = MarkLayout(0xFF);
static MarkLayout mark_layouts[256];

static void take_mark_layouts() {
    // Type bytes outside the known range get a layout with no case of its own, so mark_cell falls
    // to its default branch and stops with the bad type and cell index.
    for (int t = 0; t < 256; ++t) mark_layouts[t] = t < T_TYPE_COUNT ? type_slots[t].mark : NOT_A_DATATYPE;
}

// The row of the cell's datatype says which payload words to follow.
static void mark_cell(const Value* v, uint32_t i) {
    uint8_t t = val_type(v);
    switch (mark_layouts[t]) {
    case MarkLayout::nothing: break;
    case MarkLayout::bytes: mark_series(val_series_handle(v), false, t); break;
    case MarkLayout::cells: mark_series(val_series_handle(v), true, t); break;
    case MarkLayout::cells_and_index:
        // The second series is marked without walking it, because it holds no cells.
        mark_series(val_series_aux(v), false, t);
        mark_series(val_series_handle(v), true, t);
        break;
    case MarkLayout::image:
        mark_series(val_series_aux(v), false, t);
        mark_series(val_series_handle(v), false, t);
        break;
    case MarkLayout::word:
        // An unbound word has no frame to follow.
        if (is_word_bound(v)) mark_frame(val_word_frame(v));
        break;
    case MarkLayout::symbol: mark_series(symbol_record_name(v), false, t); break;
    case MarkLayout::object:
        mark_series(val_object_series(v), true, t);
        mark_frame(val_object_frame(v));
        break;
    case MarkLayout::port: mark_frame(val_port_frame(v)); break;
    case MarkLayout::native:
        mark_series(val_func_spec(v), true, t);
        mark_frame(val_func_frame(v));
        break;
    case MarkLayout::structure:
        mark_series(val_struct_spec(v), true, t);
        mark_series(val_struct_values(v), true, t);
        mark_series(val_struct_data(v), false, t);
        break;
    case MarkLayout::library: mark_series(val_library_file(v), false, t); break;
    case MarkLayout::routine: mark_series(val_routine_record(v), true, t); break;
    case MarkLayout::function:
        mark_series(val_func_spec(v), true, t);
        mark_frame(val_func_frame(v));
        mark_series(val_func_body(v), true, t);
        break;
    default: fatal_error(6, (int)t, (int)i);
    }
}

static void drain_mark_stack() {
    while (!mark_stack.empty()) {
        MarkCursor& top = mark_stack.back();
        Series* s = ser(top.block);
        // A finished block is popped and the block below resumes at its saved cell. If cell 0 of
        // an outer block leads to an inner one, the inner is walked to its end before the outer
        // goes on with cell 1.
        if (top.next >= s->tail) { mark_stack.pop_back(); continue; }
        // The cursor must advance before the cell is marked: a push may reallocate the stack, and
        // the reference to the top entry would then be stale.
        uint32_t i = top.next++;
        mark_cell(ser_cell(s, i), i);  // may push, moving `top`
    }
}

// Queues the block without testing its mark and returns only when everything reachable from it has
// been marked.
void mark_block(Series* s) {
    if (ser_width(s) == 0) return;
    set_ser_flag(s, SER_MARK);
    mark_stack.push_back({ser_handle(s), 0});
    drain_mark_stack();
}

// Must run after the roots are fully marked: a port whose values block is still unmarked then is
// one nothing else reaches. It is flagged as unused but marked all the same, so it survives the
// sweep and can be closed properly.
static void mark_ports(Series* ports) {
    gc_stats.unused_ports = 0;
    for (uint32_t i = 0; i < ports->tail; ++i) {
        Value* p = ser_cell(ports, i);
        if (val_type(p) != T_PORT) fatal_error(6, (int)val_type(p), (int)i);
        Frame* f = frm(val_port_frame(p));
        mark_series(f->words, true, T_BLOCK);
        uint32_t flags = port_state_flags(p);
        if (!ser_marked(frame_values(f)) && !(flags & PORT_FLAG_GC_CLOSED)) {
            set_port_state_flags(p, flags | PORT_FLAG_UNUSED);
            gc_stats.unused_ports++;
        }
        mark_series(f->values, true, T_BLOCK);
        // Draining before the next port makes ports held by an earlier one count as used. If
        // unused port A refers to B further down the list, only A is flagged in this collection.
        drain_mark_stack();
    }
}

// Closes the flagged ports one at a time. An error raised by a close action is caught and dropped,
// so one failing port does not keep the others from being closed.
static void close_unused_ports(Series* ports) {
    Value* saved_position = eval_position;
    for (uint32_t i = 0; i < ports->tail;) {
        // The cell is copied because closing takes the port out of the list, which would leave a
        // pointer into the list on another entry.
        Value port = *ser_cell(ports, i);
        uint32_t flags = port_state_flags(&port);
        if (!(flags & PORT_FLAG_UNUSED) || (flags & PORT_FLAG_GC_CLOSED) || !close_port_hook) { ++i; continue; }
        // The unused flag is cleared before the hook runs, so the restarted scan does not pick
        // this port again even when its close action fails.
        set_port_state_flags(&port, flags & ~PORT_FLAG_UNUSED);
        {
            CatchFrame frame;
            try { close_port_hook(&port); } catch (const RaisedError&) { frame.restore(); }
        }
        eval_position = saved_position;
        // The flags are read again because the close action may have changed them.
        set_port_state_flags(&port, port_state_flags(&port) | PORT_FLAG_GC_CLOSED);
        i = 0;  // closing removes the port from the list
    }
}

// Frames go first, since whether one lives is read from the mark on its values block, and the
// series loop clears those marks or frees the blocks. Both loops start at 1, leaving out slot 0.
static void sweep_memory() {
    uint32_t frames = frame_arena_used();
    for (uint32_t i = 1; i < frames; ++i) {
        Frame* f = frame_slot(i);
        if (f->values && !ser_marked(frame_values(f))) free_frame_node(f);
    }
    uint32_t headers = series_arena_used();
    for (uint32_t i = 1; i < headers; ++i) {
        Series* s = series_slot(i);
        if (ser_width(s) == 0) continue;
        if (!ser_marked(s)) free_series(s);
        else clear_ser_flag(s, SER_MARK);
    }
}

void save_shared_cells(Value* buffer) {
    // The order must match the list in restore_shared_cells, as a saved cell is known only by its
    // position in the buffer.
    const Value* cells[SHARED_CELL_COUNT] = {RESULT_VALUE, RESULT2_VALUE, STRING_RESULT,
                                             BLOCK_SCRATCH, INT_RESULT, CHAR_RESULT};
    for (int i = 0; i < SHARED_CELL_COUNT; ++i) buffer[i] = *cells[i];
}

void restore_shared_cells(const Value* buffer) {
    Value* cells[SHARED_CELL_COUNT] = {RESULT_VALUE, RESULT2_VALUE, STRING_RESULT,
                                       BLOCK_SCRATCH, INT_RESULT, CHAR_RESULT};
    for (int i = 0; i < SHARED_CELL_COUNT; ++i) *cells[i] = buffer[i];
}

// Plain scalars refer to no series and need no protection. On the way out the destructor restores
// the cells first, and the protection ends only when the members are destroyed.
SharedCellsScope::SharedCellsScope() {
    save_shared_cells(saved);
    for (const Value& v : saved)
        if (!is_plain_scalar(val_type(&v))) push_gc_protect(&v);
}

void collect_garbage() {
    // A collection asked for while disabled is only noted in gc_pending. The same test keeps a
    // collection from starting inside another.
    if (gc_disabled != 0) { gc_pending = true; return; }
    gc_stats.collections++;
    uint64_t series_free_before = mem_pools[POOL_SERIES].free_units;
    uint64_t frames_free_before = mem_pools[POOL_FRAMES].free_units;
    gc_pending = false;
    gc_disabled = 1;
    forget_spare_values_blocks();  // unreferenced: swept with the rest
    Value held;
    Series* ports = nullptr;
    if (open_ports_cell && val_type(open_ports_cell) == T_BLOCK) {
        held = *open_ports_cell;
        ports = val_series(&held);
        // The list's root cell is emptied so that the walk from the root block cannot reach every
        // open port through it. The list itself is marked by hand, which keeps it through the
        // sweep and stops any other reference from walking it.
        set_none(open_ports_cell);
        set_ser_flag(ports, SER_MARK);
    }
    try {
        take_mark_layouts();
        mark_block(root_block);
        if (ports) {
            *open_ports_cell = held;
            mark_ports(ports);
        }
    } catch (const std::bad_alloc&) {
        // Marking is incomplete at this point, so going on to the sweep would free series that are
        // still in use.
        fatal_error(3, (int)(mark_stack.size() * sizeof(MarkCursor)));  // no room for the mark stack
    }
    sweep_memory();
    // The number freed is the growth of the pool's free units across the sweep, so the count
    // before it must be taken ahead of the marking.
    gc_stats.series_freed_last = mem_pools[POOL_SERIES].free_units - series_free_before;
    gc_stats.series_freed_total += gc_stats.series_freed_last;
    gc_stats.frames_freed_last = mem_pools[POOL_FRAMES].free_units - frames_free_before;
    gc_stats.frames_freed_total += gc_stats.frames_freed_last;
    gc_ballast = gc_ballast_reset;
    rearm_memory_reserve();
    // Ports are closed after the sweep, when the marks are cleared, but with collection still
    // disabled, so allocations in a close action cannot start another. The shared cells are put
    // back because the interrupted code may still need their values.
    if (ports && gc_stats.unused_ports) {
        Value saved[SHARED_CELL_COUNT];
        save_shared_cells(saved);
        close_unused_ports(ports);
        restore_shared_cells(saved);
    }
    gc_disabled = 0;
}

uint64_t count_memory_in_use() {
    uint64_t bytes = 0;
    for (int i = 0; i < POOL_HEAP; ++i)
        bytes += (mem_pools[i].total_units - mem_pools[i].free_units) * mem_pools[i].unit_width;
    // The heap pool's total is already in bytes, so it is added without multiplying by a unit
    // width.
    return bytes + mem_pools[POOL_HEAP].total_units;
}

// ---- stats ---------------------------------------------------------------------------

static void append_int(Series* b, uint64_t n) { set_integer(append_none_cell(b), (int32_t)(n > 0x7FFFFFFF ? 0x7FFFFFFF : n)); }

static Value* block_result(Series* b) {
    set_series_value(BLOCK_SCRATCH, T_BLOCK, b, 0);
    return BLOCK_SCRATCH;
}

// Only the outer block is protected. Each row is stored in it as soon as it is made, which keeps
// the row reachable while its numbers are appended.
static Value* stats_pools() {
    GcProtectScope scope;
    Series* out = make_block(nullptr, POOL_COUNT);
    protect_series(out);
    for (int i = 0; i < POOL_COUNT; ++i) {
        MemPool* p = &mem_pools[i];
        Series* row = make_block(nullptr, 6);
        set_series_value(append_none_cell(out), T_BLOCK, row, 0);
        uint64_t seg_bytes = (uint64_t)p->segment_count * p->units_per_segment * p->unit_width;
        append_int(row, p->unit_width);
        append_int(row, p->total_units);
        append_int(row, p->free_units);
        append_int(row, p->units_per_segment);
        append_int(row, p->segment_count);
        // The heap has no fixed segment size to multiply, so its own byte total is reported.
        append_int(row, i == POOL_HEAP ? p->total_units : seg_bytes);
    }
    return block_result(out);
}

// Counts the cells of every block not yet freed, reachable or not, before the result block is
// made, so the report does not count itself.
static Value* stats_types() {
    uint64_t counts[T_TYPE_COUNT] = {};
    uint32_t headers = series_arena_used();
    for (uint32_t i = 1; i < headers; ++i) {
        Series* s = series_slot(i);
        if (ser_width(s) != 16) continue;
        for (uint32_t k = 0; k < s->tail; ++k) {
            uint8_t t = val_type(ser_cell(s, k));
            if (t < T_TYPE_COUNT) counts[t]++;
            else print_formatted_line("Stats: bad series value: %d in: %x offset: %d size: %d", (int)t,
                                      (uint32_t)reinterpret_cast<uintptr_t>(ser_data(s)), (int)k, (int)s->tail);
        }
    }
    GcProtectScope scope;
    Series* out = make_block(nullptr, 2 * T_TYPE_COUNT);
    protect_series(out);
    for (int t = 0; t < T_TYPE_COUNT; ++t) {
        // The name of type t is taken from key t of the global frame, so the first keys of that
        // frame must stay in the order of the type numbers.
        init_word_cell(append_none_cell(out), key_sym(frame_key(global_frame, (uint32_t)t)));
        append_int(out, counts[t]);
    }
    return block_result(out);
}

static Value* stats_series() {
    uint64_t blocks = 0, strings = 0, other = 0, avail = 0;
    uint32_t headers = series_arena_used();
    for (uint32_t i = 1; i < headers; ++i) {
        uint8_t w = ser_width(series_slot(i));
        // A width of 0 marks an unused header. The four counts add up to headers - 1, as slot 0 is
        // left out.
        if (w == 16) blocks++; else if (w == 1) strings++; else if (w) other++; else avail++;
    }
    Series* out = make_block(nullptr, 7);
    append_int(out, headers - 1);
    append_int(out, blocks);
    append_int(out, strings);
    append_int(out, other);
    append_int(out, avail);
    append_int(out, mem_pools[POOL_SERIES].free_units);
    append_int(out, series_expansions());
    return block_result(out);
}

static Value* stats_frames() {
    uint64_t used = 0, values = 0;
    uint32_t frames = frame_arena_used();
    for (uint32_t i = 1; i < frames; ++i) {
        Frame* f = frame_slot(i);
        // A frame slot without a values block is free; the others add their number of values to
        // the total.
        if (f->values) { used++; values += frame_values(f)->tail; }
    }
    Series* out = make_block(nullptr, 5);
    append_int(out, frames - 1);
    append_int(out, used);
    append_int(out, frames - 1 - used);
    append_int(out, mem_pools[POOL_FRAMES].free_units);
    append_int(out, values);
    return block_result(out);
}

static Value* stats_recycle() {
    Series* out = make_block(nullptr, 6);
    append_int(out, gc_stats.collections);
    append_int(out, gc_stats.series_freed_total);
    append_int(out, gc_stats.series_freed_last);
    append_int(out, gc_stats.frames_freed_total);
    append_int(out, gc_stats.frames_freed_last);
    // The allowance is signed. A negative one is shown as 0, since converting it to unsigned would
    // give a huge number that append_int cuts to its maximum.
    append_int(out, gc_ballast < 0 ? 0 : (uint64_t)gc_ballast);
    return block_result(out);
}

// stats /pools /types /series /frames /recycle /evals /clear
ZV_NATIVE(stats) {
    (void)position;
    // The first refinement set in this order decides the report and the rest are ignored; /clear
    // counts only together with /evals. With none of them, the answer is the number of bytes in
    // use.
    if (ref(args, stats_args::pools)) return stats_pools();
    if (ref(args, stats_args::types)) return stats_types();
    if (ref(args, stats_args::series)) return stats_series();
    if (ref(args, stats_args::frames)) return stats_frames();
    if (ref(args, stats_args::recycle)) return stats_recycle();
    if (ref(args, stats_args::evals)) return stats_evals_block(ref(args, stats_args::clear));
    uint64_t bytes = count_memory_in_use();
    // The result is a 32-bit integer, so totals above 2147483647 are reported as that value
    // instead of turning negative.
    set_integer(INT_RESULT, (int32_t)(bytes > 0x7FFFFFFF ? 0x7FFFFFFF : bytes));
    return INT_RESULT;
}
