// Regions against a brute-force pixel set: random rectangles added,
// subtracted and intersected (alone and as regions) must leave exactly the
// pixels the set holds, with the band and span invariants kept.
#include "graphics/region.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pixels = std::set<std::pair<int, int>>;  // (x, y)

// Both ends of bands and spans are inclusive. The set swallows duplicates, so overlapping spans
// would go unseen here; invariant_failure has to catch those.
Pixels pixels_of(const Region* r) {
    Pixels p;
    for (const RegionBand* b = r->first; b; b = b->next)
        for (const RegionSpan* s = b->spans; s; s = s->next)
            for (int y = b->y1; y <= b->y2; ++y)
                for (int x = s->x1; x <= s->x2; ++x) p.insert({x, y});
    return p;
}

// A zero or negative width or height runs no inner step and gives the empty set, which is also
// what the region calls must make of such a rectangle.
Pixels rect_pixels(int x, int y, int w, int h) {
    Pixels p;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) p.insert({x + i, y + j});
    return p;
}

// Sorted, non-overlapping bands and spans, no empty band, no two touching
// bands with the same spans.
std::string invariant_failure(const Region* r) {
    for (const RegionBand* b = r->first; b; b = b->next) {
        if (b->y1 > b->y2) return "band rows reversed";
        if (!b->spans) return "empty band";
        for (const RegionSpan* s = b->spans; s; s = s->next) {
            if (s->x1 > s->x2) return "span columns reversed";
            // Spans that only touch are allowed: 0..9 followed by 10..19 passes because 10 > 9.
            // Spans sharing a column, or out of order, fail.
            if (s->next && s->next->x1 <= s->x2) return "spans overlap or are unsorted";
        }
        if (const RegionBand* n = b->next) {
            if (n->y1 <= b->y2) return "bands overlap or are unsorted";
            // Only bands with no gap between them can be merge candidates. The two span lists are
            // walked in step, and both pointers reach null together only if the lists have equal
            // length and equal columns.
            if (n->y1 == b->y2 + 1) {
                const RegionSpan *a = b->spans, *c = n->spans;
                for (; a && c && a->x1 == c->x1 && a->x2 == c->x2; a = a->next, c = c->next) {}
                if (!a && !c) return "touching bands with equal spans were not merged";
            }
        }
    }
    return "";
}

// Writes the exact structure, not just the covered pixels: two touching spans in one band read
// "0..9: 0..9 10..19; ". The tests compare this text when the way a region is split matters.
std::string describe(const Region* r) {
    std::ostringstream out;
    for (const RegionBand* b = r->first; b; b = b->next) {
        out << b->y1 << ".." << b->y2 << ":";
        for (const RegionSpan* s = b->spans; s; s = s->next) out << ' ' << s->x1 << ".." << s->x2;
        out << "; ";
    }
    return out.str();
}

// A small linear congruential generator modulo 2^64. The result comes from the high bits because
// the low bits of such a generator repeat quickly. With a fixed seed a failing round and step come
// up again in the next run. The argument n must not be zero.
struct Rng {
    uint64_t s;
    uint32_t below(uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33) % n;
    }
    // Both ends are included and b must not be below a: between(-1, 12) takes below(14), 0 to 13,
    // and shifts it to -1 to 12.
    int between(int a, int b) { return a + (int)below((uint32_t)(b - a + 1)); }
};

}  // namespace

