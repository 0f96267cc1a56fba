// The draw context's recording rules: which operations make records, the
// matrix stack, and the render pass over a small target.
#include "graphics/draw_context.h"

#include <gtest/gtest.h>

#include <vector>

using namespace draw;

namespace {

// A zeroed pixel buffer with a context drawing into it. Members are initialised in declaration
// order, so pixels must stay declared before dc, which takes its data pointer, and must not be
// resized afterwards.
struct Canvas {
    std::vector<uint32_t> pixels;
    DrawTarget target;
    DrawContext dc;
    Canvas(int w, int h)
        : pixels((size_t)w * h, 0), target{w, h, agg::rgba8(255, 255, 255, 0)}, dc(target, pixels.data()) {}
    uint32_t at(int x, int y) const { return pixels[(size_t)y * target.width + x]; }
};

TEST(DrawContext, StateSettersRecordNothingAndShapesRecordOneEach) {
    Canvas c(10, 10);
    c.dc.set_pen(agg::rgba8(255, 0, 0, 255), DrawImage());
    c.dc.set_line_width(3);
    c.dc.rotate(30);
    EXPECT_EQ(c.dc.record_count(), 0u);
    // The seven calls from here to add_clip add four records in all, so a record is not made for
    // each call.
    c.dc.line(0, 0, 10, 0);
    c.dc.line(10, 0, 10, 10);
    c.dc.path_start(0, 0);
    c.dc.path_point(5, 5);
    c.dc.close_polygon();
    c.dc.spline(4, false);
    c.dc.add_clip(0, 0, 5, 5);
    EXPECT_EQ(c.dc.record_count(), 4u);
    EXPECT_EQ(c.dc.text(0, 0, 3, "abc", {}, false, 0), -1);
    EXPECT_EQ(c.dc.record_count(), 4u);
}

// Both calls answer the depth they leave behind: two pushes give 1 and 2, the pops 1 and 0. A pop
// with nothing left answers -1, and repeating it is harmless.
TEST(DrawContext, PoppingAnEmptyMatrixStackChangesNothing) {
    Canvas c(10, 10);
    EXPECT_EQ(c.dc.pop_matrix(), -1);
    EXPECT_EQ(c.dc.push_matrix(), 1);
    EXPECT_EQ(c.dc.push_matrix(), 2);
    EXPECT_EQ(c.dc.pop_matrix(), 1);
    EXPECT_EQ(c.dc.pop_matrix(), 0);
    EXPECT_EQ(c.dc.pop_matrix(), -1);
}

TEST(DrawContext, RenderPassDrawsRecordsInOrderWithTheirOwnState) {
    Canvas c(8, 8);
    c.dc.set_pen(agg::rgba8(0, 0, 0, 0), DrawImage());  // pen off: no half-pixel shift
    c.dc.set_fill_pen(agg::rgba8(255, 0, 0, 255), DrawImage());
    c.dc.box(0, 0, 4, 4);
    // Changing the fill after the first box must not recolour it: (0, 0) stays red although
    // drawing happens only in render. Pixel (3, 3) lies in both boxes and shows the later one.
    c.dc.set_fill_pen(agg::rgba8(0, 0, 255, 255), DrawImage());
    c.dc.box(2, 2, 6, 6);
    EXPECT_EQ(c.dc.render(), 2);
    EXPECT_EQ(c.at(0, 0), 0x00FF0000u);
    EXPECT_EQ(c.at(3, 3), 0x000000FFu);
    EXPECT_EQ(c.at(5, 5), 0x000000FFu);
    EXPECT_EQ(c.at(7, 7), 0x00000000u);
}

TEST(DrawContext, ClipRecordsReplaceEachOtherAndAnEmptyOneHidesEverything) {
    Canvas c(8, 8);
    c.dc.set_pen(agg::rgba8(0, 0, 0, 0), DrawImage());
    c.dc.set_fill_pen(agg::rgba8(255, 255, 255, 255), DrawImage());
    c.dc.add_clip(0, 0, 1, 1);
    // If clips were intersected, these two would leave nothing to draw; if they were joined, (0,
    // 0) would turn white. Only replacement gives white at (6, 6) and black at (0, 0).
    c.dc.add_clip(6, 6, 7, 7);
    c.dc.box(0, 0, 8, 8);
    // This clip lies wholly outside the 8 by 8 target. Were it ignored, the red box would cover
    // the white pixels checked below.
    c.dc.add_clip(20, 20, 30, 30);
    c.dc.set_fill_pen(agg::rgba8(255, 0, 0, 255), DrawImage());
    c.dc.box(0, 0, 8, 8);
    c.dc.render();
    EXPECT_EQ(c.at(0, 0), 0x00000000u);
    EXPECT_EQ(c.at(6, 6), 0x00FFFFFFu);
    EXPECT_EQ(c.at(7, 7), 0x00FFFFFFu);
    EXPECT_EQ(c.at(5, 5), 0x00000000u);
}

TEST(DrawContext, ImageFastPathCopiesPixelsAndKeysOutTheKeyColour) {
    Canvas c(4, 1);
    uint32_t source[2] = {0x00FF00FF, 0x0000FF00};
    c.dc.image(DrawImage{source, 2, 1}, 1, 0, false, agg::rgba8(255, 0, 255, 255));
    c.dc.render();
    EXPECT_EQ(c.at(0, 0), 0x00000000u);
    EXPECT_EQ(c.at(1, 0), 0x00000000u);  // keyed out: transparent, the target shows
    EXPECT_EQ(c.at(2, 0), 0x0000FF00u);
    EXPECT_EQ(source[0], 0x00FF00FFu);  // the key applies to a copy
}

}  // namespace
