// Regions (region.h): add, subtract and intersect rectangles and regions, kept
// as sorted bands of sorted spans and merged vertically after every change.
// Heads and nodes come from free lists refilled ten at a time and never freed.
#include "graphics/region.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Keeps sets of pixels as bands of rows with spans of columns, and changes them in place. A change
// walks the bands from the top, splits those that straddle the rectangle's edge, edits the spans
// of the rows inside and then merges equal neighbours. Operations between two regions feed the
// rectangles of one into the rectangle versions. Bands stay sorted and disjoint, and the walks
// rely on that to stop early. Nodes and heads circulate between the regions and two shared free
// lists, with no locking.
union PoolNode {
    RegionBand band;
    RegionSpan span;
};
static_assert(sizeof(RegionBand) == sizeof(RegionSpan), "bands and spans share the node pool");

// A free node is linked through the same field whether it last served as a band or as a span;
// new_band and new_span overwrite the rest.
PoolNode* free_nodes = nullptr;   // chained through band.next
// A head has no other field, so `first` carries the link, cast to a band pointer, while the head
// is free.
Region* free_heads = nullptr;     // chained through first

void* allocate_or_die(size_t bytes) {
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

PoolNode* take_node() {
    if (!free_nodes) {
        PoolNode* block = static_cast<PoolNode*>(allocate_or_die(10 * sizeof(PoolNode)));
        for (int i = 0; i < 10; ++i) {
            block[i].band.next = reinterpret_cast<RegionBand*>(free_nodes);
            free_nodes = block + i;
        }
    }
    PoolNode* n = free_nodes;
    free_nodes = reinterpret_cast<PoolNode*>(n->band.next);
    return n;
}

// The caller must have read the node's `next` and unlinked it before this call, because the link
// is overwritten here.
void give_node(void* node) {
    PoolNode* n = static_cast<PoolNode*>(node);
    n->band.next = reinterpret_cast<RegionBand*>(free_nodes);
    free_nodes = n;
}

RegionSpan* new_span(int32_t x1, int32_t x2, RegionSpan* next) {
    RegionSpan* s = &take_node()->span;
    s->unused = nullptr;
    s->next = next;
    s->x1 = x1;
    s->x2 = x2;
    return s;
}

RegionBand* new_band(int32_t y1, int32_t y2, RegionSpan* spans, RegionBand* next) {
    RegionBand* b = &take_node()->band;
    b->spans = spans;
    b->next = next;
    b->y1 = y1;
    b->y2 = y2;
    return b;
}

void free_spans(RegionSpan* s) {
    while (s) {
        RegionSpan* next = s->next;
        give_node(s);
        s = next;
    }
}

void free_band(RegionBand* b) {
    free_spans(b->spans);
    give_node(b);
}

RegionSpan* copy_spans(const RegionSpan* s) {
    RegionSpan* first = nullptr;
    // `link` is the place that receives the next node, so the order is kept and the first node
    // needs no special case.
    RegionSpan** link = &first;
    for (; s; s = s->next) {
        *link = new_span(s->x1, s->x2, nullptr);
        link = &(*link)->next;
    }
    return first;
}

bool spans_equal(const RegionSpan* a, const RegionSpan* b) {
    for (; a && b; a = a->next, b = b->next)
        if (a->x1 != b->x1 || a->x2 != b->x2) return false;
    return !a && !b;
}

// Skips spans that end left of x1. If the next one overlaps x1..x2 or starts right after it, that
// span is widened and swallows the followers it reaches. Adding 3..7 to 0..4, 8..9, 10..12 widens
// the first to 0..7, takes in 8..9 and 10..12, and leaves 0..12.
void add_span(RegionBand* band, int32_t x1, int32_t x2) {
    RegionSpan** link = &band->spans;
    while (*link && (*link)->x2 < x1) link = &(*link)->next;
    RegionSpan* s = *link;
    // Done in 64 bits, since x2 may be INT32_MAX.
    if (s && (int64_t)x2 + 1 >= s->x1) {
        s->x1 = std::min(s->x1, x1);
        s->x2 = std::max(s->x2, x2);
        while (s->next && (int64_t)s->next->x1 - 1 <= s->x2) {
            RegionSpan* absorbed = s->next;
            s->x2 = std::max(s->x2, absorbed->x2);
            s->next = absorbed->next;
            give_node(absorbed);
        }
        return;
    }
    *link = new_span(x1, x2, s);
}

// Removes x1..x2; a span reaching past both ends is split. Cutting 3..5 from 0..9 puts 0..2 in
// front, then moves the old span's start from 3 to 6. The band can be left without spans, and the
// caller must then remove it.
void cut_spans(RegionBand* band, int32_t x1, int32_t x2) {
    RegionSpan** link = &band->spans;
    while (*link && (*link)->x2 < x1) link = &(*link)->next;
    RegionSpan* s = *link;
    if (!s || s->x1 > x2) return;
    if (s->x1 < x1) {
        *link = new_span(s->x1, x1 - 1, s);
        link = &(*link)->next;
        s->x1 = x1;
    }
    while (s && x2 >= s->x1) {
        // This span goes on past x2 and later ones start further right, so the work is done.
        if (x2 < s->x2) {
            s->x1 = x2 + 1;
            return;
        }
        *link = s->next;
        give_node(s);
        s = *link;
    }
}

void clip_spans(RegionBand* band, int32_t x1, int32_t x2) {
    RegionSpan** link = &band->spans;
    while (RegionSpan* s = *link) {
        if (s->x2 < x1 || s->x1 > x2) {
            *link = s->next;
            give_node(s);
            continue;
        }
        s->x1 = std::max(s->x1, x1);
        s->x2 = std::min(s->x2, x2);
        link = &s->next;
    }
}

// True when a single span holds all of x1..x2; region_add_rect then leaves the band unsplit.
bool covers(const RegionBand* band, int32_t x1, int32_t x2) {
    for (const RegionSpan* s = band->spans; s && s->x1 <= x1; s = s->next)
        if (s->x2 >= x2) return true;
    return false;
}

// Joins touching bands with equal spans. The upper one is dropped and the lower one takes over its
// start, then the same link is tested again, so 0..4, 5..9 and 10..12 collapse into 0..12.
void merge_bands(Region* region) {
    RegionBand** link = &region->first;
    while (RegionBand* b = *link) {
        RegionBand* next = b->next;
        if (next && (int64_t)next->y1 == (int64_t)b->y2 + 1 && spans_equal(b->spans, next->spans)) {
            next->y1 = b->y1;
            *link = next;
            free_band(b);
            continue;
        }
        link = &b->next;
    }
}

// A rectangle's inclusive bounds, or false when it is empty.
bool bounds(int32_t x, int32_t y, int32_t width, int32_t height, int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
    x1 = x;
    y1 = y;
    // Worked out in 64 bits and capped, so a rectangle reaching past the int32 range ends at
    // INT32_MAX instead of wrapping.
    x2 = (int32_t)std::min<int64_t>((int64_t)x + width - 1, INT32_MAX);
    y2 = (int32_t)std::min<int64_t>((int64_t)y + height - 1, INT32_MAX);
    return width > 0 && height > 0;
}

// Turns inclusive bounds back into position and size. `f` must not change `region`, because the
// walk follows its live links.
template <class F> void each_rect(const Region* region, F f) {
    for (const RegionBand* b = region->first; b; b = b->next)
        for (const RegionSpan* s = b->spans; s; s = s->next)
            f(s->x1, b->y1, (int32_t)((int64_t)s->x2 - s->x1 + 1), (int32_t)((int64_t)b->y2 - b->y1 + 1));
}

}  // namespace

