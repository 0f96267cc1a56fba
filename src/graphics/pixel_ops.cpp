// Fill, copy and keyed copy through a window record's clip, in logical
// units, and the colour routines. Every rectangle is cut to the images it
// touches, so no caller can write outside a pixel series.
#include "graphics/pixel_ops.h"
#include "core/types/image.h"
#include "graphics/window_record.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Adding a half before truncation rounds a value of 0 or more to the nearest pixel: 3 at scale 2
// is 1.5, which becomes 2.
int32_t scale_to_pixels(int32_t value, double scale) {
    return (int32_t)std::trunc((double)value / scale + 0.5);
}

// Rounds the magnitude and puts the sign back, so -3 at scale 2 gives -2, the mirror of 3. Passing
// -3 straight to scale_to_pixels would give -1.
int32_t logical_to_pixel(int32_t value, double scale) {
    int32_t magnitude = scale_to_pixels(value < 0 ? -value : value, scale);
    return value < 0 ? -magnitude : magnitude;
}

// The -1 for none cannot be mistaken for a colour, as those end at 0xFFFFFF. Parts a short tuple
// lacks count as 0: 255.128 gives 0xFF8000.
int32_t color_to_rgb_int(const Value* value) {
    if (is_none(value)) return -1;
    if (val_type(value) != T_TUPLE) return 0;
    const uint8_t* parts = val_tuple(value);
    int length = val_tuple_len(value);
    uint32_t r = length > 0 ? parts[0] : 0, g = length > 1 ? parts[1] : 0, b = length > 2 ? parts[2] : 0;
    return (int32_t)((r << 16) | (g << 8) | b);
}

void set_window_clip(WindowRecord* record, const Region* region, int32_t x, int32_t y, int32_t width,
                     int32_t height) {
    // The clip is created on first use and then reused by later calls.
    if (!record->clip) record->clip = region_new();
    if (region) {
        // The caller may pass the record's own clip, which is then simply cut in place.
        if (region != record->clip) region_copy(record->clip, region);
        region_intersect_rect(record->clip, x, y, width, height);
    } else {
        region_clear(record->clip);
        region_add_rect(record->clip, x, y, width, height);
    }
}

