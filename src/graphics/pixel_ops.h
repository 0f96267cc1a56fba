// Window pixel operations and the GUI's colour routines. The compositor, the
// effects and text never write pixels directly: they fill and copy through a
// window record's clip region in logical units, and these routines turn that
// into pixels of the backing image (or of a work image). Colours here are
// 0xRRGGBB integers; a pixel word is the image! pixel (A = 0 opaque).
#pragma once

#include "core/value.h"
#include "graphics/region.h"

#include <cstdint>

struct WindowRecord;

// h(v, s): v / s + 0.5 truncated toward zero, for span bounds and sizes.
int32_t scale_to_pixels(int32_t value, double scale);
// The same made symmetric about zero, for a destination's origin.
int32_t logical_to_pixel(int32_t value, double scale);

// The first three parts of a tuple as 0xRRGGBB; -1 for none; 0 otherwise.
int32_t color_to_rgb_int(const Value* value);

// The record's clip becomes the region cut to the rectangle (or the rectangle).
void set_window_clip(WindowRecord* record, const Region* region, int32_t x, int32_t y, int32_t width,
                     int32_t height);

void fill_image_region(const WindowRecord* record, const Value* image, int32_t x, int32_t y, int32_t width,
                       int32_t height, uint32_t pixel, bool through_clip);
// Without a destination image the spans go to the screen (blit_to_window),
// whose source is always the record's backing image.
void blit_image_region(const WindowRecord* record, const Value* dest, int32_t x, int32_t y, int32_t width,
                       int32_t height, const Value* source, int32_t source_x, int32_t source_y,
                       bool through_clip);

enum KeyMode { KEY_COLOUR = 0, KEY_LUMINANCE = 1, KEY_TRANSPARENCY = 2 };
void blit_image_keyed(const WindowRecord* record, const Value* dest, int32_t x, int32_t y, int32_t width,
                      int32_t height, const Value* source, int32_t source_x, int32_t source_y, uint32_t key,
                      int mode, bool through_clip);

void clear_image_transparent(const Value* image);
// A new image of the logical size width x height for a record (its pixel size
// divided by the scale factors), in the general result cell.
Value* make_window_image(const WindowRecord* record, int32_t width, int32_t height);
// A private copy of an image for a window, in the general result cell; the
// record's clip becomes the whole image.
Value* copy_image_scaled(WindowRecord* record, const Value* image);

double pixel_luminance(uint32_t pixel);

struct HsvColour {
    double hue = 0, saturation = 0, value = 0;
};
// False for a grey (no hue): then only `value` is set.
bool rgb_int_to_hsv(uint32_t rgb, HsvColour* out);
uint32_t hsv_to_rgb_int(double hue, double saturation, double value);
void compute_bevel_colors(uint32_t colour, uint32_t* light, uint32_t* dark);
// The bezel's dark colour: HSV value halved, or each byte halved for a grey.
uint32_t compute_bezel_dark(uint32_t colour);
void apply_color_key(const Value* image, uint32_t key, int mode);
