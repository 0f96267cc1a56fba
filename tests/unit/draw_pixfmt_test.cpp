// The renderer's own arithmetic under AGG: inverted-alpha blending, the
// gradient functions and spreads, the colour table, the key colour and the
// bilinear sample. Values are the fixed ones the renderer promises.
#include "graphics/agg_inverted.h"

#include <agg_image_accessors.h>
#include <gtest/gtest.h>

using namespace draw;

namespace {

// One pixel wrapped as a 1 by 1 AGG buffer with a stride of 4 bytes. The buffer points at the
// member itself, so a blend shows up directly in pixel, and a copied OnePixel would still refer to
// the original's pixel.
struct OnePixel {
    uint32_t pixel;
    agg::rendering_buffer rbuf;
    explicit OnePixel(uint32_t p) : pixel(p), rbuf(reinterpret_cast<uint8_t*>(&pixel), 1, 1, 4) {}
};

// Pixels read as 0xAARRGGBB, with the top byte holding 255 minus the opacity. In the last case the
// blend factor 127 gives (255 * 127) >> 8 = 126, which is 0x7E in each colour channel.
TEST(DrawPixfmt, BlendsWithTheStoredAlphaInverted) {
    struct Case {
        uint32_t before;
        agg::rgba8 colour;
        uint8_t cover;
        uint32_t after;
    } cases[] = {
        {0x00FFFFFF, {255, 0, 0, 255}, 255, 0x00FF0000},  // opaque red writes stored alpha 0
        {0xFF123456, {255, 0, 0, 255}, 255, 0x00FF0000},  // over a transparent pixel too
        {0x00FFFFFF, {255, 0, 0, 128}, 255, 0x00FF7F7F},  // (-255 * 128 + 255 * 256) >> 8 = 127
        {0xFF000000, {0, 0, 0, 128}, 255, 0x7F000000},    // opacity 128 over transparent: stored 127
        {0x00FFFFFF, {0, 0, 0, 0}, 255, 0x00FFFFFF},      // opacity 0 changes nothing
        {0x00000000, {255, 255, 255, 255}, 127, 0x007E7E7E},  // α = (255 * 128) >> 8 = 127
    };
    for (const Case& c : cases) {
        OnePixel px(c.before);
        PixfmtBgraInv pf(px.rbuf);
        pf.blend_hline(0, 0, 1, c.colour, c.cover);
        EXPECT_EQ(px.pixel, c.after) << std::hex << c.before;
        // The same case again from a fresh pixel: blend_hline takes one cover for the whole run,
        // blend_solid_hspan an array with one per pixel. Both paths must give identical results.
        OnePixel span(c.before);
        PixfmtBgraInv pf2(span.rbuf);
        pf2.blend_solid_hspan(0, 0, 1, c.colour, &c.cover);
        EXPECT_EQ(span.pixel, c.after) << std::hex << c.before;
    }
}

// Reading does not undo the inversion: a stored 0x40 comes back as 0x40, not as the opacity 0xBF.
// Code that needs the opacity has to invert it itself.
TEST(DrawPixfmt, ReadsThePixelWithItsAlphaStillStored) {
    OnePixel px(0x40112233);
    PixfmtBgraInv pf(px.rbuf);
    agg::rgba8 c = pf.pixel(0, 0);
    EXPECT_EQ(c.r, 0x11);
    EXPECT_EQ(c.g, 0x22);
    EXPECT_EQ(c.b, 0x33);
    EXPECT_EQ(c.a, 0x40);
}

TEST(DrawPixfmt, PremultipliedBlendNeverOverflowsAChannel) {
    OnePixel px(0x00FFFFFF);
    PixfmtBgraInvPre pf(px.rbuf);
    // With premultiplied colours a channel should not exceed its alpha, and here 255 does exceed
    // 200. The plain sum over white, 55 + 255 = 310, would not fit in a byte, so the result has to
    // stop at 255.
    agg::rgba8 colour(255, 255, 255, 200);
    pf.blend_color_hspan(0, 0, 1, &colour, nullptr, 255);
    EXPECT_EQ(px.pixel, 0x00FFFFFFu);
    OnePixel half(0x00000000);
    PixfmtBgraInvPre pf2(half.rbuf);
    agg::rgba8 red(200, 0, 0, 255);
    uint8_t cover = 127;
    // α = (255 * 128) >> 8 = 127: R = (0 * 128 + 200 * 128) >> 8 = 100.
    pf2.blend_color_hspan(0, 0, 1, &red, &cover, 255);
    EXPECT_EQ(half.pixel, 0x00640000u);
}

TEST(DrawPixfmt, BlendFromSkipsTransparentAndCopiesOpaqueSourcePixels) {
    // By stored alpha these are fully transparent (0xFF), opaque (0x00) and of opacity 127 (0x80).
    // Each meets a different path of blend_from. The stride of 12 below is three pixels of 4
    // bytes.
    uint32_t source[3] = {0xFF0000FF, 0x0000FF00, 0x80FF0000};
    uint32_t dest[3] = {0x00FFFFFF, 0x00FFFFFF, 0x00000000};
    agg::rendering_buffer sbuf(reinterpret_cast<uint8_t*>(source), 3, 1, 12);
    agg::rendering_buffer dbuf(reinterpret_cast<uint8_t*>(dest), 3, 1, 12);
    PixfmtBgraInv src(sbuf), dst(dbuf);
    dst.blend_from(src, 0, 0, 0, 0, 3, 255);
    EXPECT_EQ(dest[0], 0x00FFFFFFu);
    EXPECT_EQ(dest[1], 0x0000FF00u);
    // Opacity 127 of red over opaque black: R = (255 * 127) >> 8 = 126.
    EXPECT_EQ(dest[2], 0x007E0000u);
}

// Each shape maps a point and a length d to a distance. Diamond takes the larger of |x| and |y|,
// diagonal gives |x| * |y| / d, so 40 * 20 / 100 = 8, and cubic the root of |x| * |y|, so about 20
// for 40 and 10. Linear ignores y and does not clamp.
TEST(DrawGradient, FunctionsGiveThePlainValues) {
    RadialGradient radial;
    ConicGradient conic;
    DiamondGradient diamond;
    LinearGradient linear;
    DiagonalGradient diagonal;
    CubicGradient cubic;
    EXPECT_EQ(linear.calculate(800, 5, 1600), 800);
    EXPECT_EQ(linear.calculate(-30, 5, 1600), -30);
    // The square roots are AGG's table lookup, within one of the true root.
    volatile unsigned square = 250000, small_square = 400;
    EXPECT_EQ(radial.calculate(300, 400, 1600), (int)agg::fast_sqrt(square));
    EXPECT_NEAR(radial.calculate(300, 400, 1600), 500, 1);
    EXPECT_EQ(diamond.calculate(-70, 30, 1600), 70);
    EXPECT_EQ(diagonal.calculate(-40, 20, 100), 8);
    EXPECT_EQ(diagonal.calculate(40, 20, 0), 800);  // d 0 counts as 1
    EXPECT_EQ(cubic.calculate(-40, 10, 100), (int)agg::fast_sqrt(small_square));
    EXPECT_NEAR(cubic.calculate(-40, 10, 100), 20, 1);
    // Conic: atan2 + pi over a full turn, scaled by 5760^2 / d.
    EXPECT_EQ(conic.calculate(-100, 0, 5760), 5760);
    // On the positive x axis atan2 is 0, so adding pi gives half a turn and half of 5760. The
    // negative axis above gives the full turn.
    EXPECT_EQ(conic.calculate(100, 0, 5760), 2880);
}

// Mode 1 repeats with period d, also below zero: -1 becomes 1599. Mode 2 reflects with period 2 *
// d: 1700 becomes 3200 - 1700 = 1500, and 3300 is 100 into the next period. Mode 0 leaves the
// value alone, as does the unknown mode 7.
TEST(DrawGradient, SpreadRepeatsAndReflects) {
    LinearGradient g;
    struct Case { int mode, v, d, expected; } cases[] = {
        {0, -1, 1600, -1}, {0, 1700, 1600, 1700},
        {1, -1, 1600, 1599}, {1, 1700, 1600, 100}, {1, 3200, 1600, 0},
        {2, 1700, 1600, 1500}, {2, -100, 1600, 100}, {2, 3300, 1600, 100},
        {7, 1700, 1600, 1700},
    };
    for (const Case& c : cases) {
        g.set_spread(c.mode);
        EXPECT_EQ(g.calculate(c.v, 0, c.d), c.expected) << c.mode << " " << c.v;
    }
}

TEST(DrawGradient, IndexScalesBetweenBeginAndEndAndClamps) {
    LinearGradient g;
    // Half of the range, 800 of 1600, lands on the middle of the 256 table entries. Values outside
    // the range stay at 0 or 255, so the index can be used on the table directly.
    EXPECT_EQ(gradient_index(g, 800, 0, 0, 1600), 128);
    EXPECT_EQ(gradient_index(g, -5, 0, 0, 1600), 0);
    EXPECT_EQ(gradient_index(g, 5000, 0, 0, 1600), 255);
    EXPECT_EQ(gradient_index(g, 900, 0, 800, 800), 255);  // an empty range divides by 1
}

TEST(DrawGradient, ColourTableRunsThroughTheStops) {
    // Four bytes per stop: red, green, blue and an inverted alpha, so a 0 here becomes 255 in the
    // table. With three stops the middle one falls near entry 128, where green peaks.
    uint8_t three[] = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0};
    ColourTable t;
    build_colour_table(three, 3, t);
    ASSERT_EQ(t.size(), 256u);
    EXPECT_EQ(t[0].r, 255); EXPECT_EQ(t[0].g, 0); EXPECT_EQ(t[0].b, 0); EXPECT_EQ(t[0].a, 255);
    EXPECT_EQ(t[255].r, 0); EXPECT_EQ(t[255].g, 0); EXPECT_EQ(t[255].b, 255); EXPECT_EQ(t[255].a, 255);
    EXPECT_GE(t[128].g, 250);
    // The red spline dips below 0 past the middle stop: clamped, never wrapped to bright red.
    for (int k = 128; k < 256; ++k) EXPECT_LT(t[k].r, 64) << k;