namespace {

// An image's width and the rows its pixel series really holds (a size set
// through the path may promise more), so no span reads past the pixels.
struct ImageView {
    uint32_t* pixels;
    int32_t width, height;
};

ImageView view_of(const Value* image) {
    const ImageHeader* h = image_header(image);
    ImageView v{image_pixels(image), std::max(h->width, 0), std::max(h->height, 0)};
    // Guards the division below. With width 10, a stated height of 8 and 50 pixels held, the view
    // has 5 rows.
    if (v.width == 0) v.height = 0;
    else v.height = (int32_t)std::min<uint64_t>((uint64_t)v.height, image_pixel_count(image) / (uint32_t)v.width);
    return v;
}

struct Scales {
    double x = 1, y = 1;
};

// A null record means scale 1, which lets work images be drawn without a window.
Scales scales_of(const WindowRecord* record) {
    Scales s;
    if (record) { s.x = record->x_scale; s.y = record->y_scale; }
    return s;
}

// Calls fn(px, py, pw, ph) for the pixel rectangle of every span of the area:
// the record's clip cut to the rectangle, or the rectangle alone. Negative
// bounds round symmetrically, as for 0 and up: rounding -0.5 up to 0 would
// move them a pixel at scale 1.
template <typename Fn>
void for_each_pixel_rect(const WindowRecord* record, bool through_clip, int32_t x, int32_t y, int32_t width,
                         int32_t height, Fn fn) {
    if (width <= 0 || height <= 0) return;
    Scales s = scales_of(record);
    // A scratch region, so that cutting it to the rectangle leaves the record's clip as it was.
    Region* area = region_new();
    if (through_clip && record && record->clip) {
        region_copy(area, record->clip);
        region_intersect_rect(area, x, y, width, height);
    } else {
        region_add_rect(area, x, y, width, height);
    }
    for (const RegionBand* b = area->first; b; b = b->next)
        for (const RegionSpan* span = b->spans; span; span = span->next) {
            // Span and band ends are inclusive, hence the + 1 below. Sizes are differences of
            // converted edges, so neighbours meet without gap or overlap: at scale 2, spans 0..2
            // and 3..5 become pixels 0..1 and 2..2.
            int32_t px = logical_to_pixel(span->x1, s.x), py = logical_to_pixel(b->y1, s.y);
            int32_t pw = logical_to_pixel(span->x2 + 1, s.x) - px, ph = logical_to_pixel(b->y2 + 1, s.y) - py;
            // A narrow span can round to no pixels at a scale above 1.
            if (pw > 0 && ph > 0) fn(px, py, pw, ph);
        }
    region_free(area);
}

// Cuts (px, py, pw, ph) to 0..width, 0..height; false when nothing is left.
bool clip_to(int32_t& px, int32_t& py, int32_t& pw, int32_t& ph, int32_t width, int32_t height) {
    // Moving the origin to 0 must also shorten the size, or the far edge would move: px = -3, pw =
    // 10 becomes 0 and 7.
    if (px < 0) { pw += px; px = 0; }
    if (py < 0) { ph += py; py = 0; }
    pw = std::min(pw, width - px);
    ph = std::min(ph, height - py);
    return pw > 0 && ph > 0;
}

// The copy geometry shared by the plain and the keyed blit: for each span,
// fn(dest px, py, pw, ph, source x, y) with both rectangles inside their images.
template <typename Fn>
void for_each_blit_rect(const WindowRecord* record, const Value* dest, int32_t x, int32_t y, int32_t width,
                        int32_t height, const Value* source, int32_t source_x, int32_t source_y,
                        bool through_clip, Fn fn) {
    Scales s = scales_of(record);
    ImageView sh = view_of(source);
    int32_t sox = logical_to_pixel(source_x, s.x), soy = logical_to_pixel(source_y, s.y);
    int32_t dox = logical_to_pixel(x, s.x), doy = logical_to_pixel(y, s.y);
    for_each_pixel_rect(record, through_clip, x, y, width, height, [&](int32_t px, int32_t py, int32_t pw, int32_t ph) {
        // The span's distance from the destination origin, applied to the source origin. With
        // origins 10 and 2, a span at 14 reads from 6.
        int32_t spx = px - dox + sox, spy = py - doy + soy;
        if (spx >= sh.width || spy >= sh.height) return;
        // A source start before 0 moves the destination forward by the same amount, keeping the
        // pixels paired: spx = -4, px = 10, pw = 20 becomes 0, 14 and 16.
        if (spx < 0) { px -= spx; pw += spx; spx = 0; }
        if (spy < 0) { py -= spy; ph += spy; spy = 0; }
        pw = std::min(pw, sh.width - spx);
        ph = std::min(ph, sh.height - spy);
        if (pw <= 0 || ph <= 0) return;
        // Destination bounds are applied only when there is an image; for the screen only the
        // source limits the span.
        if (dest) {
            ImageView dh = view_of(dest);
            if (px >= dh.width || py >= dh.height) return;
            // A span starting left of or above the image keeps its visible part.
            int32_t cut_x = px < 0 ? -px : 0, cut_y = py < 0 ? -py : 0;
            // All three change together, so the part left visible still reads its own source
            // pixels.
            px += cut_x; spx += cut_x; pw -= cut_x;
            py += cut_y; spy += cut_y; ph -= cut_y;
            pw = std::min(pw, dh.width - px);
            ph = std::min(ph, dh.height - py);
            if (pw <= 0 || ph <= 0) return;
        }
        fn(px, py, pw, ph, spx, spy);
    });
}

// Returns the new destination pixel from source `s` and destination `d`; returning `d` leaves the
// destination as it is.
uint32_t blend_keyed(uint32_t s, uint32_t d, uint32_t key, int mode) {
    switch (mode) {
    // The top byte is masked off both sides, so a pixel's transparency does not affect the match.
    case KEY_COLOUR: return (s & 0xFFFFFF) == (key & 0xFFFFFF) ? d : s;
    // Strictly greater, so a source pixel exactly at the key is left out. apply_color_key draws
    // its line at the same place.
    case KEY_LUMINANCE: return pixel_luminance(s) > (double)key ? s : d;
    case KEY_TRANSPARENCY: {
        // The top byte is transparency, so 0 copies the source and 255 keeps the destination.
        uint32_t a = s >> 24;
        if (a == 0) return s;
        if (a == 255) return d;
        // The destination keeps its own top byte; only the three colour bytes are mixed.
        uint32_t out = d & 0xFF000000;
        for (int shift = 0; shift < 24; shift += 8) {
            uint32_t dc = (d >> shift) & 0xFF, sc = (s >> shift) & 0xFF;
            // The destination is weighted by `a`, the source by the rest. With a = 64, dc = 200
            // and sc = 100 the sum is 31900, and dividing by 255 gives 125.
            out |= ((dc * a + sc * (255 - a)) / 255) << shift;
        }
        return out;
    }
    default: return d;
    }
}

}  // namespace

