// The window pixel operations: logical-to-pixel rounding, fills and copies
// cut to their images, the three keyed blend modes, and the colour routines
// (HSV both ways, bevel and bezel colours, colour keying).
#include "core/types/image.h"
#include "graphics/pixel_ops.h"
#include "graphics/window_record.h"
#include "test_boot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The tests run one pixel operation at a time on small images and compare the pixels left behind,
// often one row written as 0s and 1s. The fixture boots the runtime first, then opens the protect
// scope that holds the images and gives the window record a region for its clip. In a pixel the
// top byte is transparency, 0 for opaque and 255 for fully transparent, above red, green and blue.
// Operations get a null record where scale and clip play no part.
class PixelOps : public ::testing::Test {
protected:
    void SetUp() override {
        boot_full();
        scope = std::make_unique<GcProtectScope>();
        record.clip = region_new();
    }
    // SetUp makes a region for each test, so each test has to free its own.
    void TearDown() override {
        region_free(record.clip);
        scope.reset();
    }

    // A new image, every pixel `fill`; kept alive by the protect scope.
    Value image(int32_t w, int32_t h, uint32_t fill) {
        Value v = *make_image(w, h);
        push_gc_protect(&v);
        fill_pixels(image_pixels(&v), (uint32_t)(w * h), fill, false);
        return v;
    }
    static uint32_t at(const Value& v, int32_t x, int32_t y) {
        // Rows lie one after another: in an image 4 wide, x = 2, y = 1 is index 6. There is no
        // bounds check, so the caller keeps x and y inside the image.
        return image_pixels(&v)[(size_t)y * image_header(&v)->width + x];
    }
    // The pixels of one row as 0/1 against `colour`.
    static std::string row(const Value& v, int32_t y, uint32_t colour) {
        std::string s;
        // All 32 bits are compared, so a pixel of the right colour with another transparency byte
        // counts as 0.
        for (int32_t x = 0; x < image_header(&v)->width; ++x) s += at(v, x, y) == colour ? '1' : '0';
        return s;
    }

    // Held by pointer because a plain member would be constructed with the fixture, before SetUp
    // has booted.
    std::unique_ptr<GcProtectScope> scope;  // made after the boot
    WindowRecord record;
};

TEST_F(PixelOps, ConversionRoundsHalfAwayAndIsSymmetric) {
    // The two functions part on negative input. For -3 at scale 2, scale_to_pixels gives -1, as
    // adding a half to -1.5 and truncating does, while logical_to_pixel rounds the magnitude and
    // gives -2. Positive halves go up in both: 9 / 2 = 4.5 becomes 5.
    struct Case { int32_t value; double scale; int32_t h, pixel; } cases[] = {
        {10, 2, 5, 5}, {9, 2, 5, 5}, {3, 2, 2, 2}, {1, 2, 1, 1}, {0, 2, 0, 0},
        {-3, 2, -1, -2}, {-1, 1, 0, -1}, {7, 1, 7, 7}, {5, 3, 2, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scale_to_pixels(c.value, c.scale), c.h) << c.value << " / " << c.scale;
        EXPECT_EQ(logical_to_pixel(c.value, c.scale), c.pixel) << c.value << " / " << c.scale;
    }
}

TEST_F(PixelOps, FillAtScaleTwoCoversHalfTheColumns) {
    Value img = image(8, 2, 0);
    record.x_scale = 2;
    // A logical width of 10 at scale 2 is 5 pixels, so 5 of the 8 columns are filled.
    fill_image_region(&record, &img, 0, 0, 10, 1, 0xFF0000, false);
    EXPECT_EQ(row(img, 0, 0xFF0000), "11111000");
    EXPECT_EQ(row(img, 1, 0xFF0000), "00000000");
}

TEST_F(PixelOps, FillIsCutToTheImageAndTheClip) {
    Value img = image(4, 3, 0);
    // The 10 x 10 rectangle from (2, 1) is cut to columns 2 and 3 of rows 1 and 2.
    fill_image_region(nullptr, &img, 2, 1, 10, 10, 7, false);
    EXPECT_EQ(row(img, 0, 7), "0000");
    EXPECT_EQ(row(img, 2, 7), "0011");
    // The far edge is exclusive: -5 + 5 = 0, so column 0 is not touched.
    fill_image_region(nullptr, &img, -5, -5, 5, 5, 9, false);  // entirely outside
    fill_image_region(nullptr, &img, 4, 0, 3, 3, 9, false);
    EXPECT_EQ(row(img, 0, 9), "0000");
    fill_image_region(nullptr, &img, -2, 0, 3, 1, 9, false);   // partly left of the image
    EXPECT_EQ(row(img, 0, 9), "1000");
    // The clip covers columns 1 and 2 of rows 0 to 2, and the fill honours it when its last
    // argument is true.
    set_window_clip(&record, nullptr, 1, 0, 2, 3);
    fill_image_region(&record, &img, 0, 0, 4, 3, 5, true);
    EXPECT_EQ(row(img, 1, 5), "0110");
    fill_image_region(&record, &img, 0, 0, 4, 3, 6, false);     // through-clip clear: the rectangle
    EXPECT_EQ(row(img, 1, 6), "1111");
}