    uint8_t two[] = {0, 0, 0, 0, 255, 255, 255, 255};
    build_colour_table(two, 2, t);
    EXPECT_EQ(t[0].r, 0); EXPECT_EQ(t[0].a, 255);
    EXPECT_EQ(t[255].r, 255); EXPECT_EQ(t[255].a, 0);
    EXPECT_GE(t[128].r, 127); EXPECT_LE(t[128].r, 128);

    // A single stop fills the table with one colour; there is no second stop to interpolate
    // towards.
    uint8_t one[] = {10, 20, 30, 0};
    build_colour_table(one, 1, t);
    EXPECT_EQ(t[0].r, 10); EXPECT_EQ(t[200].b, 30); EXPECT_EQ(t[200].a, 255);
}

// Only the three colour bytes are compared: 0x40FF00FF matches despite its different alpha, while
// a blue value off by one does not. A match becomes transparent black, 0xFF000000.
TEST(DrawImageSpans, KeyColourMakesOnlyExactMatchesTransparent) {
    uint32_t pixels[] = {0x00FF00FF, 0x00FF00FE, 0x40FF00FF, 0x00000000};
    apply_key_colour(pixels, 4, agg::rgba8(255, 0, 255, 255));
    EXPECT_EQ(pixels[0], 0xFF000000u);
    EXPECT_EQ(pixels[1], 0x00FF00FEu);
    EXPECT_EQ(pixels[2], 0xFF000000u);
    EXPECT_EQ(pixels[3], 0x00000000u);
}