void fill_image_region(const WindowRecord* record, const Value* image, int32_t x, int32_t y, int32_t width,
                       int32_t height, uint32_t pixel, bool through_clip) {
    ImageView v = view_of(image);
    for_each_pixel_rect(record, through_clip, x, y, width, height, [&](int32_t px, int32_t py, int32_t pw, int32_t ph) {
        // The clip region knows nothing of the image's size, so each rectangle is cut again before
        // its address is formed.
        if (!clip_to(px, py, pw, ph, v.width, v.height)) return;
        fill_pixel_rect(v.pixels + (size_t)py * v.width + px, pw, ph, v.width, pixel, false);
    });
}

void blit_image_region(const WindowRecord* record, const Value* dest, int32_t x, int32_t y, int32_t width,
                       int32_t height, const Value* source, int32_t source_x, int32_t source_y,
                       bool through_clip) {
    // With neither there is nowhere to draw. A destination without a record is fine and uses scale
    // 1.
    if (!dest && !record) return;
    for_each_blit_rect(record, dest, x, y, width, height, source, source_x, source_y, through_clip,
                       [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t sx, int32_t sy) {
                           if (dest) copy_image_rect(dest, px, py, pw, ph, source, sx, sy);
                           else blit_to_window(record, px, py, pw, ph);
                       });
}

void blit_image_keyed(const WindowRecord* record, const Value* dest, int32_t x, int32_t y, int32_t width,
                      int32_t height, const Value* source, int32_t source_x, int32_t source_y, uint32_t key,
                      int mode, bool through_clip) {
    // Rejects unknown modes before any geometry is worked out. Unlike blit_image_region there is
    // no screen path, so `dest` must be an image.
    if (mode < KEY_COLOUR || mode > KEY_TRANSPARENCY) return;
    ImageView dv = view_of(dest), sv = view_of(source);
    for_each_blit_rect(record, dest, x, y, width, height, source, source_x, source_y, through_clip,
                       [&](int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t sx, int32_t sy) {
                           for (int32_t j = 0; j < ph; ++j) {
                               // Rows are addressed by each image's own width, as the two may
                               // differ. The offsets are in range because for_each_blit_rect has
                               // cut them to both images.
                               uint32_t* d = dv.pixels + (size_t)(py + j) * dv.width + px;
                               const uint32_t* s = sv.pixels + (size_t)(sy + j) * sv.width + sx;
                               for (int32_t i = 0; i < pw; ++i) d[i] = blend_keyed(s[i], d[i], key, mode);
                           }
                       });
}

void clear_image_transparent(const Value* image) {
    ImageView v = view_of(image);
    // Every byte is 0xFF, which makes each pixel white with full transparency.
    std::memset(v.pixels, 0xFF, (size_t)v.width * (size_t)v.height * 4);
}

Value* make_window_image(const WindowRecord* record, int32_t width, int32_t height) {
    Scales s = scales_of(record);
    return make_image(scale_to_pixels(width, s.x), scale_to_pixels(height, s.y));
}

Value* copy_image_scaled(WindowRecord* record, const Value* image) {
    Scales s = scales_of(record);
    ImageView v = view_of(image);
    // The reverse of the division in make_window_image, so the pixel size survives the round trip:
    // 30 pixels at scale 1.5 are 45 units, and 45 / 1.5 is 30 again.
    int32_t width = (int32_t)std::trunc(v.width * s.x + 0.5), height = (int32_t)std::trunc(v.height * s.y + 0.5);
    // The new image is written to the general result cell, which `image` may itself point to. The
    // local copy keeps the source, and the protection keeps it alive through the allocation.
    Value source = *image;
    GcProtectScope scope;
    push_gc_protect(&source);
    Value* copy = make_window_image(record, width, height);
    clear_image(copy);
    // The blit below goes through the clip, so a leftover one would cut the copy. This writes to
    // the record, which therefore must not be null here.
    set_window_clip(record, nullptr, 0, 0, width, height);
    blit_image_region(record, copy, 0, 0, width, height, &source, 0, 0, true);
    return copy;
}

// The weights add up to 100, so the result lies in 0..255; the top byte is ignored. Pure green
// gives 150.45.
double pixel_luminance(uint32_t pixel) {
    double r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    return (59.0 * g + 30.0 * r + 11.0 * b) / 100.0;
}