TEST_F(PixelOps, BlitShiftsForNegativeSourcePointsAndCutsToBothImages) {
    Value src = image(3, 3, 0);
    // Each source pixel holds 100 + 3y + x, so a copied value tells where it came from.
    for (int32_t i = 0; i < 9; ++i) image_pixels(&src)[i] = 100 + i;
    Value dest = image(4, 4, 0);
    // A source point of (-1, -1) moves the copy one pixel right and down: source (0, 0) lands on
    // (1, 1), and row 0 and column 0 keep their old pixels.
    blit_image_region(nullptr, &dest, 0, 0, 4, 4, &src, -1, -1, false);
    EXPECT_EQ(at(dest, 0, 0), 0u);
    EXPECT_EQ(at(dest, 1, 1), 100u);
    EXPECT_EQ(at(dest, 3, 3), 108u);
    Value dest2 = image(2, 2, 0);
    // From x = 1 just one column fits in the destination, so (1, 1) receives source (0, 1), which
    // is 103.
    blit_image_region(nullptr, &dest2, 1, 0, 4, 4, &src, 0, 0, false);
    EXPECT_EQ(at(dest2, 0, 0), 0u);
    EXPECT_EQ(at(dest2, 1, 0), 100u);
    EXPECT_EQ(at(dest2, 1, 1), 103u);
    Value dest3 = image(2, 2, 0);
    blit_image_region(nullptr, &dest3, 0, 0, 2, 2, &src, 5, 0, false);  // source point past its width
    EXPECT_EQ(at(dest3, 0, 0), 0u);
}

TEST_F(PixelOps, KeyedBlitModes) {
    Value src = image(3, 1, 0);
    uint32_t* s = image_pixels(&src);
    s[0] = 0x00FFFFFF;                 // the key colour
    s[1] = 0x80102030;                 // A = 128
    s[2] = 0xFF445566;                 // fully transparent
    // The colour key compares without the top byte and copies the other pixels whole. The
    // luminance mode copies what is brighter than the key: 0.30 x 68 + 0.59 x 85 + 0.11 x 102 =
    // 81.77 just passes 80. A mode outside the three, here 7, leaves the destination as it was.
    struct Case { int mode; uint32_t key, dest, expect[3]; } cases[] = {
        {KEY_COLOUR, 0xFFFFFF, 0, {0, 0x80102030, 0xFF445566}},
        // luminances 255, 28.96, 81.77 against the threshold 80
        {KEY_LUMINANCE, 80, 0, {0x00FFFFFF, 0, 0xFF445566}},
        {KEY_TRANSPARENCY, 0, 0x00FFFFFF, {0x00FFFFFF, 0, 0x00FFFFFF}},
        {7, 0, 0x00FFFFFF, {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF}},
    };
    // A = 128 over white: each channel (255 x 128 + s x 127) / 255, the A byte kept.
    uint32_t a = 128;
    // Filled in here because the table holds 0 for this pixel. Red is (255 x 128 + 16 x 127) / 255
    // = 34672 / 255, which integer division cuts to 135.
    cases[2].expect[1] = ((255 * a + 0x10 * (255 - a)) / 255) << 16 | ((255 * a + 0x20 * (255 - a)) / 255) << 8 |
                         ((255 * a + 0x30 * (255 - a)) / 255);
    for (const Case& c : cases) {
        Value dest = image(3, 1, c.dest);
        blit_image_keyed(nullptr, &dest, 0, 0, 3, 1, &src, 0, 0, c.key, c.mode, false);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(at(dest, i, 0), c.expect[i]) << "mode " << c.mode << " pixel " << i;
    }
}

TEST_F(PixelOps, HsvConversions) {
    HsvColour hsv;
    EXPECT_TRUE(rgb_int_to_hsv(0xFF0000, &hsv));
    // Pure red comes back as 360 and not 0; the way back accepts both.
    EXPECT_DOUBLE_EQ(hsv.hue, 360);
    EXPECT_DOUBLE_EQ(hsv.saturation, 1);
    EXPECT_DOUBLE_EQ(hsv.value, 1);
    HsvColour grey;
    // False reports that a grey has no hue.
    EXPECT_FALSE(rgb_int_to_hsv(0x808080, &grey));
    EXPECT_DOUBLE_EQ(grey.value, 128 / 255.0);
    EXPECT_TRUE(rgb_int_to_hsv(0x00FF00, &hsv));
    EXPECT_DOUBLE_EQ(hsv.hue, 120);
    EXPECT_TRUE(rgb_int_to_hsv(0x0000FF, &hsv));
    EXPECT_DOUBLE_EQ(hsv.hue, 240);
    EXPECT_EQ(hsv_to_rgb_int(360, 1, 1), 0xFF0000u);
    EXPECT_EQ(hsv_to_rgb_int(0, 1, 1), 0xFF0000u);
    EXPECT_EQ(hsv_to_rgb_int(120, 1, 1), 0x00FF00u);
    // Channels are truncated: 0.5 x 255 = 127.5 becomes 0x7F.
    EXPECT_EQ(hsv_to_rgb_int(240, 1, 0.5), 0x00007Fu);
    EXPECT_EQ(hsv_to_rgb_int(30, 0, 1), 0xFFFFFFu);
}

