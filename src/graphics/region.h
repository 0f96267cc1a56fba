// Regions: sets of pixels as horizontal bands of rows, each band holding
// sorted, non-overlapping spans of columns (all ranges inclusive). Bands and
// spans are one 16-byte node from a pool that never returns memory to the
// heap; regions are used on the interpreter's thread only.
#pragma once

#include <cstdint>

// Both node kinds share one layout (the link to the next node is always the
// second field), so one pool serves both; with 8-byte pointers a node is 24 bytes.
struct RegionSpan {
    void* unused;
    RegionSpan* next;
    int32_t x1, x2;
};

struct RegionBand {
    RegionSpan* spans;
    RegionBand* next;
    int32_t y1, y2;
};

struct Region {
    RegionBand* first;  // null: empty
};

Region* region_new();
void region_free(Region* region);
void region_clear(Region* region);
void region_copy(Region* dest, const Region* source);
void region_add_rect(Region* region, int32_t x, int32_t y, int32_t width, int32_t height);
void region_subtract_rect(Region* region, int32_t x, int32_t y, int32_t width, int32_t height);
void region_intersect_rect(Region* region, int32_t x, int32_t y, int32_t width, int32_t height);
bool region_overlaps_rect(const Region* region, int32_t x, int32_t y, int32_t width, int32_t height);
void region_union(Region* region, const Region* other);
void region_subtract(Region* region, const Region* other);
void region_intersect(Region* region, const Region* other);
void region_offset(Region* region, int32_t dx, int32_t dy);
// Reverses a band or span list chained through `next`; answers the new first node.
RegionBand* region_reverse_list(RegionBand* first);
RegionSpan* region_reverse_list(RegionSpan* first);
