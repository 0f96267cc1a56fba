// The mark-and-sweep collector and the memory statistics.
// Roots: everything reachable from the root block (shared cells, stacks,
// symbol table, global context, System object, open-ports list...).
#pragma once

#include "memory.h"

void collect_garbage();
void mark_block(Series* s);
uint64_t count_memory_in_use();
void set_torture_mode(bool on);

// Port hooks: the port layer supplies these so the collector can close ports
// that nothing references any more.
extern Value* open_ports_cell;                  // root cell of the open-ports list, or null
extern void (*close_port_hook)(Value* port);    // runs the port's close action
uint32_t port_state_flags(const Value* port);   // 0 when the port has no state
void set_port_state_flags(const Value* port, uint32_t flags);
constexpr uint32_t PORT_FLAG_UNUSED = 0x8000000;
constexpr uint32_t PORT_FLAG_GC_CLOSED = 0x4000000;

// Keeps the shared result cells across code that may write them (a port
// closed by the collector, a trace line printed through the console port),
// so the interrupted code still finds the answer it has not copied yet. The
// saved values are protected meanwhile.
constexpr int SHARED_CELL_COUNT = 6;
void save_shared_cells(Value* buffer);
void restore_shared_cells(const Value* buffer);
struct SharedCellsScope {
    GcProtectScope protect;
    Value saved[SHARED_CELL_COUNT];
    SharedCellsScope();
    ~SharedCellsScope() { restore_shared_cells(saved); }
};

struct GcStats {
    uint64_t collections;
    uint64_t series_freed_last, series_freed_total;
    uint64_t frames_freed_last, frames_freed_total;
    uint64_t unused_ports;
};
extern GcStats gc_stats;
extern uint32_t library_being_freed;