TEST_F(PixelOps, EdgeColours) {
    uint32_t light, dark;
    // These greys move by 63 a channel and are held within 0 to 255: 200 + 63 stops at 255, and
    // 200 - 63 = 137 is 0x89.
    compute_bevel_colors(0xC8C8C8, &light, &dark);
    EXPECT_EQ(light, 0xFFFFFFu);
    EXPECT_EQ(dark, 0x898989u);
    compute_bevel_colors(0x202020, &light, &dark);
    EXPECT_EQ(light, 0x5F5F5Fu);
    EXPECT_EQ(dark, 0u);
    // 128 / 255 is about 0.502; adding 0.25 gives 191.75, cut to 0xBF, and taking 0.25 away gives
    // 64.25, cut to 0x40.
    compute_bevel_colors(0x800000, &light, &dark);  // value 0.5: light 0.75, dark 0.25
    EXPECT_EQ(light, 0xBF0000u);
    EXPECT_EQ(dark, 0x400000u);
    compute_bevel_colors(0x200000, &light, &dark);  // value below 0.25: black
    EXPECT_EQ(dark, 0u);
    EXPECT_EQ(compute_bezel_dark(0xC8C8C9 & 0xFFFFFF), compute_bezel_dark(0xC8C8C9));
    // Each channel is halved and rounded down: 200 becomes 100, and 255 becomes 127.
    EXPECT_EQ(compute_bezel_dark(0xC8C8C8), 0x646464u);
    EXPECT_EQ(compute_bezel_dark(0xFF0000), 0x7F0000u);
}

TEST_F(PixelOps, ColourKeying) {
    Value img = image(3, 1, 0);
    uint32_t* p = image_pixels(&img);
    p[0] = 0x00FFFFFF;  // opaque white
    p[1] = 0xFFFFFFFF;  // already transparent white
    p[2] = 0x00101010;
    // With 0 as the last argument the key is an exact colour, matched without the top byte; a
    // match gets 255 there and keeps its colour.
    apply_color_key(&img, 0xFFFFFF, 0);
    EXPECT_EQ(p[0], 0xFFFFFFFFu);
    EXPECT_EQ(p[1], 0xFFFFFFFFu);
    EXPECT_EQ(p[2], 0x00101010u);
    EXPECT_EQ(image_header(&img)->flags, IMAGE_TRANSPARENT);
    Value img2 = image(2, 1, 0x00808080);
    image_pixels(&img2)[1] = 0x00F0F0F0;
    image_header(&img2)->flags = IMAGE_OPAQUE;
    // With 1 the key is a brightness threshold: grey 128 is below 200 and turns transparent, 240
    // stays.
    apply_color_key(&img2, 200, 1);
    EXPECT_EQ(image_pixels(&img2)[0], 0xFF808080u);
    EXPECT_EQ(image_pixels(&img2)[1], 0x00F0F0F0u);
    Value img3 = image(1, 1, 0x00FFFFFF);
    image_header(&img3)->flags = IMAGE_OPAQUE;
    apply_color_key(&img3, 0, 0);  // nothing keyed: the flags stay
    EXPECT_EQ(image_header(&img3)->flags, IMAGE_OPAQUE);
}

TEST_F(PixelOps, ColourValues) {
    Value v;
    set_none(&v);
    // None answers -1, which no colour can be, while a value of another wrong type reads as black.
    EXPECT_EQ(color_to_rgb_int(&v), -1);
    set_integer(&v, 5);
    EXPECT_EQ(color_to_rgb_int(&v), 0);
}

TEST_F(PixelOps, ImageWhoseSizePromisesMoreRowsThanItHolds) {
    Value img = image(2, 2, 0);
    // The operations must limit themselves by the pixels really held, since trusting the header
    // would write past the end. Nothing is compared; getting through the calls is the test.
    image_header(&img)->height = 1000;  // only two rows exist
    fill_image_region(nullptr, &img, 0, 0, 100, 100, 3, false);
    clear_image_transparent(&img);
    apply_color_key(&img, 0, 1);
    SUCCEED();
}

}  // namespace