Region* region_new() {
    if (!free_heads) {
        Region* block = static_cast<Region*>(allocate_or_die(10 * sizeof(Region)));
        for (int i = 0; i < 10; ++i) {
            block[i].first = reinterpret_cast<RegionBand*>(free_heads);
            free_heads = block + i;
        }
    }
    Region* r = free_heads;
    free_heads = reinterpret_cast<Region*>(r->first);
    // Removes the free-list link, which would otherwise be taken for a band.
    r->first = nullptr;
    return r;
}

void region_clear(Region* region) {
    RegionBand* b = region->first;
    while (b) {
        RegionBand* next = b->next;
        free_band(b);
        b = next;
    }
    region->first = nullptr;
}

void region_free(Region* region) {
    if (!region) return;
    region_clear(region);
    // From here `first` is a free-list link, so the head must not be used until region_new hands
    // it out again.
    region->first = reinterpret_cast<RegionBand*>(free_heads);
    free_heads = region;
}

void region_copy(Region* dest, const Region* source) {
    // Clearing dest would otherwise wipe the source.
    if (dest == source) return;
    region_clear(dest);
    RegionBand** link = &dest->first;
    for (const RegionBand* b = source->first; b; b = b->next) {
        *link = new_band(b->y1, b->y2, copy_spans(b->spans), nullptr);
        link = &(*link)->next;
    }
}