TEST(Region, RandomOperationsMatchAPixelSet) {
    Rng rng{20240611};
    for (int round = 0; round < 300; ++round) {
        Region* r = region_new();
        Pixels expect;
        for (int step = 0; step < 25; ++step) {
            // Sizes start at -1, so empty and reversed rectangles are mixed in, and positions from
            // -4 reach below zero.
            int x = rng.between(-4, 20), y = rng.between(-4, 20), w = rng.between(-1, 12), h = rng.between(-1, 12);
            Pixels rect = rect_pixels(x, y, w, h);
            // Of the seven values, 0 and 1 both add, 2 subtracts, 3 intersects, and 4 to 6 share
            // the default branch, where 6 is the whole-region intersection.
            int op = (int)rng.below(7);
            switch (op) {
            case 0: case 1:
                region_add_rect(r, x, y, w, h);
                expect.insert(rect.begin(), rect.end());
                break;
            case 2:
                region_subtract_rect(r, x, y, w, h);
                for (auto& p : rect) expect.erase(p);
                break;
            case 3: {
                region_intersect_rect(r, x, y, w, h);
                Pixels kept;
                for (auto& p : expect) if (rect.count(p)) kept.insert(p);
                expect = kept;
                break;
            }
            default: {
                // A second random region, combined whole.
                Region* other = region_new();
                Pixels other_pixels;
                // The count runs from 0 to 3 down to 0 inclusive, so one to four rectangles are
                // added. Their sizes start at 1, so the second region is not empty.
                for (int k = (int)rng.below(4); k >= 0; --k) {
                    int ox = rng.between(-4, 20), oy = rng.between(-4, 20), ow = rng.between(1, 10), oh = rng.between(1, 10);
                    region_add_rect(other, ox, oy, ow, oh);
                    Pixels add = rect_pixels(ox, oy, ow, oh);
                    other_pixels.insert(add.begin(), add.end());
                }
                // Checked before the combination, so that a fault in adding is not mistaken for
                // one in the union, subtraction or intersection.
                ASSERT_EQ(pixels_of(other), other_pixels);
                if (op == 4) {
                    region_union(r, other);
                    expect.insert(other_pixels.begin(), other_pixels.end());
                } else if (op == 5) {
                    region_subtract(r, other);
                    for (auto& p : other_pixels) expect.erase(p);
                } else {
                    region_intersect(r, other);
                    Pixels kept;
                    for (auto& p : expect) if (other_pixels.count(p)) kept.insert(p);
                    expect = kept;
                }
                // Freed before r is examined. If r had taken over bands or spans of the other
                // region, the checks below would read freed memory.
                region_free(other);
            }
            }
            // Runs first because equal pixel sets do not prove a well-formed region: overlapping
            // spans or unmerged bands cover the same pixels.
            ASSERT_EQ(invariant_failure(r), "") << "round " << round << " step " << step << ": " << describe(r);
            ASSERT_EQ(pixels_of(r), expect) << "round " << round << " step " << step << " op " << op;
            // The overlap test agrees with the pixel set for a probe rectangle.
            int px = rng.between(-6, 22), py = rng.between(-6, 22), pw = rng.between(1, 6), ph = rng.between(1, 6);
            // The expected answer is whether one probe pixel is in the set. The probe starts
            // between -6 and 22, a little beyond the area the rectangles start in, so misses occur
            // too.
            bool any = false;
            for (auto& p : rect_pixels(px, py, pw, ph)) any = any || expect.count(p);
            ASSERT_EQ(region_overlaps_rect(r, px, py, pw, ph), any) << "round " << round << " step " << step;
        }
        // The copy must have the same bands and spans, not only the same pixels. Then the copy
        // alone is moved, and the set moved by the same (-5, 3) must match it.
        Region* c = region_new();
        region_copy(c, r);
        EXPECT_EQ(describe(c), describe(r));
        region_offset(c, -5, 3);
        Pixels moved;
        for (auto& p : expect) moved.insert({p.first - 5, p.second + 3});
        EXPECT_EQ(pixels_of(c), moved);
        region_free(c);
        region_free(r);
    }
}

// The same pixels can have two forms. Adding columns 0..9 after 10..19 gives one span 0..19, while
// the other order leaves two touching spans. Bands do merge downward: rows 0..9 and 10..19 with
// equal spans become 0..19. This is why invariant_failure accepts touching spans but not touching
// equal bands.
TEST(Region, AddingSideBySideMergesOnlyFromTheRight) {
    Region* r = region_new();
    region_add_rect(r, 10, 0, 10, 10);
    region_add_rect(r, 0, 0, 10, 10);
    EXPECT_EQ(describe(r), "0..9: 0..19; ");
    region_clear(r);
    region_add_rect(r, 0, 0, 10, 10);
    region_add_rect(r, 10, 0, 10, 10);
    EXPECT_EQ(describe(r), "0..9: 0..9 10..19; ");
    region_clear(r);
    region_add_rect(r, 0, 0, 10, 10);
    region_add_rect(r, 0, 10, 10, 10);
    EXPECT_EQ(describe(r), "0..19: 0..9; ");
    region_free(r);
}

TEST(Region, EdgeCasesOfTheOperations) {
    Region* r = region_new();
    region_add_rect(r, 0, 0, 6, 6);
    // Cutting a 2 by 2 hole from a 6 by 6 square splits it into three bands. Only rows 2..3 lose
    // columns 2..3, leaving the spans 0..1 and 4..5.
    region_subtract_rect(r, 2, 2, 2, 2);
    EXPECT_EQ(describe(r), "0..1: 0..5; 2..3: 0..1 4..5; 4..5: 0..5; ");
    EXPECT_FALSE(region_overlaps_rect(r, 6, 0, 3, 3));  // touching from outside
    EXPECT_TRUE(region_overlaps_rect(r, 5, 5, 3, 3));
    EXPECT_FALSE(region_overlaps_rect(r, 2, 2, 2, 2));  // the hole
    // Copying a region onto itself must change nothing; clearing the target before reading the
    // source would lose it all.
    region_copy(r, r);
    EXPECT_EQ(describe(r), "0..1: 0..5; 2..3: 0..1 4..5; 4..5: 0..5; ");
    // Adding or subtracting a rectangle with no width or no height has no effect, unlike the
    // intersection with one further down, which empties the region.
    region_add_rect(r, 0, 0, 0, 10);
    region_subtract_rect(r, 0, 0, 10, 0);
    EXPECT_EQ(describe(r), "0..1: 0..5; 2..3: 0..1 4..5; 4..5: 0..5; ");
    Region* empty = region_new();
    region_offset(empty, -5, 3);
    EXPECT_EQ(empty->first, nullptr);
    Region* c = region_new();
    region_copy(c, r);
    region_intersect(c, empty);
    EXPECT_EQ(c->first, nullptr);
    region_intersect_rect(r, 0, 0, 0, 5);
    EXPECT_EQ(r->first, nullptr);
    region_add_rect(r, 0, 0, 2, 2);
    region_add_rect(r, 0, 5, 2, 2);
    // Reversing returns the new head, which has to be stored back. The bands are now out of order,
    // so r is only described and freed after this.
    r->first = region_reverse_list(r->first);
    EXPECT_EQ(describe(r), "5..6: 0..1; 0..1: 0..1; ");
    region_free(c);
    region_free(empty);
    region_free(r);
    region_free(nullptr);
}