TEST(DrawImageSpans, BilinearSampleWeighsFourNeighbours) {
    // Black and white on both rows, the top row opaque and the bottom one transparent. Sample
    // positions count 256ths of a pixel, so 128 is the centre of pixel 0 and 256 + 128 that of
    // pixel 1.
    uint32_t pixels[] = {0x00000000, 0x00FFFFFF, 0xFF000000, 0xFFFFFFFF};
    SourceImage img{pixels, 2, 2};
    agg::wrap_mode_repeat_auto_pow2 wx(2), wy(2);
    // Pixel centres give the pixel itself.
    agg::rgba8 c = bilinear_sample(img, wx, wy, 128, 128);
    EXPECT_EQ(c.r, 0); EXPECT_EQ(c.a, 255);
    c = bilinear_sample(img, wx, wy, 256 + 128, 128);
    EXPECT_EQ(c.r, 255); EXPECT_EQ(c.a, 255);
    // Half way between all four: (255 * 2 * 16384 + 32768) >> 16 = 128.
    c = bilinear_sample(img, wx, wy, 256, 256);
    EXPECT_EQ(c.r, 128);
    // Two of the four neighbours store alpha 255, so the stored average is 128 as for red. The
    // sample returns opacity, hence the inversion to 127.
    EXPECT_EQ(c.a, 128 ^ 255);
}

}  // namespace