void region_add_rect(Region* region, int32_t x, int32_t y, int32_t width, int32_t height) {
    int32_t a, top, c, bottom;
    if (!bounds(x, y, width, height, a, top, c, bottom)) return;
    // `f` is the first row still to be added, in 64 bits as it can step past INT32_MAX. Adding
    // rows 5..14, columns 5..14 to a band of rows 0..9, columns 0..9 splits off rows 0..4, widens
    // 5..9 to columns 0..14 and appends 10..14 with columns 5..14.
    int64_t f = top;
    RegionBand** link = &region->first;
    while (*link && f <= bottom) {
        RegionBand* b = *link;
        if (b->y2 < f) { link = &b->next; continue; }
        if (b->y1 > bottom) break;
        // The gap before this band gets a band of its own with just the new span.
        if (b->y1 > f) {
            *link = new_band((int32_t)f, b->y1 - 1, new_span(a, c, nullptr), b);
            link = &(*link)->next;
            f = b->y1;
            continue;
        }
        if (!covers(b, a, c)) {
            // Rows above the rectangle keep their spans in a separate band. The list is copied,
            // since each band frees its own.
            if (b->y1 < f) {
                *link = new_band(b->y1, (int32_t)f - 1, copy_spans(b->spans), b);
                link = &(*link)->next;
                b->y1 = (int32_t)f;
            }
            if (b->y2 > bottom) {
                b->next = new_band(bottom + 1, b->y2, copy_spans(b->spans), b->next);
                b->y2 = bottom;
            }
            add_span(b, a, c);
        }
        f = (int64_t)b->y2 + 1;
        link = &b->next;
    }
    // Rows the walk left over: below the last band, in a gap before a band beyond the rectangle,
    // or all of them if the region was empty.
    if (f <= bottom) *link = new_band((int32_t)f, bottom, new_span(a, c, nullptr), *link);
    merge_bands(region);
}

void region_subtract_rect(Region* region, int32_t x, int32_t y, int32_t width, int32_t height) {
    int32_t a, top, c, bottom;
    if (!bounds(x, y, width, height, a, top, c, bottom)) return;
    RegionBand** link = &region->first;
    while (RegionBand* b = *link) {
        if (b->y2 < top) { link = &b->next; continue; }
        if (b->y1 > bottom) break;
        // Splitting at the top and bottom first lets cut_spans work on a band that lies wholly
        // inside the rectangle's rows.
        if (b->y1 < top) {
            *link = new_band(b->y1, top - 1, copy_spans(b->spans), b);
            link = &(*link)->next;
            b->y1 = top;
        }
        if (b->y2 > bottom) {
            b->next = new_band(bottom + 1, b->y2, copy_spans(b->spans), b->next);
            b->y2 = bottom;
        }
        cut_spans(b, a, c);
        if (!b->spans) {
            *link = b->next;
            // The spans are already gone, so just the band node goes back to the pool.
            give_node(b);
            continue;
        }
        link = &b->next;
    }
    merge_bands(region);
}

