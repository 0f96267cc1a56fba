// image! values for the codecs and the graphics code: the pixel layout, the
// ImageHeader, the constructors and the pixel routines. A pixel is one 32-bit
// word 0xAARRGGBB (bytes B, G, R, A in memory) whose A byte is a transparency:
// 0 opaque, 255 fully transparent. Rows follow each other with no padding.
#pragma once

#include "core/memory.h"

// The ImageHeader flags word holds exactly one of these.
constexpr int32_t IMAGE_FLAGS_UNKNOWN = 0;
constexpr int32_t IMAGE_OPAQUE = 0x01000000;
constexpr int32_t IMAGE_TRANSPARENT = 0x02000000;

// Three words in the data of a byte series (its tail stays 0).
struct ImageHeader {
    int32_t width, height, flags;
};

// Decoders refuse a larger image (516) before allocating anything.
constexpr uint32_t MAX_DECODED_SIDE = 65535;
constexpr uint64_t MAX_DECODED_PIXELS = uint64_t(1) << 26;

inline ImageHeader* image_header(const Value* image) {
    return reinterpret_cast<ImageHeader*>(ser_data(ser(val_series_aux(image))));
}
inline uint32_t* image_pixels(const Value* image) {
    return reinterpret_cast<uint32_t*>(ser_data(val_series(image)));
}
inline uint32_t image_pixel_count(const Value* image) { return val_series(image)->tail; }

// A new image of width x height in the general result cell; its pixels are
// not cleared. Sizes are refused with 316 when the pixel series cannot hold them.
Value* make_image(int32_t width, int32_t height);
// The same, for a decoder: a size of 0 or past the decoder limits raises 516.
Value* make_decoded_image(uint64_t width, uint64_t height);
void clear_image(const Value* image);
Value* make_image_from_spec(const Value* spec, Value* out);
// No clipping: callers clip. Each image steps by its own header width.
void copy_image_rect(const Value* dest, int32_t dx, int32_t dy, int32_t width, int32_t height,
                     const Value* source, int32_t sx, int32_t sy);
bool image_has_alpha(const Value* image, bool store);
void image_to_rgb_bytes(uint8_t* dest, const uint32_t* pixels, uint32_t count, bool with_alpha);
Series* image_to_binary(const Value* image);

// Pixel routines over runs of N pixels; the rectangle forms step the
// destination by `stride` pixels per row.
void fill_pixels(uint32_t* p, uint32_t n, uint32_t colour, bool keep_alpha);
void fill_pixel_rect(uint32_t* p, uint32_t width, uint32_t height, uint32_t stride, uint32_t colour, bool keep_alpha);
void set_pixel_alpha(uint32_t* p, uint32_t n, uint8_t alpha);
void set_pixel_alpha_rect(uint32_t* p, uint32_t width, uint32_t height, uint32_t stride, uint8_t alpha);
// Index of the first match, or n.
uint32_t find_pixel_colour(const uint32_t* p, uint32_t n, uint32_t colour, bool rgb_only);
uint32_t find_pixel_alpha(const uint32_t* p, uint32_t n, uint8_t alpha);
void rgb_bytes_to_pixels(uint32_t* p, const uint8_t* rgb, uint32_t n);
void copy_pixels_raw(uint32_t* dest, const uint32_t* source, uint32_t n, bool keep_alpha);
void alpha_to_bytes(uint8_t* dest, const uint32_t* p, uint32_t n);
void bytes_to_alpha(uint32_t* p, const uint8_t* bytes, uint32_t n);
void pixel_to_tuple(Value* out, uint32_t pixel);
// R, G, B from the tuple; A from its fourth part only when it has one.
uint32_t tuple_to_pixel(const Value* tuple, uint32_t old_pixel);