bool rgb_int_to_hsv(uint32_t rgb, HsvColour* out) {
    double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    double max = std::max({r, g, b}), min = std::min({r, g, b});
    out->value = max;
    // Black has a maximum of 0 and would otherwise divide by zero.
    double s = max == 0 ? 0 : (max - min) / max;
    if (s == 0) return false;
    out->saturation = s;
    // Each of rc, gc and bc is a channel's distance below the maximum, from 0 to 1. `d` is not
    // zero, since greys have already returned.
    double d = max - min, rc = (max - r) / d, gc = (max - g) / d, bc = (max - b) / d, h = 0;
    // `h` counts sixths of the circle, picked by the largest and smallest channels. For 0xFF8000,
    // gc is about 0.498, so h is 0.502 and the hue about 30. When two channels share the maximum,
    // the later test overwrites with the same value.
    if (r == max) h = g == min ? 5 + bc : 1 - gc;
    if (g == max) h = b == min ? 1 + rc : 3 - bc;
    if (b == max) h = r == min ? 3 + gc : 5 - rc;
    out->hue = 60 * h;
    return true;
}

uint32_t hsv_to_rgb_int(double hue, double saturation, double value) {
    // rgb_int_to_hsv gives pure red a hue of 360, from 5 + bc with bc = 1, so the top end must be
    // folded to 0.
    if (hue == 360) hue = 0;
    double h6 = hue / 60, i = std::floor(h6), f = h6 - i;
    // p is the lowest channel level, q falls across the sector and t rises.
    double p = value * (1 - saturation), q = value * (1 - saturation * f), t = value * (1 - saturation * (1 - f));
    double r, g, b;
    // The second modulo brings a negative sector into 0..5: -1 becomes 5.
    switch (((int)i % 6 + 6) % 6) {
    case 0: r = value; g = t; b = p; break;
    case 1: r = q; g = value; b = p; break;
    case 2: r = p; g = value; b = t; break;
    case 3: r = p; g = q; b = value; break;
    case 4: r = t; g = p; b = value; break;
    default: r = value; g = p; b = q; break;
    }
    // Truncates after clamping, so 0.5 becomes 127.
    auto byte = [](double c) { return (uint32_t)std::clamp(c * 255, 0.0, 255.0); };
    return (byte(r) << 16) | (byte(g) << 8) | byte(b);
}

// Moves the HSV value a quarter up and down with hue and saturation kept: 0.9 gives a light value
// capped at 1 and a dark one of 0.65.
void compute_bevel_colors(uint32_t colour, uint32_t* light, uint32_t* dark) {
    HsvColour hsv;
    if (rgb_int_to_hsv(colour, &hsv)) {
        *dark = hsv.value - 0.25 <= 0 ? 0 : hsv_to_rgb_int(hsv.hue, hsv.saturation, hsv.value - 0.25);
        *light = hsv_to_rgb_int(hsv.hue, hsv.saturation, std::min(hsv.value + 0.25, 1.0));
        return;
    }
    // A grey's three bytes are equal, so the lowest stands for all and the multiplication repeats
    // it. A level of 32 gives light 95 and dark 0.
    uint32_t b = colour & 0xFF;
    uint32_t l = std::min(b + 63, 255u), d = b > 63 ? b - 63 : 0;
    *light = l * 0x010101;
    *dark = d * 0x010101;
}

uint32_t compute_bezel_dark(uint32_t colour) {
    HsvColour hsv;
    if (rgb_int_to_hsv(colour, &hsv)) return hsv_to_rgb_int(hsv.hue, hsv.saturation, hsv.value / 2);
    // The shift pushes each byte's low bit into the byte below, and the mask removes it: 0x818181
    // becomes 0x40C0C0, then 0x404040.
    return (colour >> 1) & 0x7F7F7F;
}

void apply_color_key(const Value* image, uint32_t key, int mode) {
    ImageView v = view_of(image);
    uint32_t* p = v.pixels;
    size_t count = (size_t)v.width * (size_t)v.height;
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        // The whole word is compared, so a pixel whose top byte differs from the key's does not
        // match. Matches become fully transparent with their colour bits kept; modes other than 0
        // and 1 change nothing.
        if (mode == 0 && p[i] == key) { p[i] = key | 0xFF000000; changed = true; }
        else if (mode == 1 && pixel_luminance(p[i]) <= (double)key) { p[i] |= 0xFF000000; changed = true; }
    }
    // Set only when a pixel really changed, and by assignment, so it replaces any flags already
    // there.
    if (changed) image_header(image)->flags = IMAGE_TRANSPARENT;
}