void region_intersect_rect(Region* region, int32_t x, int32_t y, int32_t width, int32_t height) {
    int32_t a, top, c, bottom;
    // An empty rectangle leaves nothing here, whereas for add and subtract it changes nothing.
    if (!bounds(x, y, width, height, a, top, c, bottom)) {
        region_clear(region);
        return;
    }
    RegionBand** link = &region->first;
    while (RegionBand* b = *link) {
        if (b->y2 < top || b->y1 > bottom) {
            *link = b->next;
            free_band(b);
            continue;
        }
        b->y1 = std::max(b->y1, top);
        b->y2 = std::min(b->y2, bottom);
        clip_spans(b, a, c);
        if (!b->spans) {
            *link = b->next;
            give_node(b);
            continue;
        }
        link = &b->next;
    }
    merge_bands(region);
}

bool region_overlaps_rect(const Region* region, int32_t x, int32_t y, int32_t width, int32_t height) {
    int32_t left, top, right, bottom;
    bounds(x, y, width, height, left, top, right, bottom);
    for (const RegionBand* b = region->first; b; b = b->next) {
        if (b->y2 < top) continue;
        // Bands are sorted, so none further down can reach the rectangle.
        if (b->y1 > bottom) return false;
        const RegionSpan* s = b->spans;
        while (s && s->x2 < left) s = s->next;
        if (s && s->x1 <= right) return true;
    }
    return false;
}

void region_union(Region* region, const Region* other) {
    if (region == other) return;  // adding a region to itself changes nothing
    each_rect(other, [region](int32_t x, int32_t y, int32_t w, int32_t h) { region_add_rect(region, x, y, w, h); });
}

void region_subtract(Region* region, const Region* other) {
    // Without this case the walk would follow nodes that the subtraction had already freed.
    if (region == other) {
        region_clear(region);
        return;
    }
    each_rect(other, [region](int32_t x, int32_t y, int32_t w, int32_t h) { region_subtract_rect(region, x, y, w, h); });
}

void region_intersect(Region* region, const Region* other) {
    // Each rectangle of `other` clips a fresh copy, because clipping destroys what lies outside,
    // and `result` collects the pieces. `region` is written last, so it may be the same as
    // `other`.
    Region* piece = region_new();
    Region* result = region_new();
    each_rect(other, [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        region_copy(piece, region);
        region_intersect_rect(piece, x, y, w, h);
        region_union(result, piece);
    });
    region_copy(region, result);
    region_free(piece);
    region_free(result);
}

void region_offset(Region* region, int32_t dx, int32_t dy) {
    for (RegionBand* b = region->first; b; b = b->next) {
        // Unsigned addition wraps where signed overflow would be undefined. The equal shift keeps
        // order and sizes as long as nothing wraps.
        b->y1 = (int32_t)((uint32_t)b->y1 + (uint32_t)dy);
        b->y2 = (int32_t)((uint32_t)b->y2 + (uint32_t)dy);
        for (RegionSpan* s = b->spans; s; s = s->next) {
            s->x1 = (int32_t)((uint32_t)s->x1 + (uint32_t)dx);
            s->x2 = (int32_t)((uint32_t)s->x2 + (uint32_t)dx);
        }
    }
}

// Relinks the nodes in place and allocates nothing. A reversed list breaks the ascending order
// that the functions above rely on; reversing it again restores it.
template <class Node> static Node* reverse_nodes(Node* n) {
    Node* reversed = nullptr;
    while (n) {
        Node* next = n->next;
        n->next = reversed;
        reversed = n;
        n = next;
    }
    return reversed;
}

RegionBand* region_reverse_list(RegionBand* first) { return reverse_nodes(first); }
RegionSpan* region_reverse_list(RegionSpan* first) { return reverse_nodes(first); }
